#include "nivra-market/market_digests.hpp"

#include <algorithm>

#include "nivra-base/json_tree.hpp"
#include "nivra-base/json_writer.hpp"
#include "nivra-base/sha256.hpp"
#include "nivra-market/kream_json.hpp"

namespace nivra::market {

std::string observations_digest(const std::vector<BusinessObservation>& observations) {
  base::Sha256Builder digest;
  base::JsonWriter w(digest);
  business_observation_list_write(w, observations);
  return digest.finish_hex();
}

std::string page_key_digest(std::string_view scope_key, std::string_view run_id, std::string_view category,
                            std::uint32_t page) {
  base::Sha256Builder digest;
  base::JsonWriter w(digest);
  w.begin_array().string(scope_key).string(run_id).string(category).u64(page).end_array();
  return digest.finish_hex();
}

std::string text_triple_digest(std::string_view a, std::string_view b, std::string_view c) {
  base::Sha256Builder digest;
  base::JsonWriter w(digest);
  w.begin_array().string(a).string(b).string(c).end_array();
  return digest.finish_hex();
}

std::string indexed_values_digest(std::size_t count, const std::function<std::uint64_t(std::size_t)>& number,
                                  const std::function<void(base::JsonWriter&, std::size_t)>& write) {
  base::Sha256Builder digest;
  base::JsonWriter w(digest);
  w.begin_array();
  for (std::size_t i = 0; i < count; ++i) {
    w.begin_array().u64(number(i));
    write(w, i);
    w.end_array();
  }
  w.end_array();
  return digest.finish_hex();
}

std::string indexed_values_digest(std::span<const std::pair<std::uint64_t, Json>> values) {
  return indexed_values_digest(
      values.size(), [&](std::size_t i) { return values[i].first; },
      [&](base::JsonWriter& w, std::size_t i) { base::json_tree_write(w, values[i].second); });
}

std::string market_pages_digest(const MarketRunRecord& run, const std::vector<PageResponse>& pages) {
  std::vector<const PageResponse*> sorted;
  for (const auto& p : pages) sorted.push_back(&p);
  std::stable_sort(sorted.begin(), sorted.end(), [](const PageResponse* a, const PageResponse* b) {
    return std::tie(a->category, a->page) < std::tie(b->category, b->page);
  });
  base::Sha256Builder digest;
  base::JsonWriter w(digest);
  w.begin_array();
  market_run_write(w, run);
  w.begin_array();
  for (const PageResponse* p : sorted) page_response_write(w, *p);
  w.end_array().end_array();
  return digest.finish_hex();
}

std::vector<MarketCategory> market_active_categories() { return market_category_statuses("active"); }

}  // namespace nivra::market
