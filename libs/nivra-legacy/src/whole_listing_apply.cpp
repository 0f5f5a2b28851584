#include "nivra-legacy/whole_listing_apply.hpp"

#include <limits>
#include <map>
#include <vector>

#include "nivra-legacy/effective_view_reads.hpp"
#include "nivra-legacy/ledger_checks.hpp"
#include "nivra-legacy/ledger_rows.hpp"
#include "nivra-legacy/observation_check.hpp"
#include "nivra-legacy/overlay_batch_apply.hpp"
#include "nivra-legacy/overlay_batch_records.hpp"
#include "nivra-legacy/overlay_classify.hpp"
#include "nivra-legacy/overlay_tables.hpp"

namespace nivra::legacy {

namespace {

template <class T>
std::unexpected<LedgerError> err(const T& e) {
  return std::unexpected(e);
}

struct StoredBody {
  std::optional<std::string> body;  // none past the cap
  std::string digest;
};

// One overlay record's body (capped in the SQL) and digest, none without a record.
LedgerResult<std::optional<StoredBody>> record_read(base::StmtCache& statements, std::string_view sql,
                                                    std::string_view scope_key, std::string_view record_key) {
  auto stmt = statements.get(sql);
  if (!stmt) return err(ledger_error_storage());
  if (!(*stmt)->bind({scope_key, record_key, static_cast<std::int64_t>(kLedgerBodyLimit)}))
    return err(ledger_error_storage());
  auto step = (*stmt)->step();
  if (!step) return err(ledger_error_storage());
  if (!*step) return std::optional<StoredBody>{};
  auto body = (*stmt)->text_opt(0, kLedgerBodyLimit);
  auto digest = (*stmt)->text(1);
  if (!body || !digest) return err(ledger_error_storage());
  return std::optional<StoredBody>(StoredBody{std::move(*body), std::move(*digest)});
}

constexpr std::string_view kEvidenceRead =
    "SELECT CASE WHEN length(CAST(body AS BLOB))<=?3 THEN body END,body_digest FROM ledger_overlay_records WHERE "
    "scope_key=?1 AND kind='tradeEvidence' AND record_key=?2";
constexpr std::string_view kObservationRead =
    "SELECT CASE WHEN length(CAST(body AS BLOB))<=?3 THEN body END,body_digest FROM ledger_overlay_records WHERE "
    "scope_key=?1 AND kind='observations' AND record_key=?2";

// A record that must be there, intact: its body text.
LedgerResult<std::string> intact_record(base::StmtCache& statements, std::string_view sql, std::string_view scope_key,
                                        std::string_view record_key) {
  auto stored = record_read(statements, sql, scope_key, record_key);
  if (!stored) return err(stored.error());
  if (!*stored || !(*stored)->body || ledger_digest_hex(*(*stored)->body) != (*stored)->digest)
    return ledger_fail(kReconciliationFailed);
  return std::move(*(*stored)->body);
}

// The store checks before a whole-listing operation; the manual state with verification.
LedgerResult<ManualOverlayState> store_checks(LegacyStore& store, base::StmtCache& statements,
                                              const LegacyScope& scope, ManualOverlayLayer& manual) {
  if (auto ok = overlay_store_preflight(store.db()); !ok) return err(ok.error());
  if (!store.manual_layer()) {
    if (auto ok = overlay_plain_store_check(store.db(), statements); !ok) return err(ok.error());
    return ManualOverlayState{};
  }
  if (auto totals = manual.schema_verify(store.db()); !totals) return err(totals.error());
  if (auto ok = overlay_totals_check(statements); !ok) return err(ok.error());
  return manual.batch_check(store.db(), scope);
}

// The repeat is answered only while the scope is as the receipt left it.
LedgerStatus replay_verify(LegacyStore& store, const LedgerWholeRequest& request, const LedgerWholeReceipt& receipt) {
  auto read = overlay_effective_view_get(store, request.scope);
  if (!read) return err(read.error());
  if (!*read) return ledger_fail(kReconciliationFailed);
  const auto& view = **read;
  const OptText base_digest = view.base ? OptText(view.base->data_digest) : std::nullopt;
  if (view.overlay_revision != receipt.overlay_revision || view.unit_set_digest != receipt.data_digest ||
      view.revision != receipt.effective_revision || base_digest != request.expected_base_digest)
    return ledger_fail(kRevisionConflict);
  return overlay_whole_run_reconcile(store, request, true);
}

}  // namespace

LedgerStatus overlay_whole_run_reconcile(LegacyStore& store, const LedgerWholeRequest& request, bool after_write) {
  auto key = ledger_scope_key_checked(request.scope);
  if (!key) return err(key.error());
  base::StmtCache statements(store.db());
  struct BatchRow {
    std::string batch_id;
    std::string request_digest;
    std::optional<std::string> body;
  };
  auto rows = ledger_query_rows(
      store.db(),
      "SELECT batch_id,request_digest,CASE WHEN length(CAST(request_body AS BLOB))<=?2 THEN request_body END FROM "
      "ledger_overlay_batches WHERE scope_key=?1 ORDER BY batch_id",
      {*key, static_cast<std::int64_t>(kLedgerBodyLimit)}, [](const base::Stmt& s) -> base::Result<BatchRow> {
        auto id = s.text(0);
        auto digest = s.text(1);
        auto body = s.text_opt(2, kLedgerBodyLimit);
        if (!id || !digest || !body) return std::unexpected(ledger_error_storage());
        return BatchRow{*id, *digest, *body};
      });
  if (!rows) return err(rows.error());
  std::vector<LedgerObservation> gathered;
  std::map<std::string, std::string> taken;
  for (const auto& row : *rows) {
    if (!row.body || ledger_digest_hex(*row.body) != row.request_digest) return ledger_fail(kOutboxCorrupt);
    auto batch = ledger_decode<LedgerOverlayBatch>(*row.body);
    if (!batch) return err(batch.error());
    if (auto ok = overlay_batch_validate(*batch); !ok) return err(ok.error());
    if (!(batch->scope == request.scope) || batch->batch_id != row.batch_id) return ledger_fail(kOutboxCorrupt);
    if (batch->run_id != request.run_id) continue;
    if (batch->native_binding_digest != request.native_binding_digest ||
        batch->expected_base_digest != request.expected_base_digest)
      return ledger_fail(kCommandConflict);
    auto receipt = overlay_batch_row_read(statements, request.scope, row.batch_id, row.request_digest);
    if (!receipt) return err(receipt.error());
    if (!*receipt || (*receipt)->overlay_revision > request.expected_overlay_revision)
      return ledger_fail(kOutboxCorrupt);
    for (std::size_t i = 0; i < batch->rows.size(); ++i) {
      const auto& outcome = (*receipt)->outcomes[i];
      if (outcome.kind != batch->rows[i].kind || outcome.external_id != batch->rows[i].external_id ||
          (outcome.outcome != "applied" && outcome.outcome != "review" && outcome.outcome != "duplicate"))
        return ledger_fail(kOutboxCorrupt);
    }
    if (taken.size() >= kWholeMaxBatches) return ledger_fail(kLimitExceeded);
    gathered.insert(gathered.end(), batch->rows.begin(), batch->rows.end());
    if (gathered.size() > kWholeMaxRows) return ledger_fail(kLimitExceeded);
    taken.emplace(row.batch_id, row.request_digest);
  }
  if (taken.size() != request.pages.size()) return ledger_fail(kCommandConflict);
  for (const auto& page : request.pages) {
    auto found = taken.find(page.batch_id);
    if (found == taken.end() || found->second != page.request_digest) return ledger_fail(kCommandConflict);
  }
  auto merged = overlay_whole_rows_merge(gathered);
  if (!merged) return err(merged.error());
  auto digest = overlay_rows_digest(*merged);
  if (!digest) return err(digest.error());
  if (*digest != request.rows_digest || merged->size() != request.rows.size()) return ledger_fail(kCommandConflict);

  std::map<std::pair<std::string, std::string>, std::vector<const LedgerObservation*>> by_trade;
  for (const auto& row : gathered) by_trade[{row.kind, row.external_id}].push_back(&row);
  for (const auto& row : request.rows) {
    bool listed = false;
    for (const auto* seen : by_trade[{row.kind, row.external_id}]) listed = listed || *seen == row;
    if (!listed) return ledger_fail(kCommandConflict);
    auto row_key = overlay_row_key(row);
    if (!row_key) return err(row_key.error());
    auto record_key = overlay_row_digest(*key, row.kind, row.external_id, *row_key);
    if (!record_key) return err(record_key.error());
    auto evidence_body = intact_record(statements, kEvidenceRead, *key, *record_key);
    if (!evidence_body) return err(evidence_body.error());
    auto evidence = ledger_decode<LedgerObservation>(*evidence_body);
    if (!evidence) return err(evidence.error());
    if (auto ok = ledger_reference_check(*evidence); !ok) return err(ok.error());
    auto same = overlay_row_same_trade(*evidence, row);
    if (!same) return err(same.error());
    if (!*same || evidence->observed_at > row.observed_at || (after_write && !(*evidence == row)))
      return ledger_fail(kRevisionConflict);
    auto observation_body = intact_record(statements, kObservationRead, *key, *record_key);
    if (!observation_body) return err(observation_body.error());
    auto observation = ledger_decode<Observation>(*observation_body);
    if (!observation) return err(observation.error());
    if (observation->event_id != *record_key || observation->payload_hash != *row_key ||
        observation->kind != row.kind || observation->external_id != row.external_id ||
        observation->event_type != row.status)
      return ledger_fail(kReconciliationFailed);
  }
  return {};
}

LedgerResult<LedgerWholeReceipt> overlay_whole_receipt_apply(LegacyStore& store, const LedgerWholeRequest& request,
                                                             ManualOverlayLayer& manual) {
  auto normalized = overlay_whole_request_normalize(request);
  if (!normalized) return err(normalized.error());
  auto key = ledger_scope_key_checked(normalized->scope);
  if (!key) return err(key.error());
  auto request_digest = overlay_whole_request_digest(*normalized);
  if (!request_digest) return err(request_digest.error());

  auto tx = ledger_tx_begin(store);
  if (!tx) return err(tx.error());
  base::Db& db = store.db();
  base::StmtCache statements(db);
  auto manual_state = store_checks(store, statements, normalized->scope, manual);
  if (!manual_state) return err(manual_state.error());

  auto stored = whole_receipt_stored_read(db, normalized->scope, normalized->receipt_id, *request_digest);
  if (!stored) return err(stored.error());
  if (*stored) {
    if (auto ok = replay_verify(store, *normalized, **stored); !ok) return err(ok.error());
    LedgerWholeReceipt receipt = std::move(**stored);
    receipt.replayed = true;
    if (store.manual_layer())
      if (auto ok = manual.write_check(db, *manual_state); !ok) return err(ok.error());
    statements.clear();
    if (auto ok = ledger_tx_commit(store.guard(), *tx); !ok) return err(ok.error());
    return receipt;
  }

  auto read = overlay_effective_view_get(store, normalized->scope);
  if (!read) return err(read.error());
  if (*read) {
    const OptText base_digest = (*read)->base ? OptText((*read)->base->data_digest) : std::nullopt;
    if ((*read)->overlay_revision != normalized->expected_overlay_revision ||
        base_digest != normalized->expected_base_digest)
      return ledger_fail(kRevisionConflict);
  } else {
    if (!manual_state->empty() && manual_state->view_required) return ledger_fail(kBackupInvalid);
    if (normalized->expected_overlay_revision != 0 || normalized->expected_base_digest)
      return ledger_fail(kRevisionConflict);
  }
  if (auto ok = overlay_whole_run_reconcile(store, *normalized, false); !ok) return err(ok.error());
  LegacySnapshot snapshot = *read ? std::move((*read)->snapshot) : overlay_snapshot_empty(normalized->scope);
  read->reset();
  if (auto ok = ledger_exec(db, "INSERT OR IGNORE INTO ledger_overlay_scopes VALUES(?1,?2,?3,?4,0)",
                            {*key, normalized->scope.workspace, normalized->scope.owner_hash,
                             normalized->scope.account_hash});
      !ok)
    return err(ok.error());
  for (const auto& row : normalized->rows) {
    auto outcome = overlay_row_outcome_classify(statements, *key, snapshot, row);
    if (!outcome) return err(outcome.error());
    auto row_key = overlay_row_key(row);
    if (!row_key) return err(row_key.error());
    auto record_key = overlay_row_digest(*key, row.kind, row.external_id, *row_key);
    if (!record_key) return err(record_key.error());
    if (auto ok = overlay_record_put(statements, *key, "tradeEvidence", *record_key, row); !ok) return err(ok.error());
  }
  if (normalized->expected_overlay_revision == std::numeric_limits<std::int64_t>::max())
    return ledger_fail(kLimitExceeded);
  const std::int64_t next = normalized->expected_overlay_revision + 1;
  if (auto ok = ledger_exec(db, "UPDATE ledger_overlay_scopes SET revision=? WHERE scope_key=?", {next, *key}); !ok)
    return err(ok.error());
  if (auto ok = overlay_whole_run_reconcile(store, *normalized, true); !ok) return err(ok.error());
  auto after = overlay_effective_view_get(store, normalized->scope);
  if (!after) return err(after.error());
  if (!*after) return ledger_fail(kReconciliationFailed);

  LedgerWholeReceipt receipt;
  receipt.scope = normalized->scope;
  receipt.receipt_id = normalized->receipt_id;
  receipt.request_digest = *request_digest;
  receipt.run_id = normalized->run_id;
  receipt.native_binding_digest = normalized->native_binding_digest;
  receipt.rows_digest = normalized->rows_digest;
  receipt.applied_count = normalized->rows.size();
  receipt.overlay_revision = next;
  receipt.effective_revision = (*after)->revision;
  receipt.data_digest = (*after)->unit_set_digest;
  auto evidence = overlay_whole_receipt_digest(normalized->rows);
  if (!evidence) return err(evidence.error());
  receipt.evidence_digest = std::move(*evidence);

  auto body = ledger_whole_request_body(*normalized);
  if (!body) return err(body.error());
  auto result = ledger_whole_receipt_body(receipt);
  if (!result) return err(result.error());
  if (auto ok = ledger_exec(db, "INSERT INTO ledger_overlay_whole_receipts VALUES(?,?,?,?,?,?)",
                            {*key, normalized->receipt_id, *request_digest, *body, *result, ledger_digest_hex(*result)});
      !ok)
    return err(ok.error());
  if (store.manual_layer()) {
    if (auto totals = manual.schema_verify(db); !totals) return err(totals.error());
    if (auto ok = overlay_totals_check(statements); !ok) return err(ok.error());
    if (auto ok = manual.apply_check(db, normalized->scope, *manual_state, snapshot, true); !ok)
      return err(ok.error());
  } else if (auto ok = overlay_plain_store_check(db, statements); !ok) {
    return err(ok.error());
  }
  statements.clear();
  if (auto ok = ledger_tx_commit(store.guard(), *tx); !ok) return err(ok.error());
  return receipt;
}

LedgerResult<std::optional<LedgerWholeReceipt>> overlay_whole_receipt_replay(LegacyStore& store,
                                                                             const LedgerWholeRequest& request,
                                                                             ManualOverlayLayer& manual) {
  auto normalized = overlay_whole_request_normalize(request);
  if (!normalized) return err(normalized.error());
  auto key = ledger_scope_key_checked(normalized->scope);
  if (!key) return err(key.error());
  auto tx = ledger_storage(base::Tx::begin(store.db(), base::TxMode::kDeferred));
  if (!tx) return err(tx.error());
  base::StmtCache statements(store.db());
  auto manual_state = store_checks(store, statements, normalized->scope, manual);
  if (!manual_state) return err(manual_state.error());
  auto stored_body = ledger_query_one(store.db(),
                                      "SELECT CASE WHEN length(CAST(request_body AS BLOB))<=?3 THEN request_body END "
                                      "FROM ledger_overlay_whole_receipts WHERE scope_key=?1 AND receipt_id=?2",
                                      {*key, normalized->receipt_id, static_cast<std::int64_t>(kLedgerBodyLimit)},
                                      [](const base::Stmt& s) { return s.text_opt(0, kLedgerBodyLimit); });
  if (!stored_body) return err(stored_body.error());
  std::optional<LedgerWholeReceipt> out;
  if (*stored_body) {
    auto stored = whole_request_replay_compare(**stored_body, *normalized);
    if (!stored) return err(stored.error());
    auto stored_digest = overlay_whole_request_digest(*stored);
    if (!stored_digest) return err(stored_digest.error());
    auto receipt = whole_receipt_stored_read(store.db(), normalized->scope, normalized->receipt_id, *stored_digest);
    if (!receipt) return err(receipt.error());
    if (!*receipt) return ledger_fail(kOutboxCorrupt);
    if (auto ok = replay_verify(store, *stored, **receipt); !ok) return err(ok.error());
    (*receipt)->replayed = true;
    out = std::move(*receipt);
  }
  if (store.manual_layer())
    if (auto ok = manual.write_check(store.db(), *manual_state); !ok) return err(ok.error());
  statements.clear();
  if (auto ok = ledger_tx_commit(store.guard(), *tx); !ok) return err(ok.error());
  return out;
}

LedgerResult<std::optional<LedgerWholeReceipt>> overlay_whole_receipt_lookup(LegacyStore& store,
                                                                             const LegacyScope& scope,
                                                                             std::string_view receipt_id,
                                                                             std::string_view request_digest,
                                                                             ManualOverlayLayer& manual) {
  if (auto ok = ledger_scope_validate(scope); !ok) return err(ok.error());
  if (ledger_digest_text_invalid(receipt_id) || ledger_digest_text_invalid(request_digest))
    return ledger_fail(kInvalidData);
  auto tx = ledger_storage(base::Tx::begin(store.db(), base::TxMode::kDeferred));
  if (!tx) return err(tx.error());
  if (auto ok = overlay_store_preflight(store.db()); !ok) return err(ok.error());
  std::optional<ManualOverlayState> manual_state;
  if (store.manual_layer()) {
    base::StmtCache statements(store.db());
    if (auto totals = manual.schema_verify(store.db()); !totals) return err(totals.error());
    if (auto ok = overlay_totals_check(statements); !ok) return err(ok.error());
    auto state = manual.batch_check(store.db(), scope);
    if (!state) return err(state.error());
    manual_state = std::move(*state);
  }
  auto receipt = whole_receipt_stored_read(store.db(), scope, receipt_id, request_digest);
  if (!receipt) return err(receipt.error());
  if (manual_state)
    if (auto ok = manual.write_check(store.db(), *manual_state); !ok) return err(ok.error());
  if (auto ok = ledger_tx_commit(store.guard(), *tx); !ok) return err(ok.error());
  return std::move(*receipt);
}

}  // namespace nivra::legacy
