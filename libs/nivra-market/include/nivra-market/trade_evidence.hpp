#pragma once
// Trade evidence rows: the checked form of one marketplace trade as its list row and,
// where one was read, its detail reply showed it, with the fixed JSON values and
// digests built from it (business value, draft value, material value, detail ledger).
// Stored, the same members make the market store's trade evidence row.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "nivra-market/business_observation.hpp"
#include "nivra-market/kream_row.hpp"

namespace nivra::market {

struct TradeEvidenceRow {
  BusinessObservation row;
  std::optional<std::int64_t> detail_observed_at_seconds;
  std::optional<std::int64_t> detail_read_at;
  std::vector<Reference> references;  // list identity's (origin 0), then detail's (origin 1)
  std::string business_material_digest;  // 64 lower-case hex
  std::string evidence_digest;           // 64 lower-case hex
  std::optional<Cycle> list_cycle;
  std::optional<Cycle> detail_cycle;
  std::optional<Date> list_trade_date;
  std::optional<Date> detail_trade_date;
  std::optional<Date> list_settled_date;
  std::optional<Date> detail_settled_date;
  std::int64_t list_observed_at_seconds = 0;
  std::optional<std::string> list_signature;
  std::optional<std::string> ship_deadline;
  std::optional<std::string> listed_ask;
  std::uint64_t row_index = 0;
  std::uint64_t page_index = 0;
  std::uint64_t evidence_length = 0;  // bytes of the draft value's compact text
  MarketCategory category = MarketCategory::kSellingBidding;
  friend bool operator==(const TradeEvidenceRow&, const TradeEvidenceRow&) = default;
};

struct TradeEvidenceDates {
  std::optional<Date> list_trade;
  std::optional<Date> list_settled;
  std::optional<Date> detail_trade;
  std::optional<Date> detail_settled;
};

TradeEvidenceRow trade_evidence_row_build(const BusinessObservation& observation, std::uint64_t page_index,
                                          std::uint64_t position, MarketCategory category,
                                          const KreamRowIdentity& list_identity,
                                          const KreamRowIdentity* detail_identity, std::int64_t list_observed_at,
                                          std::optional<std::int64_t> detail_observed_at,
                                          TradeEvidenceDates dates, std::string* draft_text = nullptr);
// Recomputes both digests and the evidence length from the row as it stands, and
// returns the draft value's compact text they were taken over (empty when a text is not
// UTF-8). trade_evidence_row_build hands the same text out through `draft_text`.
std::string trade_evidence_digests(TradeEvidenceRow& row);

// The fixed values of a row, written as compact JSON arrays:
//   business  [kind, external id, product id, name, model code, size, status, cancel
//              reason, sale price, fee, payout, sale day, settled day, the first
//              reference value of each role 0..5, the cycle instant (detail's, else list's)]
//   draft     [business, row index, page index, category, list observed at, detail
//              observed at, references, cycles and dates, ship deadline if any,
//              ["listed_ask", id] if any]
//   material  [business, row index, page index, category, references, cycles and dates]
// where references are [[role, value, source, origin]...], a cycle is
// ["ask_created_at", original, absolute] and a date [source, original, business day],
// each null when absent.
void trade_evidence_business_write(base::JsonWriter& w, const TradeEvidenceRow& row);
void trade_evidence_draft_write(base::JsonWriter& w, const TradeEvidenceRow& row);
void trade_evidence_material_write(base::JsonWriter& w, const TradeEvidenceRow& row);
void trade_evidence_references_write(base::JsonWriter& w, const std::vector<Reference>& references);
void cycle_evidence_write(base::JsonWriter& w, const std::optional<Cycle>& cycle);

struct DetailLedger {
  std::string digest;                      // 64 lower-case hex
  std::array<std::uint32_t, 20> fingerprints{};
  friend bool operator==(const DetailLedger&, const DetailLedger&) = default;
};
DetailLedger kream_detail_ledger_digest(const TradeEvidenceRow& row);

// The value of the first reference with the ask role, or none.
std::optional<std::string> kream_row_ask_id(const TradeEvidenceRow& row);
// The product id of the row's observation ("" when absent, which a validated row never is).
std::string normalized_validated_product(const TradeEvidenceRow& row);

// Comparisons with a stored row: both absent, or both present and equal member by member;
// references by role, value and source (not origin).
bool date_evidence_matches_stored(const std::optional<Date>& fresh, const std::optional<Date>& stored);
bool cycle_evidence_matches_stored(const std::optional<Cycle>& fresh, const std::optional<Cycle>& stored);
bool references_match_stored(const std::vector<Reference>& fresh, const std::vector<Reference>& stored);

// SHA-256 of a value's compact text as 64 lower-case hex characters.
std::string json_value_digest_hex(const Json& value);

}  // namespace nivra::market
