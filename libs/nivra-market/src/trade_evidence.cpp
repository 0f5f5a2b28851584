#include "nivra-market/trade_evidence.hpp"

#include "nivra-base/hex.hpp"
#include "nivra-base/json_tree.hpp"
#include "nivra-base/sha256.hpp"
#include "json_out.hpp"
#include "nivra-market/kream_json.hpp"
#include "record_members.hpp"

namespace nivra::market {

namespace {

using detail::write_date_or_null;
using detail::write_i64_or_null;
using detail::write_text_or_null;

void write_business_head(base::JsonWriter& w, const BusinessObservation& o) {
  w.string(o.kind).string(o.external_id);
  write_text_or_null(w, o.product_id);
  write_text_or_null(w, o.product_name);
  write_text_or_null(w, o.model_code);
  write_text_or_null(w, o.size);
  w.string(o.status);
  write_text_or_null(w, o.cancel_reason);
  write_i64_or_null(w, o.sale_price);
  write_i64_or_null(w, o.fee);
  write_i64_or_null(w, o.payout);
  write_text_or_null(w, o.sale_date);
  write_text_or_null(w, o.settled_date);
}

void write_evidence_tail(base::JsonWriter& w, const TradeEvidenceRow& row) {
  cycle_evidence_write(w, row.list_cycle);
  cycle_evidence_write(w, row.detail_cycle);
  write_date_or_null(w, row.list_trade_date);
  write_date_or_null(w, row.detail_trade_date);
  write_date_or_null(w, row.list_settled_date);
  write_date_or_null(w, row.detail_settled_date);
}

// The row, index, page and category members that the draft and material values share.
void write_placement(base::JsonWriter& w, const TradeEvidenceRow& row) {
  trade_evidence_business_write(w, row);
  w.u64(row.row_index).u64(row.page_index).u64(market_category_value(row.category));
}

std::vector<Reference> with_origin(const std::vector<Reference>& refs, std::uint8_t origin) {
  std::vector<Reference> out = refs;
  for (auto& r : out) r.origin = origin;
  return out;
}

}  // namespace

std::string json_value_digest_hex(const Json& value) { return base::sha256_hex(base::json_tree_compact(value)); }

void cycle_evidence_write(base::JsonWriter& w, const std::optional<Cycle>& cycle) {
  if (!cycle) {
    w.null();
    return;
  }
  w.begin_array().string("ask_created_at").string(cycle->original).string(cycle->absolute).end_array();
}

void trade_evidence_references_write(base::JsonWriter& w, const std::vector<Reference>& references) {
  w.begin_array();
  for (const auto& r : references) w.begin_array().u64(r.role).string(r.value).string(r.source).u64(r.origin).end_array();
  w.end_array();
}

void trade_evidence_business_write(base::JsonWriter& w, const TradeEvidenceRow& row) {
  w.begin_array();
  write_business_head(w, row.row);
  for (std::uint8_t role = 0; role <= 5; ++role) {
    const Reference* found = nullptr;
    for (const auto& r : row.references)
      if (r.role == role) {
        found = &r;
        break;
      }
    if (found)
      w.string(found->value);
    else
      w.null();
  }
  if (row.detail_cycle)
    w.string(row.detail_cycle->absolute);
  else if (row.list_cycle)
    w.string(row.list_cycle->absolute);
  else
    w.null();
  w.end_array();
}

namespace {

// The members of the draft value after its business value, and the closing bracket.
void write_draft_rest(base::JsonWriter& w, const TradeEvidenceRow& row) {
  w.u64(row.row_index).u64(row.page_index).u64(market_category_value(row.category));
  w.i64(row.list_observed_at_seconds);
  write_i64_or_null(w, row.detail_observed_at_seconds);
  trade_evidence_references_write(w, row.references);
  write_evidence_tail(w, row);
  if (row.ship_deadline) w.string(*row.ship_deadline);
  if (row.listed_ask) w.begin_array().string("listed_ask").string(*row.listed_ask).end_array();
  w.end_array();
}

}  // namespace

void trade_evidence_draft_write(base::JsonWriter& w, const TradeEvidenceRow& row) {
  w.begin_array();
  trade_evidence_business_write(w, row);
  write_draft_rest(w, row);
}

void trade_evidence_material_write(base::JsonWriter& w, const TradeEvidenceRow& row) {
  w.begin_array();
  write_placement(w, row);
  trade_evidence_references_write(w, row.references);
  write_evidence_tail(w, row);
  w.end_array();
}

std::string trade_evidence_digests(TradeEvidenceRow& row) {
  // Each digest is taken over the value's compact text; a value that cannot be written
  // (a text that is not UTF-8) digests as the empty text. The business value is written
  // once and stands as it is inside the draft value.
  const std::string business =
      detail::compact_text([&](base::JsonWriter& w) { trade_evidence_business_write(w, row); });
  row.business_material_digest = base::sha256_hex(business);
  std::string draft;
  if (!business.empty())
    draft = detail::compact_text([&](base::JsonWriter& w) {
      w.begin_array().raw(business);
      write_draft_rest(w, row);
    });
  row.evidence_digest = base::sha256_hex(draft);
  row.evidence_length = draft.size();
  return draft;
}

TradeEvidenceRow trade_evidence_row_build(const BusinessObservation& observation, std::uint64_t page_index,
                                          std::uint64_t position, MarketCategory category,
                                          const KreamRowIdentity& list_identity,
                                          const KreamRowIdentity* detail_identity, std::int64_t list_observed_at,
                                          std::optional<std::int64_t> detail_observed_at,
                                          TradeEvidenceDates dates, std::string* draft_text) {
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
  std::string draft = trade_evidence_digests(row);
  if (draft_text) *draft_text = std::move(draft);
  return row;
}

DetailLedger kream_detail_ledger_digest(const TradeEvidenceRow& row) {
  // The twenty values of the ledger, each also fingerprinted on its own compact text.
  std::vector<std::string> values;
  values.reserve(20);
  auto add = [&](auto&& write) { values.push_back(detail::compact_text(write)); };
  const BusinessObservation& o = row.row;
  add([&](base::JsonWriter& w) { w.string(o.kind); });
  add([&](base::JsonWriter& w) { w.string(o.external_id); });
  for (const auto* v : {&o.product_id, &o.product_name, &o.model_code, &o.size})
    add([&](base::JsonWriter& w) { write_text_or_null(w, *v); });
  add([&](base::JsonWriter& w) { w.string(o.status); });
  add([&](base::JsonWriter& w) { write_text_or_null(w, o.cancel_reason); });
  for (const auto* v : {&o.sale_price, &o.fee, &o.payout}) add([&](base::JsonWriter& w) { write_i64_or_null(w, *v); });
  add([&](base::JsonWriter& w) { write_text_or_null(w, o.sale_date); });
  add([&](base::JsonWriter& w) { write_text_or_null(w, o.settled_date); });
  add([&](base::JsonWriter& w) { trade_evidence_references_write(w, row.references); });
  for (const auto* c : {&row.list_cycle, &row.detail_cycle}) add([&](base::JsonWriter& w) { cycle_evidence_write(w, *c); });
  for (const auto* d : {&row.list_trade_date, &row.detail_trade_date, &row.list_settled_date, &row.detail_settled_date})
    add([&](base::JsonWriter& w) { write_date_or_null(w, *d); });
  DetailLedger ledger;
  bool written = true;
  for (std::size_t i = 0; i < values.size(); ++i) {
    written = written && !values[i].empty();
    const std::string bytes = base::sha256_bytes(values[i]);
    ledger.fingerprints[i] = (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[0])) << 24) |
                             (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[1])) << 16) |
                             (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[2])) << 8) |
                             static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[3]));
  }
  std::string all;
  if (written) {
    base::StringSink sink(all);
    base::JsonWriter w(sink);
    w.begin_array().string("nivra.detail.ledger.v1").begin_array();
    for (const auto& v : values) w.raw(v);
    w.end_array().end_array();
  }
  ledger.digest = base::sha256_hex(all);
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
