#include "nivra-legacy/overlay_compaction.hpp"

#include <algorithm>
#include <limits>

#include "nivra-base/json_writer.hpp"
#include "nivra-legacy/compaction_records.hpp"
#include "nivra-legacy/kream_holdings.hpp"
#include "nivra-legacy/ledger_checks.hpp"
#include "nivra-legacy/ledger_digest.hpp"
#include "nivra-legacy/ledger_rows.hpp"
#include "nivra-legacy/ledger_schema.hpp"
#include "nivra-legacy/observation_check.hpp"
#include "nivra-legacy/overlay_batch_apply.hpp"
#include "nivra-legacy/overlay_batch_records.hpp"
#include "nivra-legacy/overlay_tables.hpp"
#include "nivra-legacy/overlay_whole_summary.hpp"
#include "nivra-legacy/whole_listing_records.hpp"

namespace nivra::legacy {

namespace {

template <class T>
std::unexpected<LedgerError> err(const T& e) {
  return std::unexpected(e);
}

constexpr std::uint64_t kRowLimit = 100'000;
constexpr std::uint64_t kByteLimit = 64'000'000;
constexpr std::uint64_t kReceiptLimit = 10'000;

std::uint64_t per_mille(std::uint64_t value, std::uint64_t limit) {
  std::uint64_t scaled = 0;
  if (__builtin_mul_overflow(value, std::uint64_t{1000}, &scaled)) scaled = std::numeric_limits<std::uint64_t>::max();
  return std::min<std::uint64_t>(scaled / limit, 1000);
}

LedgerResult<std::optional<std::string>> receipt_run_id(LegacyStore& store, std::string_view key,
                                                        std::string_view receipt_id) {
  auto row = ledger_query_one(
      store.db(), "SELECT json_extract(request_body,'$.runId') FROM ledger_overlay_whole_receipts WHERE scope_key=?1 AND receipt_id=?2",
      {key, receipt_id}, [](const base::Stmt& s) { return s.text_opt(0); });
  if (!row) return err(row.error());
  if (!*row) return err(ledger_error_storage());
  return std::move(**row);
}

LedgerResult<std::string> receipt_request_body(LegacyStore& store, std::string_view key, std::string_view receipt_id) {
  auto body = ledger_query_text(
      store.db(), "SELECT request_body FROM ledger_overlay_whole_receipts WHERE scope_key=?1 AND receipt_id=?2",
      {key, receipt_id});
  if (!body) return err(body.error());
  if (!*body) return err(ledger_error_storage());
  return std::move(**body);
}

LedgerResult<std::optional<std::int64_t>> receipt_max_observed_at(LegacyStore& store, std::string_view key,
                                                                 std::string_view receipt_id) {
  auto row = ledger_query_one(store.db(),
                              "SELECT max(json_extract(j.value,'$.observedAt')) FROM ledger_overlay_whole_receipts w, "
                              "json_each(w.request_body,'$.rows') j WHERE w.scope_key=?1 AND w.receipt_id=?2",
                              {key, receipt_id}, [](const base::Stmt& s) { return s.i64_opt(0); });
  if (!row) return err(row.error());
  if (!*row) return err(ledger_error_storage());
  return **row;
}

void max_merge(OptI64& running, const OptI64& value) {
  if (value && (!running || *value > *running)) running = value;
}

// The manual layer's state read and compared around a fold on a verified store.
LedgerResult<ManualOverlayState> manual_state_read(LegacyStore& store, const LegacyScope& scope,
                                                  ManualOverlayLayer& manual) {
  return manual.batch_check(store.db(), scope);
}

// The store's content totals as the load measures them: the manual layer's check, or
// the manual-schema probe and the fixed tables without it.
LedgerResult<LedgerContentTotals> overlay_store_totals(LegacyStore& store, bool verified,
                                                       ManualOverlayLayer& manual) {
  if (verified) return manual.schema_verify(store.db());
  if (auto ok = ledger_store_manual_schema_probe(store.db()); !ok) return std::unexpected(ok.error());
  return ledger_fixed_tables_verify(store.db());
}

// The load from totals already measured; a store over its content limits is at full
// pressure.
LedgerResult<OverlayStoreLoad> overlay_store_load_from(LegacyStore& store,
                                                       const LedgerResult<LedgerContentTotals>& totals) {
  if (!totals) {
    if (totals.error().code == kLimitExceeded) return OverlayStoreLoad{kRowLimit + 1, kByteLimit + 1, 1000};
    return err(totals.error());
  }
  auto receipts = ledger_query_i64(store.db(), "SELECT count(*) FROM ledger_overlay_whole_receipts");
  if (!receipts) return err(receipts.error());
  OverlayStoreLoad load;
  load.rows = static_cast<std::uint64_t>(std::max<std::int64_t>(totals->rows, 0));
  load.bytes = static_cast<std::uint64_t>(std::max<std::int64_t>(totals->bytes, 0));
  const auto receipt_count = static_cast<std::uint64_t>(std::max<std::int64_t>(receipts->value_or(0), 0));
  load.pressure = std::max({per_mille(load.bytes, kByteLimit), per_mille(load.rows, kRowLimit),
                            per_mille(receipt_count, kReceiptLimit)});
  return load;
}

}  // namespace

std::uint64_t compaction_threshold(CompactionMode mode) { return mode == CompactionMode::kEager ? 125 : 700; }

std::vector<std::string> overlay_active_run_markers(const ActiveRuns& active) {
  std::vector<std::string> markers;
  markers.reserve(active.size());
  for (const auto& run : active) {
    std::string marker = "\"runId\":";
    base::StringSink sink(marker);
    base::JsonWriter writer(sink);
    writer.string(run);
    markers.push_back(std::move(marker));
  }
  return markers;
}

LedgerResult<OverlayStoreLoad> overlay_store_load(LegacyStore& store, bool verified, ManualOverlayLayer& manual) {
  return overlay_store_load_from(store, overlay_store_totals(store, verified, manual));
}

LedgerResult<bool> overlay_compaction_needed(LegacyStore& store, std::string_view scope_key, const ActiveRuns& active) {
  auto receipts = ledger_query_i64(store.db(), "SELECT count(*) FROM ledger_overlay_whole_receipts WHERE scope_key=?1",
                                   {scope_key});
  if (!receipts) return err(receipts.error());
  if (receipts->value_or(0) >= 3) return false;
  const auto markers = overlay_active_run_markers(active);
  std::string sql = "SELECT count(*) FROM ledger_overlay_batches WHERE scope_key=?1";
  for (std::size_t k = 0; k < markers.size(); ++k)
    sql += " AND instr(request_body,?" + std::to_string(k + 2) + ")=0";
  auto stmt = store.db().prepare(sql);
  if (!stmt) return err(ledger_error_storage());
  std::vector<base::Param> params;
  params.emplace_back(scope_key);
  for (const auto& marker : markers) params.emplace_back(marker);
  if (!stmt->bind(params)) return err(ledger_error_storage());
  auto step = stmt->step();
  if (!step || !*step) return err(ledger_error_storage());
  auto count = stmt->i64(0);
  if (!count) return err(ledger_error_storage());
  return *count == 0;
}

LedgerResult<std::map<std::string, LedgerObservation>> overlay_trade_evidence_load(LegacyStore& store,
                                                                                  std::string_view scope_key,
                                                                                  const std::set<std::string>& events) {
  std::map<std::string, LedgerObservation> out;
  base::StmtCache statements(store.db());
  for (const auto& event : events) {
    auto stmt = statements.get(
        "SELECT body FROM ledger_overlay_records WHERE scope_key=?1 AND kind='tradeEvidence' AND record_key=?2");
    if (!stmt || !(*stmt)->bind({scope_key, event})) return err(ledger_error_storage());
    auto step = (*stmt)->step();
    if (!step) return err(ledger_error_storage());
    if (!*step) continue;
    auto body = (*stmt)->text_opt(0);
    if (!body) return err(ledger_error_storage());
    if (!*body) continue;
    auto row = ledger_decode<LedgerObservation>(**body, kReconciliationFailed);
    if (!row) return err(row.error());
    if (!ledger_reference_check(*row)) return ledger_fail(kReconciliationFailed);
    out.emplace(event, std::move(*row));
  }
  return out;
}

LedgerResult<std::optional<EffectiveView>> overlay_effective_view_comparable(LegacyStore& store,
                                                                            const LegacyScope& scope,
                                                                            const EffectiveViewServices& services) {
  auto built = overlay_effective_view_build(store, scope, services);
  if (!built) return built;
  if (*built) (*built)->accepted_evidence.clear();
  return built;
}

LedgerResult<CompactionOutcome> overlay_compact(LegacyStore& store, const LegacyScope& scope, const ActiveRuns& active,
                                                const EffectiveViewServices& services) {
  auto key = ledger_scope_key_checked(scope);
  if (!key) return err(key.error());
  base::Db& db = store.db();
  auto before = overlay_effective_view_comparable(store, scope, services);
  if (!before) return err(before.error());
  if (!*before) return CompactionOutcome{};
  auto synced_before = kream_whole_synced_at(store, scope);
  if (!synced_before) return err(synced_before.error());

  auto compaction_rows = ledger_query_rows(
      db, "SELECT record_key,body FROM ledger_overlay_records WHERE scope_key=?1 AND kind=?2 ORDER BY record_key",
      {*key, kCompactionKind}, [](const base::Stmt& s) -> base::Result<CompactionRow> {
        auto record_key = s.text(0);
        auto body = s.text(1);
        if (!record_key || !body) return std::unexpected(ledger_error_storage());
        return CompactionRow{std::move(*record_key), std::move(*body)};
      });
  if (!compaction_rows) return err(compaction_rows.error());
  auto previous = overlay_compaction_state_load(*key, *compaction_rows);
  if (!previous) return err(previous.error());
  std::int64_t pages_revision = *previous ? (*previous)->scope.pages_revision : 0;
  OptI64 max_observed = *previous ? (*previous)->scope.whole_max_observed_at : std::nullopt;

  // Batches of finished runs.
  std::map<TradeKey, TradeAcc> accs;
  std::vector<std::string> folded_batches;
  {
    struct Row {
      std::string batch_id;
      StoredBatchRow stored;
    };
    auto rows = ledger_query_rows(
        db, "SELECT batch_id,request_digest,request_body,result,result_digest FROM ledger_overlay_batches WHERE scope_key=?1",
        {*key}, [](const base::Stmt& s) -> base::Result<Row> {
          Row row;
          std::string* out[] = {&row.batch_id, &row.stored.request_digest, &row.stored.request_body,
                                &row.stored.result, &row.stored.result_digest};
          for (int i = 0; i < 5; ++i) {
            auto text = s.text(i);
            if (!text) return std::unexpected(ledger_error_storage());
            *out[i] = std::move(*text);
          }
          return row;
        });
    if (!rows) return err(rows.error());
    for (const auto& row : *rows) {
      auto verified = overlay_batch_row_verify(scope, row.batch_id, row.stored.request_digest, row.stored);
      if (!verified) return err(verified.error());
      if (active.contains(verified->batch.run_id)) continue;
      pages_revision = std::max(pages_revision, verified->receipt.overlay_revision);
      for (const auto& observation : verified->batch.rows) {
        auto row_key = overlay_row_key(observation);
        if (!row_key) return err(row_key.error());
        auto event = overlay_row_digest(*key, observation.kind, observation.external_id, *row_key);
        if (!event) return err(event.error());
        if (auto ok = trade_acc_add_row(accs[TradeKey{observation.kind, observation.external_id}], *event, *row_key,
                                        observation);
            !ok)
          return err(ok.error());
      }
      folded_batches.push_back(row.batch_id);
    }
  }

  // Whole receipts past the two newest and outside the protected window.
  std::vector<std::string> folded_receipts;
  {
    auto receipts = ledger_query_rows(
        db, "SELECT receipt_id,request_digest FROM ledger_overlay_whole_receipts WHERE scope_key=?1 ORDER BY rowid DESC",
        {*key}, [](const base::Stmt& s) -> base::Result<std::pair<std::string, std::string>> {
          auto id = s.text(0);
          auto digest = s.text(1);
          if (!id || !digest) return std::unexpected(ledger_error_storage());
          return std::pair{std::move(*id), std::move(*digest)};
        });
    if (!receipts) return err(receipts.error());
    auto summaries = overlay_whole_receipts_scan(db, *key, [](std::string_view result) -> LedgerResult<std::int64_t> {
      auto receipt = ledger_decode<LedgerWholeReceipt>(result);
      if (!receipt) return err(receipt.error());
      return receipt->overlay_revision;
    });
    if (!summaries) return err(summaries.error());
    const std::size_t window = overlay_whole_keep_window(*summaries);
    std::set<std::string> in_window;
    for (std::size_t i = 0; i < window && i < summaries->size(); ++i) in_window.insert((*summaries)[i].receipt_id);
    for (std::size_t i = 2; i < receipts->size(); ++i) {
      const auto& [receipt_id, request_digest] = (*receipts)[i];
      if (in_window.contains(receipt_id) && overlay_whole_receipt_unresolved(*summaries, receipt_id)) continue;
      auto run_id = receipt_run_id(store, *key, receipt_id);
      if (!run_id) return err(run_id.error());
      if (!*run_id || active.contains(**run_id)) continue;
      auto body = receipt_request_body(store, *key, receipt_id);
      if (!body) return err(body.error());
      if (body->size() > kLedgerBodyLimit || ledger_digest_hex(*body) != request_digest)
        return ledger_fail(kOutboxCorrupt);
      auto newest = receipt_max_observed_at(store, *key, receipt_id);
      if (!newest) return err(newest.error());
      max_merge(max_observed, *newest);
      folded_receipts.push_back(receipt_id);
    }
  }
  if (folded_batches.empty() && folded_receipts.empty()) return CompactionOutcome{};

  // The trade records: previous ones merged into their accumulators, then rewritten.
  std::set<std::string> events;
  for (const auto& [trade, acc] : accs)
    for (const auto& [event, row] : acc.latest) events.insert(event);
  if (*previous)
    for (const auto& trade : (*previous)->trades)
      if (accs.contains(TradeKey{trade.kind, trade.external_id})) compacted_latest_events_collect(trade.latest, events);
  auto evidence = overlay_trade_evidence_load(store, *key, events);
  if (!evidence) return err(evidence.error());
  if (*previous)
    for (const auto& trade : (*previous)->trades) {
      auto acc = accs.find(TradeKey{trade.kind, trade.external_id});
      if (acc == accs.end()) continue;
      if (auto ok = trade_acc_merge_compacted(acc->second, trade, *evidence); !ok) return err(ok.error());
    }
  {
    base::StmtCache statements(db);
    for (const auto& [trade_key, acc] : accs) {
      auto trade = trade_acc_to_compacted(acc, trade_key, *evidence);
      if (!trade) return err(trade.error());
      if (auto ok = compacted_trade_check(*key, *trade); !ok) return err(ok.error());
      if (auto ok = compacted_trade_put(statements, *key, ledger_string_pair_encode(trade_key.first, trade_key.second),
                                        *trade);
          !ok)
        return err(ok.error());
    }
  }
  auto pairs = ledger_query_rows(
      db,
      "SELECT record_key,body_digest FROM ledger_overlay_records WHERE scope_key=?1 AND kind=?2 AND record_key<>?3 "
      "ORDER BY record_key",
      {*key, kCompactionKind, kCompactionScopeKey},
      [](const base::Stmt& s) -> base::Result<std::pair<std::string, std::string>> {
        auto record_key = s.text(0);
        auto digest = s.text(1);
        if (!record_key || !digest) return std::unexpected(ledger_error_storage());
        return std::pair{std::move(*record_key), std::move(*digest)};
      });
  if (!pairs) return err(pairs.error());
  auto pairs_digest = overlay_compaction_digest(*pairs);
  if (!pairs_digest) return err(pairs_digest.error());
  CompactedScope record;
  record.version = 1;
  record.compactions = (*previous ? (*previous)->scope.compactions : 0) + 1;
  record.pairs = pairs->size();
  record.pairs_digest = std::move(*pairs_digest);
  record.batches = (*previous ? (*previous)->scope.batches : 0) + folded_batches.size();
  record.pages_revision = pages_revision;
  record.whole_receipts = (*previous ? (*previous)->scope.whole_receipts : 0) + folded_receipts.size();
  record.whole_max_observed_at = max_observed;
  if (auto ok = compacted_scope_put(db, *key, record); !ok) return err(ok.error());

  base::StmtCache statements(db);
  for (const auto& batch_id : folded_batches) {
    auto stmt = statements.get("DELETE FROM ledger_overlay_batches WHERE scope_key=?1 AND batch_id=?2");
    if (!stmt || !(*stmt)->bind({*key, batch_id}) || !(*stmt)->step()) return err(ledger_error_storage());
  }
  for (const auto& receipt_id : folded_receipts) {
    auto stmt = statements.get("DELETE FROM ledger_overlay_whole_receipts WHERE scope_key=?1 AND receipt_id=?2");
    if (!stmt || !(*stmt)->bind({*key, receipt_id}) || !(*stmt)->step()) return err(ledger_error_storage());
  }
  statements.clear();

  auto after = overlay_effective_view_comparable(store, scope, services);
  if (!after) return err(after.error());
  if (!*after || !(**after == **before)) return ledger_fail(kReconciliationFailed);
  auto synced_after = kream_whole_synced_at(store, scope);
  if (!synced_after) return err(synced_after.error());
  if (*synced_after != *synced_before) return ledger_fail(kReconciliationFailed);

  CompactionOutcome outcome;
  outcome.compacted = true;
  outcome.batches_folded = folded_batches.size();
  outcome.trades_written = accs.size();
  outcome.receipts_folded = folded_receipts.size();
  outcome.view_before = std::move(*before);
  return outcome;
}

LedgerResult<CompactionRunResult> overlay_compaction_run(LegacyStore& store, const LegacyScope& scope,
                                                         const ActiveRuns& active, CompactionMode mode,
                                                         ManualOverlayLayer& manual,
                                                         const EffectiveViewServices& services) {
  auto key = ledger_scope_key_checked(scope);
  if (!key) return err(key.error());
  const bool verified = store.manual_layer();
  auto before = overlay_store_load(store, verified, manual);
  if (!before) return err(before.error());
  if (verified) {
    auto tx = ledger_storage(base::Tx::begin(store.db(), base::TxMode::kDeferred));
    if (!tx) return err(tx.error());
    auto state = manual_state_read(store, scope, manual);
    if (!state) return err(state.error());
  }
  CompactionRunResult result;
  result.pressure_before = result.pressure_after = before->pressure;
  result.bytes_before = result.bytes_after = before->bytes;
  if (before->pressure < compaction_threshold(mode)) return result;
  auto nothing = overlay_compaction_needed(store, *key, active);
  if (!nothing) return err(nothing.error());
  if (*nothing) return result;

  auto tx = ledger_tx_begin(store);
  if (!tx) return err(tx.error());
  base::Db& db = store.db();
  if (auto ok = overlay_store_preflight(db); !ok) return err(ok.error());
  ManualOverlayState manual_state;
  if (verified) {
    auto state = manual_state_read(store, scope, manual);
    if (!state) return err(state.error());
    manual_state = std::move(*state);
  }
  auto outcome = overlay_compact(store, scope, active, services);
  if (!outcome) return err(outcome.error());
  std::optional<LedgerResult<LedgerContentTotals>> checked_totals;
  {
    base::StmtCache statements(db);
    if (verified) {
      if (auto totals = manual.schema_verify(db); !totals) return err(totals.error());
      if (auto totals = ledger_fixed_tables_verify(db); !totals) return err(totals.error());
      if (auto ok = overlay_totals_check(statements); !ok) return err(ok.error());
      if (auto ok = manual.write_check(db, manual_state); !ok) return err(ok.error());
    } else {
      // The plain store check, keeping the totals it measured: nothing is written
      // between it and the load below, so the load reuses them instead of counting the
      // whole store again.
      if (auto ok = overlay_totals_check(statements); !ok) return err(ok.error());
      auto totals = overlay_store_totals(store, false, manual);
      if (!totals) return err(totals.error());
      checked_totals = std::move(totals);
    }
  }
  auto after = checked_totals ? overlay_store_load_from(store, *checked_totals)
                              : overlay_store_load(store, verified, manual);
  if (!after) return err(after.error());
  if (auto ok = ledger_tx_commit(store.guard(), *tx); !ok) return err(ok.error());
  result.batches_folded = outcome->batches_folded;
  result.trades_written = outcome->trades_written;
  result.receipts_folded = outcome->receipts_folded;
  result.compacted = outcome->compacted;
  result.pressure_after = after->pressure;
  result.bytes_after = after->bytes;
  return result;
}

}  // namespace nivra::legacy
