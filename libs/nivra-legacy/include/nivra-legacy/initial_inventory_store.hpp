#pragma once
// The frame every initial-inventory transaction runs in, and what it needs of the rest
// of the ledger: the target check (identity, version, table groups), the schema guard
// with its row and byte totals, the scope's effective view and its market-state view,
// the live-revision raise and the record insert. Writers begin with "BEGIN IMMEDIATE",
// readers with a deferred transaction; a store opened with the manual layer reads the
// scope's manual state first and checks it again before the commit, which goes through
// the store's CommitGuard. Any failure rolls the whole transaction back.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nivra-base/ids.hpp"
#include "nivra-legacy/initial_inventory_records.hpp"
#include "nivra-legacy/initial_inventory_rules.hpp"
#include "nivra-legacy/ledger_schema.hpp"
#include "nivra-legacy/manual_overlay.hpp"
#include "nivra-legacy/repository.hpp"

namespace nivra::legacy {

// Application id NFLG, user_version 4 to 6, restore tables fitting that version, all
// six initial-inventory tables and the stored-history table: else TARGET_NOT_STONELEAF.
// A failing PRAGMA is STORAGE_ERROR. In the caller's transaction.
LedgerStatus initial_inventory_target_check(base::Db& db);

// The manual layer's schema verification, then the fixed-table budget; the manual
// layer's totals. In the caller's transaction (the compaction calls it).
LedgerResult<LedgerContentTotals> ledger_compaction_store_check(base::Db& db, ManualOverlayLayer& manual);

// What the initial inventory reads of a scope's effective view.
struct InitialInventoryView {
  std::int64_t live_revision = 0;  // the ledger_overlay_scopes revision, 0 without a row
  std::int64_t base_revision = 0;  // 0 without a migrated base
  OptText base_digest;
  OptText base_fingerprint;
  std::string ledger_digest;  // digest of `snapshot`
  LegacySnapshot snapshot;
};

// The services the initial-inventory operations take from the rest of the ledger. The
// defaults read the scope's effective view and derive the market-state view
// with initial_inventory_market_states; tests and later builders may replace them.
struct InitialInventoryServices {
  std::function<LedgerResult<std::optional<InitialInventoryView>>(LegacyStore&, const LegacyScope&)> view;
  std::function<LedgerResult<std::vector<MarketStateEntry>>(LegacyStore&, const InitialInventoryView&)> market_states;
  ManualOverlayLayer* manual = nullptr;
  base::RandomSource* random = nullptr;
};
InitialInventoryServices initial_inventory_services_default();

// The scope's effective view (overlay_effective_view_get), whose overlay revision is the
// live revision (none without base and overlay rows).
LedgerResult<std::optional<InitialInventoryView>> initial_inventory_view_read(LegacyStore& store,
                                                                             const LegacyScope& scope);

// The market-state view: one entry per market state of the view, in the view's order,
// its unit filled from the view's references when it has none, with its mark: 2 for a
// recorded cancellation or failed inspection, a cancel reason or a claimed candidate;
// 1 for an inventory status without a stage; else 0. The scope's stored history, when
// there is one, must hold against the migrated snapshot (OUTBOX_CORRUPT).
LedgerResult<std::vector<MarketStateEntry>> initial_inventory_market_states(LegacyStore& store,
                                                                           const InitialInventoryView& view);

// The schema guard: without the manual layer, its schema probe and the fixed-table
// budget (their totals); with it, the layer's verification and then the budget (the
// layer's totals).
LedgerResult<LedgerContentTotals> initial_inventory_store_schema_guard(LegacyStore& store,
                                                                       ManualOverlayLayer& manual);

// Raises the scope's live revision by one inside the caller's write transaction and
// gives the new value; RECONCILIATION_FAILED for a negative stored revision,
// LIMIT_EXCEEDED at the largest value, STORAGE_ERROR otherwise.
LedgerResult<std::int64_t> overlay_scope_revision_bump(LegacyStore& store, const LegacyScope& scope);

// Encodes `record` with its kind's capped encoder and inserts it with its digest into
// initial_inventory_records; a key already stored is STORAGE_ERROR.
template <class T>
LedgerStatus initial_inventory_record_insert(LegacyStore& store, std::string_view scope_key, std::string_view kind,
                                             std::string_view record_key, const T& record);

// The transaction frame around `body`, which gets the schema guard's totals.
enum class InitialTxKind : std::uint8_t { kRead, kWrite };
struct InitialFrame {
  LegacyStore& store;
  const InitialInventoryServices& services;
  LedgerContentTotals totals;
};
template <class T>
LedgerResult<T> initial_inventory_frame(LegacyStore& store, const InitialInventoryServices& services,
                                        const LegacyScope& scope, InitialTxKind kind,
                                        const std::function<LedgerResult<T>(InitialFrame&)>& body);

}  // namespace nivra::legacy

#include "nivra-legacy/initial_inventory_store_impl.hpp"
