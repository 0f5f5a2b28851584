#include "nivra-market/trade_evidence.hpp"

#include "nivra-base/hex.hpp"
#include "nivra-base/json_tree.hpp"
#include "nivra-base/sha256.hpp"

namespace nivra::market {

namespace {

Json text_or_null(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
Json i64_or_null(const std::optional<std::int64_t>& v) { return v ? Json(*v) : Json(nullptr); }

std::string compact(const Json& value) { return base::json_tree_compact(value); }

void append_business_head(Json& out, const BusinessObservation& o) {
  out.push_back(o.kind);
  out.push_back(o.external_id);
  out.push_back(text_or_null(o.product_id));
  out.push_back(text_or_null(o.product_name));
  out.push_back(text_or_null(o.model_code));
  out.push_back(text_or_null(o.size));
  out.push_back(o.status);
  out.push_back(text_or_null(o.cancel_reason));
  out.push_back(i64_or_null(o.sale_price));
  out.push_back(i64_or_null(o.fee));
  out.push_back(i64_or_null(o.payout));
  out.push_back(text_or_null(o.sale_date));
  out.push_back(text_or_null(o.settled_date));
}

void append_evidence_tail(Json& out, const TradeEvidenceRow& row) {
  out.push_back(cycle_evidence_value(row.list_cycle));
  out.push_back(cycle_evidence_value(row.detail_cycle));
  out.push_back(date_evidence_value(row.list_trade_date));
  out.push_back(date_evidence_value(row.detail_trade_date));
  out.push_back(date_evidence_value(row.list_settled_date));
  out.push_back(date_evidence_value(row.detail_settled_date));
}

std::vector<Reference> with_origin(const std::vector<Reference>& refs, std::uint8_t origin) {
  std::vector<Reference> out = refs;
  for (auto& r : out) r.origin = origin;
  return out;
}

}  // namespace

std::string json_value_digest_hex(const Json& value) { return base::sha256_hex(compact(value)); }

Json date_evidence_value(const std::optional<Date>& date) {
  if (!date) return nullptr;
  return Json::array({date->source, date->original, date->business_day});
}

Json cycle_evidence_value(const std::optional<Cycle>& cycle) {
  if (!cycle) return nullptr;
  return Json::array({"ask_created_at", cycle->original, cycle->absolute});
}

Json trade_evidence_references_value(const std::vector<Reference>& references) {
  Json out = Json::array();
  for (const auto& r : references)
    out.push_back(Json::array({static_cast<std::uint64_t>(r.role), r.value, r.source, static_cast<std::uint64_t>(r.origin)}));
  return out;
}

Json trade_evidence_business_value(const TradeEvidenceRow& row) {
  Json out = Json::array();
  append_business_head(out, row.row);
  for (std::uint8_t role = 0; role <= 5; ++role) {
    Json value = nullptr;
    for (const auto& r : row.references)
      if (r.role == role) {
        value = r.value;
        break;
      }
    out.push_back(std::move(value));
  }
  if (row.detail_cycle)
    out.push_back(row.detail_cycle->absolute);
  else if (row.list_cycle)
    out.push_back(row.list_cycle->absolute);
  else
    out.push_back(nullptr);
  return out;
}

Json trade_evidence_draft_value(const TradeEvidenceRow& row) {
  Json out = Json::array();
  out.push_back(trade_evidence_business_value(row));
  out.push_back(row.row_index);
  out.push_back(row.page_index);
  out.push_back(static_cast<std::uint64_t>(market_category_value(row.category)));
  out.push_back(row.list_observed_at_seconds);
  out.push_back(i64_or_null(row.detail_observed_at_seconds));
  out.push_back(trade_evidence_references_value(row.references));
  append_evidence_tail(out, row);
  if (row.ship_deadline) out.push_back(*row.ship_deadline);
  if (row.listed_ask) out.push_back(Json::array({"listed_ask", *row.listed_ask}));
  return out;
}

Json trade_evidence_material_value(const TradeEvidenceRow& row) {
  Json out = Json::array();
  out.push_back(trade_evidence_business_value(row));
  out.push_back(row.row_index);
  out.push_back(row.page_index);
  out.push_back(static_cast<std::uint64_t>(market_category_value(row.category)));
  out.push_back(trade_evidence_references_value(row.references));
  append_evidence_tail(out, row);
  return out;
}

void trade_evidence_digests(TradeEvidenceRow& row) {
  row.business_material_digest = json_value_digest_hex(trade_evidence_business_value(row));
  const std::string draft = compact(trade_evidence_draft_value(row));
  row.evidence_digest = base::sha256_hex(draft);
  row.evidence_length = draft.size();
}

TradeEvidenceRow trade_evidence_row_build(const BusinessObservation& observation, std::uint64_t page_index,
                                          std::uint64_t position, MarketCategory category,
                                          const KreamRowIdentity& list_identity,
                                          const KreamRowIdentity* detail_identity, std::int64_t list_observed_at,
                                          std::optional<std::int64_t> detail_observed_at,
                                          TradeEvidenceDates dates) {
  TradeEvidenceRow row;
  row.row = observation;
  row.references = with_origin(list_identity.references, 0);
  if (detail_identity) {
    auto detail = with_origin(detail_identity->references, 1);
    row.references.insert(row.references.end(), detail.begin(), detail.end());
    row.detail_cycle = detail_identity->ask_created_at;
  }
  row.list_cycle = list_identity.ask_created_at;
  row.ship_deadline = list_identity.ship_deadline;
  if (!row.ship_deadline && detail_identity) row.ship_deadline = detail_identity->ship_deadline;
  row.listed_ask = list_identity.listed_ask;
  row.detail_observed_at_seconds = detail_observed_at;
  row.list_trade_date = std::move(dates.list_trade);
  row.list_settled_date = std::move(dates.list_settled);
  row.detail_trade_date = std::move(dates.detail_trade);
  row.detail_settled_date = std::move(dates.detail_settled);
  row.row_index = position;
  row.page_index = page_index;
  row.category = category;
  row.list_observed_at_seconds = list_observed_at;
  trade_evidence_digests(row);
  return row;
}

DetailLedger kream_detail_ledger_digest(const TradeEvidenceRow& row) {
  Json values = Json::array();
  append_business_head(values, row.row);
  values.push_back(trade_evidence_references_value(row.references));
  append_evidence_tail(values, row);
  DetailLedger ledger;
  for (std::size_t i = 0; i < values.size() && i < 20; ++i) {
    const std::string bytes = base::sha256_bytes(compact(values[i]));
    ledger.fingerprints[i] = (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[0])) << 24) |
                             (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[1])) << 16) |
                             (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[2])) << 8) |
                             static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[3]));
  }
  ledger.digest = json_value_digest_hex(Json::array({"nivra.detail.ledger.v1", std::move(values)}));
  return ledger;
}

std::optional<std::string> kream_row_ask_id(const TradeEvidenceRow& row) {
  for (const auto& r : row.references)
    if (r.role == 0) return r.value;
  return std::nullopt;
}

std::string normalized_validated_product(const TradeEvidenceRow& row) { return row.row.product_id.value_or(""); }

bool date_evidence_matches_stored(const std::optional<Date>& fresh, const std::optional<Date>& stored) {
  return fresh == stored;
}

bool cycle_evidence_matches_stored(const std::optional<Cycle>& fresh, const std::optional<Cycle>& stored) {
  return fresh == stored;
}

bool references_match_stored(const std::vector<Reference>& fresh, const std::vector<Reference>& stored) {
  if (fresh.size() != stored.size()) return false;
  for (std::size_t i = 0; i < fresh.size(); ++i)
    if (fresh[i].role != stored[i].role || fresh[i].value != stored[i].value || fresh[i].source != stored[i].source)
      return false;
  return true;
}

}  // namespace nivra::market
