// Mutated marketplace pages fed to the product page readers: the embedded payload,
// the card images, the search candidates and the size options. No page may crash
// them or run without bound, and what they accept keeps the reply's rules: at most
// 20 candidates with unique decimal ids, a model code and the product page address;
// sizes that are unique, non-empty and numbered by position.
#include <cstddef>
#include <cstdint>
#include <cctype>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "product/product_options_page.hpp"
#include "product/product_search_page.hpp"

namespace nivra::app {

// The readers' page fetches go through the controlled browser; the fuzzed functions
// never fetch, so these stand-ins must never be called.
ProductRead<std::string> kream_page_fetch_script(ProductReadState&, const ChromeSession&, const OriginTable&,
                                                 std::string_view, const ProductStopTest&) {
  std::abort();
}

}  // namespace nivra::app

namespace {

constexpr std::string_view kWebOrigin = "https://kream.test";
constexpr std::string_view kImageOrigin = "https://image.test";
constexpr std::uint64_t kProductId = 101;

void check_candidates(const nivra::app::ProductRead<std::vector<nivra::app::ProductCandidate>>& read) {
  if (!read) return;
  if (read->size() > nivra::app::kSearchCandidatesMax) std::abort();
  std::set<std::string> ids;
  for (const auto& c : *read) {
    if (c.product_id.empty() || c.product_id[0] == '0' ||
        c.product_id.find_first_not_of("0123456789") != std::string::npos)
      std::abort();
    if (!ids.insert(c.product_id).second || c.model_no.empty()) std::abort();
    if (c.url != std::string(kWebOrigin) + "/products/" + c.product_id) std::abort();
    if (c.image && !c.image->starts_with(std::string(kImageOrigin) + "/")) std::abort();
  }
}

void check_sizes(const std::vector<nivra::app::SizeOption>& sizes) {
  std::set<std::string> seen;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const auto& s = sizes[i];
    if (s.size.empty() || !seen.insert(s.size).second || s.display_order != i) std::abort();
    if (s.product_id != std::to_string(kProductId) || (s.option_id && *s.option_id == 0)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nivra::app;
  const std::string_view page(reinterpret_cast<const char*>(data), size);
  const auto images = search_page_images(page, kImageOrigin);
  for (const auto& [id, url] : images)
    if (id < 0 || !url.starts_with(std::string(kImageOrigin) + "/")) std::abort();
  if (auto payload = nuxt_payload_read(page, PayloadQuotes::kDouble)) {
    if (!payload->is_array()) std::abort();
    check_candidates(search_payload_candidates(*payload, images, kWebOrigin));
  }
  if (auto payload = nuxt_payload_read(page, PayloadQuotes::kEither)) {
    check_sizes(kream_product_options_parse(*payload, kProductId));
    (void)inventory_option_ids(*payload, kProductId);
  }
  // The page's first bytes as a typed keyword: every search text is non-empty and its
  // path is made of the characters a page path may hold.
  for (const auto& text : search_texts(page.substr(0, 200))) {
    if (text.empty()) std::abort();
    const std::string path = search_page_path(text);
    if (!path.starts_with("/search?keyword=")) std::abort();
    for (char c : path.substr(16))
      if (!std::isalnum(static_cast<unsigned char>(c)) && std::string_view("%-._/~").find(c) == std::string_view::npos)
        std::abort();
  }
  return 0;
}
