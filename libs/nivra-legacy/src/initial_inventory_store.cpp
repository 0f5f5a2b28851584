#include "nivra-legacy/initial_inventory_store.hpp"

#include <limits>
#include <map>
#include <set>

#include "nivra-legacy/effective_view_reads.hpp"
#include "nivra-legacy/overlay_scope.hpp"
#include "nivra-legacy/snapshot.hpp"
#include "nivra-legacy/stored_history.hpp"

namespace nivra::legacy {

namespace {

template <class T>
std::unexpected<LedgerError> err(const T& e) {
  return std::unexpected(e);
}

ManualOverlayLayer& manual_of(const InitialInventoryServices& services) {
  return services.manual ? *services.manual : manual_overlay_layer_none();
}

}  // namespace

LedgerStatus initial_inventory_target_check(base::Db& db) {
  auto id = db.application_id();
  auto version = db.user_version();
  if (!id || !version) return err(ledger_error_storage());
  if (*id != kLedgerApplicationId || *version < 4 || *version > 6) return ledger_fail(kTargetNotStoneleaf);
  auto restore = ledger_store_restore_tables_probe(db, *version);
  if (!restore) return err(restore.error());
  if (!*restore) return ledger_fail(kTargetNotStoneleaf);
  auto initial = initial_inventory_schema_check(db);
  if (!initial) return err(initial.error());
  if (*initial != 6) return ledger_fail(kTargetNotStoneleaf);
  auto history = legacy_stored_history_table_ensure(db);
  if (!history) return err(history.error());
  if (!*history) return ledger_fail(kTargetNotStoneleaf);
  return {};
}

LedgerResult<LedgerContentTotals> ledger_compaction_store_check(base::Db& db, ManualOverlayLayer& manual) {
  auto totals = manual.schema_verify(db);
  if (!totals) return totals;
  if (auto fixed = ledger_fixed_tables_verify(db); !fixed) return err(fixed.error());
  return totals;
}

LedgerResult<LedgerContentTotals> initial_inventory_store_schema_guard(LegacyStore& store,
                                                                       ManualOverlayLayer& manual) {
  if (!store.manual_layer()) {
    if (auto ok = ledger_store_manual_schema_probe(store.db()); !ok) return err(ok.error());
    return ledger_fixed_tables_verify(store.db());
  }
  return ledger_compaction_store_check(store.db(), manual);
}

LedgerResult<std::optional<InitialInventoryView>> initial_inventory_view_read(LegacyStore& store,
                                                                             const LegacyScope& scope) {
  auto read = overlay_effective_view_get(store, scope);
  if (!read) return err(read.error());
  if (!*read) return std::optional<InitialInventoryView>{};
  auto& v = **read;
  InitialInventoryView out;
  out.live_revision = v.overlay_revision;
  if (v.base) {
    out.base_revision = v.base->revision;
    out.base_digest = v.base->data_digest;
    out.base_fingerprint = v.base->fingerprint;
  }
  out.ledger_digest = std::move(v.unit_set_digest);
  out.snapshot = std::move(v.snapshot);
  return std::optional<InitialInventoryView>(std::move(out));
}

LedgerResult<std::vector<MarketStateEntry>> initial_inventory_market_states(LegacyStore& store,
                                                                           const InitialInventoryView& view) {
  std::set<TradeKey> closed = legacy_closed_trade_keys(view.snapshot);
  if (view.base_digest && view.base_fingerprint) {
    auto migrated = legacy_snapshot_read(store, view.snapshot.scope);
    if (!migrated) return err(migrated.error());
    if (!*migrated) return ledger_fail(kReconciliationFailed);
    auto history = legacy_stored_history_read(store, view.snapshot.scope,
                                              ExpectedBase{*view.base_fingerprint, *view.base_digest}, &**migrated);
    if (!history) return err(history.error());
    closed.merge(legacy_closed_trade_keys(**migrated));
  }
  std::map<TradeKey, std::string> linked;
  for (const auto& ref : view.snapshot.external_refs) linked.emplace(TradeKey{ref.kind, ref.external_id}, ref.unit_id);
  std::set<TradeKey> claimed;
  for (const auto& candidate : view.snapshot.candidates)
    if (candidate.resolved_unit_id) claimed.emplace(candidate.kind, candidate.external_id);
  std::vector<MarketStateEntry> out;
  out.reserve(view.snapshot.market_states.size());
  for (const auto& state : view.snapshot.market_states) {
    MarketStateEntry entry{state, 0};
    const TradeKey key{state.kind, state.external_id};
    if (!entry.state.unit_id)
      if (auto found = linked.find(key); found != linked.end()) entry.state.unit_id = found->second;
    if (closed.contains(key) || claimed.contains(key) || state.cancel_reason)
      entry.mark = 2;
    else if (state.kind == "inventory" && state.event_type && *state.event_type != "in_stock" &&
             !initial_stage_from_market_status(*state.event_type))
      entry.mark = 1;
    out.push_back(std::move(entry));
  }
  return out;
}

InitialInventoryServices initial_inventory_services_default() {
  InitialInventoryServices services;
  services.view = initial_inventory_view_read;
  services.market_states = initial_inventory_market_states;
  services.manual = &manual_overlay_layer_none();
  services.random = &base::os_random();
  return services;
}

LedgerResult<std::int64_t> overlay_scope_revision_bump(LegacyStore& store, const LegacyScope& scope) {
  auto key = ledger_scope_key_checked(scope);
  if (!key) return err(key.error());
  base::Db& db = store.db();
  if (auto ok = ledger_exec(db, "INSERT OR IGNORE INTO ledger_overlay_scopes VALUES(?,?,?,?,0)",
                            {*key, scope.workspace, scope.owner_hash, scope.account_hash});
      !ok)
    return err(ok.error());
  auto revision = ledger_query_i64(db,
                                   "SELECT revision FROM ledger_overlay_scopes WHERE scope_key=? AND workspace=? AND "
                                   "owner_hash=? AND account_hash=?",
                                   {*key, scope.workspace, scope.owner_hash, scope.account_hash});
  if (!revision) return err(revision.error());
  if (!*revision) return err(ledger_error_storage());
  const std::int64_t current = **revision;
  if (current < 0) return ledger_fail(kReconciliationFailed);
  if (current == std::numeric_limits<std::int64_t>::max()) return ledger_fail(kLimitExceeded);
  auto changed = ledger_exec(db, "UPDATE ledger_overlay_scopes SET revision=? WHERE scope_key=? AND revision=?",
                             {current + 1, *key, current});
  if (!changed) return err(changed.error());
  if (*changed != 1) return err(ledger_error_storage());
  return current + 1;
}

namespace detail {

LedgerResult<base::Tx> initial_frame_begin(LegacyStore& store, InitialTxKind kind) {
  if (kind == InitialTxKind::kWrite) return ledger_tx_begin(store);
  auto tx = base::Tx::begin(store.db(), base::TxMode::kDeferred);
  if (!tx) return err(ledger_error_storage());
  return std::move(*tx);
}

LedgerResult<ManualOverlayState> initial_frame_open(LegacyStore& store, const InitialInventoryServices& services,
                                                    const LegacyScope& scope, LedgerContentTotals& totals) {
  if (auto ok = initial_inventory_target_check(store.db()); !ok) return err(ok.error());
  auto guard = initial_inventory_store_schema_guard(store, manual_of(services));
  if (!guard) return err(guard.error());
  totals = *guard;
  if (!store.manual_layer()) return ManualOverlayState{};
  return manual_of(services).batch_check(store.db(), scope);
}

LedgerStatus initial_frame_close(LegacyStore& store, const InitialInventoryServices& services,
                                 const ManualOverlayState& state, base::Tx& tx) {
  if (store.manual_layer())
    if (auto ok = manual_of(services).write_check(store.db(), state); !ok) return ok;
  return ledger_tx_commit(store.guard(), tx);
}

}  // namespace detail

}  // namespace nivra::legacy
