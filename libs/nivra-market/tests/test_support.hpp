#pragma once
// Helpers shared by the nivra-market tests: the reply fixtures of tests/vectors/market
// and small builders of reply values.
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "nivra-market/kream_draft.hpp"
#include "nivra-market/kream_json.hpp"

namespace nivra::market::testing {

inline std::string fixture(std::string_view name) {
  std::ifstream in(std::string(NIVRA_VECTORS_DIR "/market/") + std::string(name), std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A reply value from JSON text that the test knows to be valid.
inline Json json(std::string_view text) { return kream_json_strict_parse(text).value(); }

// A fixed list observation time: 2024-03-05T03:00:00Z.
inline constexpr std::int64_t kListTime = 1'709'607'600;

// The selling_bidding fixture with its pending row resolved from its detail reply a
// minute after the list, as page evidence.
inline KreamPageEvidence resolved_bidding_evidence() {
  auto page = kream_read_list_page(MarketCategory::kSellingBidding, fixture("selling_bidding.json")).value();
  auto draft = kream_business_observations(MarketCategory::kSellingBidding, std::move(page), kListTime).value();
  auto ref = kream_pending_detail_refs(draft).at(0);
  (void)kream_resolve_pending_detail(draft, ref, "1002", fixture("selling_bidding_detail_1002.json"), kListTime + 60);
  return kream_page_evidence_build(std::move(draft)).value();
}

// The stored page of page evidence: page 1 of its category, without a cursor.
inline PageResponse page_response_of(const KreamPageEvidence& ev) {
  PageResponse p;
  p.category = std::string(market_category_name(ev.category));
  p.page = 1;
  p.next_cursor = ev.next_cursor;
  p.total = ev.total;
  p.raw_count = ev.raw_count;
  p.normalization_complete = true;
  p.observed_at = ev.observed_at;
  p.rows = ev.rows;
  for (const auto& u : ev.unresolved) p.unresolved.push_back(UnresolvedAsk{u.ask_id, u.list_digest, {}, u.page_index});
  return p;
}

}  // namespace nivra::market::testing
