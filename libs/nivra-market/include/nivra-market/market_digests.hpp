#pragma once
// The digest family of the market store: SHA-256 as 64 lower-case hex characters over
// the compact JSON text of a value, with no tag; the domain of each digest is the shape
// of what it writes. Also the active categories and the pages digest of a run.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nivra-market/business_observation.hpp"
#include "nivra-market/kream_value.hpp"
#include "nivra-market/kream_read.hpp"
#include "nivra-market/market_records.hpp"

namespace nivra::market {

// An array of observation texts ("[]" for none).
std::string observations_digest(const std::vector<BusinessObservation>& observations);
// [scope key, run id, category, page]: the identity of a saved page (a receipt's stable_id).
std::string page_key_digest(std::string_view scope_key, std::string_view run_id, std::string_view category,
                            std::uint32_t page);
// [a, b, c] as three strings.
std::string text_triple_digest(std::string_view a, std::string_view b, std::string_view c);
// [[n, value], ...] in list order.
std::string indexed_values_digest(std::span<const std::pair<std::uint64_t, Json>> values);
// The same over `count` values written straight into the digest: `number(i)` is the
// i-th value's number and `write(writer, i)` writes the value itself.
std::string indexed_values_digest(std::size_t count, const std::function<std::uint64_t(std::size_t)>& number,
                                  const std::function<void(base::JsonWriter&, std::size_t)>& write);
// [run record, [pages sorted by category bytewise, then page number]]; the caller's list
// keeps its order.
std::string market_pages_digest(const MarketRunRecord& run, const std::vector<PageResponse>& pages);
// The categories that are not history categories, in table order.
std::vector<MarketCategory> market_active_categories();

}  // namespace nivra::market
