#pragma once
// The business material of one row (its observation with the evidence of its trade
// and settlement dates), the age rules of a stored trade row, and the three pieces
// that tie a detail reply to its list row: the list digest, envelope flattening and
// the list signature.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nivra-market/business_observation.hpp"
#include "nivra-market/kream_row.hpp"
#include "nivra-market/trade_evidence.hpp"

namespace nivra::market {

struct BusinessMaterial {
  BusinessObservation observation;
  std::optional<Date> trade_date;
  std::optional<Date> settled_date;
};

// Reads the row's identity (with `requested_id` as its fallback ask id), then its
// material; `detail_mode` is true for a detail reply, false for a list row.
Normalized<BusinessMaterial> kream_business_material(const Json& row, MarketCategory category,
                                                     std::int64_t observed_at, bool detail_mode,
                                                     const std::optional<std::string>& requested_id);
// The same for an identity already read from `row`.
Normalized<BusinessMaterial> kream_business_material_of(const Json& row, const KreamRowIdentity& identity,
                                                        MarketCategory category, std::int64_t observed_at,
                                                        bool detail_mode);

std::vector<std::string_view> business_material_missing_columns(const BusinessMaterial& material);
bool business_material_is_complete(const BusinessMaterial& material);

// The status word of the row's status reading; none when it has none or the read fails.
std::optional<std::string> kream_row_status(const Json& row, MarketCategory category);

// Age rules on a stored trade row, at `now` (Unix seconds).
bool normalized_row_long_settled(const TradeEvidenceRow& row, std::int64_t now);
bool normalized_row_detail_reusable(const TradeEvidenceRow& row, std::int64_t now);

// The list digest of an identity with a time (the list observation time, or 0).
std::string kream_list_digest(const KreamRowIdentity& identity, std::int64_t time);
// Lifts the members of "data" and then "ask" to the top level; a name already there
// must hold an equal value (else kAliasesConflict).
Normalized<Json> kream_envelope_flatten(const Json& value);
std::string kream_list_signature(const KreamRowIdentity& identity, const BusinessMaterial& material);

}  // namespace nivra::market
