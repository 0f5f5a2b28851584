#include "nivra-legacy/initial_inventory_proof.hpp"

#include <limits>
#include <set>

#include "nivra-base/time_text.hpp"
#include "nivra-legacy/ledger_checks.hpp"
#include "nivra-legacy/ledger_digest.hpp"
#include "nivra-legacy/ledger_rows.hpp"
#include "nivra-legacy/ledger_schema.hpp"

namespace nivra::legacy {

namespace {

template <class T>
std::unexpected<LedgerError> err(const T& e) {
  return std::unexpected(e);
}

std::unexpected<LedgerError> corrupt() { return ledger_fail(kOutboxCorrupt); }

bool hex64(std::string_view text) { return !ledger_digest_text_invalid(text); }

// The stored record of (kind, record key) must be exactly `record`'s capped encoding.
template <class T>
LedgerStatus record_expect(base::Db& db, std::string_view scope_key, std::string_view kind,
                           std::string_view record_key, const T& record) {
  auto expected = ledger_encode_bounded(record);
  if (!expected) return err(expected.error());
  struct Stored {
    std::string body;
    std::string digest;
  };
  auto row = ledger_query_one(db,
                              "SELECT body,body_digest FROM initial_inventory_records WHERE scope_key=? AND kind=? "
                              "AND record_key=?",
                              {scope_key, kind, record_key}, [](const base::Stmt& s) -> base::Result<Stored> {
                                auto body = s.text(0);
                                auto digest = s.text(1);
                                if (!body || !digest) return std::unexpected(ledger_error_storage());
                                return Stored{*body, *digest};
                              });
  if (!row) return err(row.error());
  if (!*row || (*row)->body != *expected || ledger_digest_hex((*row)->body) != (*row)->digest) return corrupt();
  return {};
}

template <class T>
bool holds(const std::vector<T>& list, const T& value) {
  return std::ranges::find(list, value) != list.end();
}

}  // namespace

LedgerStatus stored_request_check(const StoredRequest& r) {
  if (auto ok = ledger_scope_validate(r.scope); !ok) return ok;
  if (!initial_id_canonical(r.command_id) || !initial_id_canonical(r.session_id) || r.expected_live_revision < 0 ||
      !hex64(r.expected_ledger_digest) || !hex64(r.preview_file_sha) || r.created_at.size() > 40 ||
      !base::rfc3339_parse(r.created_at) || static_cast<std::int64_t>(r.file_rows.size()) > kInitialRowLimit ||
      r.selected_uuids.empty() || static_cast<std::int64_t>(r.selected_uuids.size()) > kInitialRowLimit)
    return ledger_fail(kInvalidInitialRows);
  for (const auto& id : r.selected_uuids)
    if (!initial_id_canonical(id)) return ledger_fail(kInvalidInitialRows);
  return {};
}

LedgerResult<std::optional<LoadedRegistration>> initial_inventory_registrations_read(base::Db& db,
                                                                                    const LegacyScope& scope,
                                                                                    std::string_view command_id) {
  auto key = ledger_scope_key_checked(scope);
  if (!key) return err(key.error());
  struct Row {
    std::string session_id, request_digest, request_body, creation_body, creation_digest, result, result_digest;
  };
  auto row = ledger_query_one(
      db,
      "SELECT session_id,request_digest,request_body,creation_body,creation_digest,result,result_digest FROM "
      "initial_inventory_registrations WHERE scope_key=? AND command_id=?",
      {*key, command_id}, [](const base::Stmt& s) -> base::Result<Row> {
        Row r;
        std::string* fields[] = {&r.session_id,      &r.request_digest, &r.request_body, &r.creation_body,
                                 &r.creation_digest, &r.result,         &r.result_digest};
        for (int i = 0; i < 7; ++i) {
          auto text = s.text(i);
          if (!text) return std::unexpected(ledger_error_storage());
          *fields[i] = std::move(*text);
        }
        return r;
      });
  if (!row) return err(row.error());
  if (!*row) return std::optional<LoadedRegistration>{};
  const Row& r = **row;
  if (ledger_digest_hex(r.request_body) != r.request_digest || ledger_digest_hex(r.creation_body) != r.creation_digest ||
      ledger_digest_hex(r.result) != r.result_digest)
    return corrupt();
  auto request = initial_inventory_body_decode<StoredRequest>(r.request_body);
  if (!request) return err(request.error());
  if (!stored_request_check(*request)) return corrupt();
  auto receipt = initial_inventory_body_decode<StoredReceipt>(r.result);
  if (!receipt) return err(receipt.error());
  auto proof = initial_inventory_body_decode<CreationProof>(r.creation_body);
  if (!proof) return err(proof.error());

  // Agreement, revision, snapshot and counts.
  std::int64_t next_revision = 0;
  if (!(request->scope == scope) || !(receipt->scope == scope) || request->command_id != command_id ||
      receipt->command_id != command_id || request->session_id != r.session_id ||
      receipt->session_id != r.session_id || receipt->request_digest != r.request_digest ||
      receipt->preview_file_sha != request->preview_file_sha || receipt->replayed ||
      __builtin_add_overflow(request->expected_live_revision, 1, &next_revision) ||
      receipt->live_revision != next_revision || !(proof->publication.scope == scope))
    return corrupt();
  auto publication_digest = legacy_snapshot_digest(proof->publication);
  if (!publication_digest) return err(publication_digest.error());
  if (*publication_digest != receipt->ledger_digest || receipt->unit_count < 1 ||
      receipt->unit_count > static_cast<std::uint64_t>(kInitialRowLimit) ||
      receipt->unit_count != proof->units.size() || receipt->row_units.size() != request->selected_uuids.size())
    return corrupt();

  auto session = initial_inventory_sessions_read(db, scope, r.session_id);
  if (!session) return err(session.error());
  if (!*session || !(*session)->issued) return corrupt();

  // Evidence: one per reference, none failed, keys distinct.
  if (proof->trade_evidence.size() != proof->external_refs.size()) return corrupt();
  std::map<std::string, const CreationTradeEvidence*> evidence;
  std::vector<MarketStateEntry> evidence_states;
  for (const auto& e : proof->trade_evidence) {
    if (e.historical_failure ||
        !evidence.emplace(ledger_string_pair_encode(e.market.kind, e.market.external_id), &e).second)
      return corrupt();
    evidence_states.push_back({e.market, 0});
  }
  auto rows = initial_inventory_file_rows_check((*session)->plan, scope, request->file_rows, request->selected_uuids,
                                                evidence_states);
  if (!rows) return corrupt();

  std::map<std::string, const PhysicalUnit*> units;
  for (const auto& u : proof->units)
    if (!units.emplace(u.unit_id, &u).second) return corrupt();
  std::map<std::string, const ExternalRef*> refs;
  for (const auto& ref : proof->external_refs)
    if (!refs.emplace(ledger_string_pair_encode(ref.kind, ref.external_id), &ref).second) return corrupt();
  std::map<std::string, std::size_t> plan_positions;
  for (std::size_t i = 0; i < (*session)->plan.rows.size(); ++i)
    plan_positions.emplace((*session)->plan.rows[i].template_row.row_id, i);

  std::set<std::string> units_met;
  std::set<std::string> trades_met;
  std::vector<std::string> unit_list;
  for (std::size_t i = 0; i < rows->size(); ++i) {
    const StoredRow& checked = (*rows)[i];
    const auto& t = checked.template_row;
    const StoredRowUnits& entry = receipt->row_units[i];
    if (entry.row_id != request->selected_uuids[i] || entry.row_id != t.row_id ||
        entry.unit_ids.size() != t.quantity)
      return corrupt();
    if (checked.trade) {
      const std::string trade_key = ledger_string_pair_encode(checked.trade->kind, checked.trade->external_id);
      auto e = evidence.find(trade_key);
      auto ref = refs.find(trade_key);
      const auto stage = initial_stage_from_marker(checked.trade->stage);
      if (e == evidence.end() || ref == refs.end() || !stage ||
          e->second->policy.has_value() != (*stage > 1) || entry.unit_ids.size() != 1 ||
          ref->second->unit_id != entry.unit_ids[0] || !trades_met.insert(trade_key).second ||
          !holds(proof->publication.external_refs, *ref->second))
        return corrupt();
      MarketState bound = e->second->market;
      bound.unit_id = ref->second->unit_id;
      if (!holds(proof->publication.market_states, bound)) return corrupt();
      if (auto ok = record_expect(db, *key, "externalRefs", trade_key, *ref->second); !ok) return err(ok.error());
    }
    for (const auto& unit_id : entry.unit_ids) {
      if (!initial_id_canonical(unit_id) || !units_met.insert(unit_id).second) return corrupt();
      auto found = units.find(unit_id);
      if (found == units.end()) return corrupt();
      const PhysicalUnit& u = *found->second;
      if (u.product_name != t.product_name || u.model_code != t.model_code || u.size != t.size ||
          u.purchase_source != t.purchase_source || u.purchase_date != t.purchase_date ||
          u.purchase_price != t.purchase_price || u.product_id != checked.product_id || u.status != "available" ||
          u.inspection_failed != 0 || u.inspection_mark || u.created_at != request->created_at ||
          u.source != "initial_inventory" ||
          u.source_key_hash != OptText(initial_source_key_hash(r.session_id, t.row_id)) || u.deleted_at ||
          u.attention || u.attention_ref || !u.attention_questions.empty() || !holds(proof->publication.units, u))
        return corrupt();
      if (auto ok = record_expect(db, *key, "units", unit_id, u); !ok) return err(ok.error());
      unit_list.push_back(unit_id);
    }
    auto position = plan_positions.find(t.row_id);
    if (position == plan_positions.end()) return corrupt();
    ImportRow import{request->preview_file_sha, std::string(kInitialSheetName),
                     static_cast<std::int64_t>(position->second) + 2, entry.unit_ids};
    if (!holds(proof->publication.import_rows, import)) return corrupt();
    if (auto ok = record_expect(db, *key, "importRows",
                                ledger_row_json_encode(import.file_hash, import.sheet_name, import.row_number), import);
        !ok)
      return err(ok.error());
  }
  if (units_met.size() != proof->units.size() || trades_met.size() != proof->external_refs.size()) return corrupt();
  RequestRecord request_record{std::string(command_id), r.request_digest, unit_list};
  if (!holds(proof->publication.requests, request_record)) return corrupt();
  if (auto ok = record_expect(db, *key, "requests", command_id, request_record); !ok) return err(ok.error());

  LoadedRegistration out;
  std::set<std::string> named;
  for (const auto& ref : proof->external_refs) named.insert(ref.unit_id);
  for (const auto& ref : proof->publication.external_refs) named.insert(ref.unit_id);
  for (const auto& state : proof->publication.market_states)
    if (state.unit_id) named.insert(*state.unit_id);
  for (const auto& sale : proof->publication.sales) named.insert(sale.unit_id);
  for (std::size_t i = 0; i < rows->size(); ++i) {
    if ((*rows)[i].trade) continue;
    for (const auto& unit_id : receipt->row_units[i].unit_ids) {
      auto found = units.find(unit_id);
      if (found == units.end()) return corrupt();
      if (named.contains(unit_id)) continue;
      out.origins.emplace(unit_id, UnitOrigin{*found->second, scope, r.session_id, std::string(command_id),
                                              receipt->row_units[i].row_id, r.creation_digest});
    }
  }
  out.receipt = std::move(*receipt);
  return std::optional<LoadedRegistration>(std::move(out));
}

LedgerResult<std::optional<StoredReceipt>> initial_inventory_registration_receipt(base::Db& db,
                                                                                 const LegacyScope& scope,
                                                                                 std::string_view command_id) {
  auto read = initial_inventory_registrations_read(db, scope, command_id);
  if (!read) return err(read.error());
  if (!*read) return std::optional<StoredReceipt>{};
  return std::optional<StoredReceipt>(std::move((*read)->receipt));
}

LedgerResult<std::vector<std::string>> initial_inventory_registration_ids(base::Db& db, const LegacyScope& scope,
                                                                         std::optional<std::string_view> session_id) {
  auto key = ledger_scope_key_checked(scope);
  if (!key) return err(key.error());
  base::Param session = session_id ? base::Param(*session_id) : base::Param(nullptr);
  auto ids = ledger_query_rows(db,
                               "SELECT command_id FROM initial_inventory_registrations WHERE scope_key=?1 AND (?2 IS "
                               "NULL OR session_id=?2) ORDER BY rowid LIMIT ?3",
                               {*key, session, kLedgerRegistrationLimit + 1},
                               [](const base::Stmt& s) { return s.text(0); });
  if (!ids) return err(ids.error());
  if (static_cast<std::int64_t>(ids->size()) > kLedgerRegistrationLimit) return ledger_fail(kLimitExceeded);
  return std::move(*ids);
}

LedgerResult<std::vector<std::string>> initial_inventory_registered_rows(base::Db& db, const LegacyScope& scope,
                                                                        std::optional<std::string_view> session_id) {
  auto ids = initial_inventory_registration_ids(db, scope, session_id);
  if (!ids) return err(ids.error());
  std::set<std::string> rows;
  for (const auto& id : *ids) {
    auto receipt = initial_inventory_registration_receipt(db, scope, id);
    if (!receipt) return err(receipt.error());
    if (!*receipt) return corrupt();
    for (const auto& entry : (*receipt)->row_units)
      if (!rows.insert(entry.row_id).second) return corrupt();
  }
  return std::vector<std::string>(rows.begin(), rows.end());
}

}  // namespace nivra::legacy
