// The list-page reader and the page draft builder over any reply bytes: no input may
// crash or hang them, an accepted page must re-digest to its own material digest, and
// the draft built from it must be open (its stored digest recomputes identically).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "nivra-market/kream_draft.hpp"
#include "nivra-market/kream_read.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace nm = nivra::market;
  if (size == 0) return 0;
  // The first byte picks the category, so selling filters and inventory rows both run.
  const auto category = nm::market_category_from_value(data[0] % nm::kMarketCategoryCount).value();
  std::string_view reply(reinterpret_cast<const char*>(data + 1), size - 1);
  auto page = nm::kream_read_list_page(category, reply);
  if (!page) return 0;
  auto again = nm::kream_list_page_material_digest(*page);
  if (!again || *again != page->material_digest) std::abort();
  if (page->rows.size() + page->skipped_rows != page->raw_count) std::abort();
  auto draft = nm::normalized_observations_for_engine(category, *page, 1'709'607'600);
  if (draft && !nm::kream_draft_is_open(*draft)) std::abort();
  auto flow = nm::kream_business_observations(category, std::move(*page), 1'709'607'600);
  if (flow) {
    (void)nm::kream_typed_row_digest(*flow);
    for (const auto& ref : nm::kream_pending_detail_refs(*flow)) (void)nm::kream_hold_pending_detail(*flow, ref);
    (void)nm::kream_page_evidence_build(std::move(*flow));
  }
  return 0;
}
