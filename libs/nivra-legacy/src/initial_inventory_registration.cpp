#include "nivra-legacy/initial_inventory_registration.hpp"

#include <set>

#include "nivra-legacy/ledger_checks.hpp"
#include "nivra-legacy/ledger_digest.hpp"
#include "nivra-legacy/ledger_rows.hpp"
#include "nivra-legacy/overlay_classify.hpp"

namespace nivra::legacy {

namespace {

template <class T>
std::unexpected<LedgerError> err(const T& e) {
  return std::unexpected(e);
}

ManualOverlayLayer& manual_of(const InitialInventoryServices& services) {
  return services.manual ? *services.manual : manual_overlay_layer_none();
}

// One evidence per new reference from the market-state view: the state copied, no
// failure, the inventory policy for an inventory trade at a stage; a reference whose
// trade is missing or marked is RECONCILIATION_FAILED.
LedgerResult<std::vector<CreationTradeEvidence>> creation_trade_evidence_build(
    const std::vector<ExternalRef>& refs, const std::vector<MarketStateEntry>& states) {
  std::vector<CreationTradeEvidence> out;
  for (const auto& ref : refs) {
    auto found = std::ranges::find_if(states, [&](const MarketStateEntry& e) {
      return e.state.kind == ref.kind && e.state.external_id == ref.external_id;
    });
    if (found == states.end() || found->mark != 0) return ledger_fail(kReconciliationFailed);
    CreationTradeEvidence evidence{found->state, false, std::nullopt};
    if (found->state.kind == "inventory" && found->state.event_type &&
        initial_stage_from_market_status(*found->state.event_type))
      evidence.policy = CreationEvidencePolicy::kInventoryCurrentBindHistoryV2;
    out.push_back(std::move(evidence));
  }
  return out;
}

}  // namespace

LedgerResult<StoredReceipt> initial_inventory_store_register(LegacyStore& store, const StoredRequest& request,
                                                             const InitialInventoryServices& services) {
  if (auto ok = stored_request_check(request); !ok) return err(ok.error());
  auto request_body = stored_request_encode_capped(request);
  if (!request_body) return err(request_body.error());
  const std::string request_digest = ledger_digest_hex(*request_body);
  auto key = ledger_scope_key_checked(request.scope);
  if (!key) return err(key.error());
  const LegacyScope& scope = request.scope;

  return initial_inventory_frame<StoredReceipt>(
      store, services, scope, InitialTxKind::kWrite, [&](InitialFrame& frame) -> LedgerResult<StoredReceipt> {
        base::Db& db = store.db();
        auto stored = initial_inventory_registration_receipt(db, scope, request.command_id);
        if (!stored) return err(stored.error());
        if (*stored) {
          if ((*stored)->request_digest != request_digest) return ledger_fail(kCommandConflict);
          (*stored)->replayed = true;
          return std::move(**stored);
        }
        auto count = ledger_query_i64(db, "SELECT count(*) FROM initial_inventory_registrations");
        if (!count) return err(count.error());
        if (count->value_or(0) >= kLedgerRegistrationLimit) return ledger_fail(kLimitExceeded);
        auto session = initial_inventory_sessions_read(db, scope, request.session_id);
        if (!session) return err(session.error());
        if (!*session || !(*session)->issued) return ledger_fail(kInvalidIssuePlan);
        auto view = services.view(store, scope);
        if (!view) return err(view.error());
        if (!*view || (*view)->live_revision != request.expected_live_revision ||
            (*view)->ledger_digest != request.expected_ledger_digest)
          return ledger_fail(kRevisionConflict);
        auto registered = initial_inventory_registered_rows(db, scope, request.session_id);
        if (!registered) return err(registered.error());
        const std::set<std::string> taken(registered->begin(), registered->end());
        for (const auto& id : request.selected_uuids)
          if (taken.contains(id)) return ledger_fail(kDuplicateRow);
        auto guard = initial_inventory_store_schema_guard(store, manual_of(services));
        if (!guard) return err(guard.error());
        auto states = services.market_states(store, **view);
        if (!states) return err(states.error());
        const RegistrationBudget budget{guard->rows, static_cast<std::int64_t>(request.selected_uuids.size()) + 2,
                                        guard->bytes, static_cast<std::int64_t>(request_body->size())};
        auto build = initial_inventory_registration_build((*session)->plan, scope, request.file_rows,
                                                          request.selected_uuids, *states, budget,
                                                          request.created_at, *services.random);
        if (!build) return err(build.error());

        const LegacySnapshot& before = (*view)->snapshot;
        for (const auto& unit : build->units)
          if (std::ranges::any_of(before.units, [&](const PhysicalUnit& u) { return u.unit_id == unit.unit_id; }))
            return ledger_fail(kCommandConflict);
        if (std::ranges::any_of(before.requests,
                                [&](const RequestRecord& r) { return r.request_id == request.command_id; }))
          return ledger_fail(kCommandConflict);
        for (const auto& ref : build->external_refs)
          if (std::ranges::any_of(before.external_refs, [&](const ExternalRef& r) {
                return r.kind == ref.kind && r.external_id == ref.external_id;
              }))
            return ledger_fail(kCommandConflict);

        for (const auto& unit : build->units)
          if (auto ok = initial_inventory_record_insert(store, *key, "units", unit.unit_id, unit); !ok)
            return err(ok.error());
        base::StmtCache statements(db);
        for (const auto& ref : build->external_refs) {
          const std::string pair = ledger_string_pair_encode(ref.kind, ref.external_id);
          if (auto ok = initial_inventory_record_insert(store, *key, "externalRefs", pair, ref); !ok)
            return err(ok.error());
          auto state = std::ranges::find_if(before.market_states, [&](const MarketState& s) {
            return s.kind == ref.kind && s.external_id == ref.external_id;
          });
          if (state == before.market_states.end()) return ledger_fail(kTradeBindingChanged);
          if (state->unit_id) return ledger_fail(kCommandConflict);
          MarketState bound = *state;
          bound.unit_id = ref.unit_id;
          if (auto ok = overlay_record_put(statements, *key, "marketStates", pair, bound); !ok)
            return err(ok.error());
        }
        RequestRecord record{request.command_id, request_digest, {}};
        for (const auto& entry : build->row_units)
          record.unit_ids.insert(record.unit_ids.end(), entry.unit_ids.begin(), entry.unit_ids.end());
        if (auto ok = initial_inventory_record_insert(store, *key, "requests", request.command_id, record); !ok)
          return err(ok.error());
        std::map<std::string, std::size_t> positions;
        for (std::size_t i = 0; i < (*session)->plan.rows.size(); ++i)
          positions.emplace((*session)->plan.rows[i].template_row.row_id, i);
        for (const auto& entry : build->row_units) {
          auto position = positions.find(entry.row_id);
          if (position == positions.end()) return ledger_fail(kOutboxCorrupt);
          ImportRow row{request.preview_file_sha, std::string(kInitialSheetName),
                        static_cast<std::int64_t>(position->second) + 2, entry.unit_ids};
          const std::string row_key = ledger_row_json_encode(row.file_hash, row.sheet_name, row.row_number);
          if (std::ranges::any_of(before.import_rows, [&](const ImportRow& r) {
                return r.file_hash == row.file_hash && r.sheet_name == row.sheet_name &&
                       r.row_number == row.row_number;
              }))
            return ledger_fail(kCommandConflict);
          if (auto ok = initial_inventory_record_insert(store, *key, "importRows", row_key, row); !ok)
            return err(ok.error());
        }
        if (auto bumped = overlay_scope_revision_bump(store, scope); !bumped) return err(bumped.error());
        if (auto again = initial_inventory_store_schema_guard(store, manual_of(services)); !again)
          return err(again.error());
        auto after = services.view(store, scope);
        if (!after) return err(after.error());
        if (!*after) return ledger_fail(kReconciliationFailed);

        StoredReceipt receipt{scope,
                              request.command_id,
                              request.session_id,
                              request_digest,
                              request.preview_file_sha,
                              build->row_units,
                              build->units.size(),
                              (*after)->live_revision,
                              (*after)->ledger_digest,
                              false};
        auto evidence = creation_trade_evidence_build(build->external_refs, *states);
        if (!evidence) return err(evidence.error());
        CreationProof proof{build->units, build->external_refs, (*after)->snapshot, std::move(*evidence)};
        auto proof_body = creation_proof_encode_capped(proof);
        if (!proof_body) return err(proof_body.error());
        auto receipt_body = stored_receipt_encode_capped(receipt);
        if (!receipt_body) return err(receipt_body.error());
        if (auto ok = ledger_exec(db, "INSERT INTO initial_inventory_registrations VALUES(?,?,?,?,?,?,?,?,?)",
                                  {*key, request.command_id, request.session_id, request_digest, *request_body,
                                   *proof_body, ledger_digest_hex(*proof_body), *receipt_body,
                                   ledger_digest_hex(*receipt_body)});
            !ok)
          return err(ok.error());
        if (auto again = initial_inventory_store_schema_guard(store, manual_of(services)); !again)
          return err(again.error());
        auto read = initial_inventory_registration_receipt(db, scope, request.command_id);
        if (!read) return err(read.error());
        if (!*read) return ledger_fail(kOutboxCorrupt);
        (void)frame;
        return std::move(**read);
      });
}

LedgerResult<std::optional<StoredReceipt>> initial_inventory_receipt_tx(LegacyStore& store, const LegacyScope& scope,
                                                                       std::string_view command_id,
                                                                       const InitialInventoryServices& services) {
  if (auto ok = ledger_scope_validate(scope); !ok) return err(ok.error());
  if (!initial_id_canonical(command_id)) return ledger_fail(kInvalidInitialRows);
  return initial_inventory_frame<std::optional<StoredReceipt>>(
      store, services, scope, InitialTxKind::kRead,
      [&](InitialFrame&) { return initial_inventory_registration_receipt(store.db(), scope, command_id); });
}

LedgerResult<std::vector<StoredReceipt>> initial_inventory_registrations_tx(LegacyStore& store,
                                                                           const LegacyScope& scope,
                                                                           const InitialInventoryServices& services) {
  if (auto ok = ledger_scope_validate(scope); !ok) return err(ok.error());
  return initial_inventory_frame<std::vector<StoredReceipt>>(
      store, services, scope, InitialTxKind::kRead, [&](InitialFrame&) -> LedgerResult<std::vector<StoredReceipt>> {
        auto ids = initial_inventory_registration_ids(store.db(), scope, std::nullopt);
        if (!ids) return err(ids.error());
        std::vector<StoredReceipt> out;
        for (const auto& id : *ids) {
          auto read = initial_inventory_registrations_read(store.db(), scope, id);
          if (!read) return err(read.error());
          if (!*read) return ledger_fail(kOutboxCorrupt);
          out.push_back(std::move((*read)->receipt));
        }
        return out;
      });
}

LedgerResult<std::vector<std::string>> initial_inventory_registered_rows_tx(LegacyStore& store,
                                                                           const LegacyScope& scope,
                                                                           std::string_view session_id,
                                                                           const InitialInventoryServices& services) {
  if (auto ok = ledger_scope_validate(scope); !ok) return err(ok.error());
  if (!initial_id_canonical(session_id)) return ledger_fail(kInvalidIssuePlan);
  return initial_inventory_frame<std::vector<std::string>>(
      store, services, scope, InitialTxKind::kRead,
      [&](InitialFrame&) { return initial_inventory_registered_rows(store.db(), scope, session_id); });
}

}  // namespace nivra::legacy
