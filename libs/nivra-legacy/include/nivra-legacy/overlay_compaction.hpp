#pragma once
// Overlay compaction: once the ledger store fills up, the page batches and whole-listing
// receipts of finished runs are folded into compaction records and deleted, inside one
// write transaction that proves the scope's effective view and its last whole-listing
// sync time unchanged. Batches and receipts of runs still in progress, receipts without
// a run id, the two newest receipts and window receipts that still carry unresolved
// asks are never folded.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "nivra-legacy/effective_view.hpp"
#include "nivra-legacy/manual_overlay.hpp"

namespace nivra::legacy {

enum class CompactionMode : std::uint8_t { kAutomatic, kEager };
// The pressure (per mille) from which a mode compacts.
std::uint64_t compaction_threshold(CompactionMode mode);

// Whole-store figures: rows and bytes as the store's totals check reports them, and the
// pressure, the largest of bytes / 64,000,000, rows / 100,000 and whole receipts / 10,000
// in per mille (at most 1000).
struct OverlayStoreLoad {
  std::uint64_t rows = 0;
  std::uint64_t bytes = 0;
  std::uint64_t pressure = 0;
  friend bool operator==(const OverlayStoreLoad&, const OverlayStoreLoad&) = default;
};

struct CompactionOutcome {
  std::uint64_t batches_folded = 0;
  std::uint64_t trades_written = 0;
  std::uint64_t receipts_folded = 0;
  bool compacted = false;
  std::optional<EffectiveView> view_before;  // the comparable view, when compacted
};

struct CompactionRunResult {
  std::uint64_t batches_folded = 0;
  std::uint64_t trades_written = 0;
  std::uint64_t receipts_folded = 0;
  std::uint64_t pressure_before = 0;
  std::uint64_t pressure_after = 0;
  std::uint64_t bytes_before = 0;
  std::uint64_t bytes_after = 0;
  bool compacted = false;
  friend bool operator==(const CompactionRunResult&, const CompactionRunResult&) = default;
};

using ActiveRuns = std::set<std::string>;

// The whole run for one scope: measure; below the mode's threshold or with nothing to
// compact, the not-run result without a write transaction; otherwise fold under
// "BEGIN IMMEDIATE", run the store checks, measure again and commit through the store's
// guard. Any failure rolls everything back and is returned.
LedgerResult<CompactionRunResult> overlay_compaction_run(LegacyStore& store, const LegacyScope& scope,
                                                         const ActiveRuns& active, CompactionMode mode,
                                                         ManualOverlayLayer& manual = manual_overlay_layer_none(),
                                                         const EffectiveViewServices& services = {});

// The fold, inside the caller's write transaction (never commits).
LedgerResult<CompactionOutcome> overlay_compact(LegacyStore& store, const LegacyScope& scope,
                                                const ActiveRuns& active, const EffectiveViewServices& services = {});

// The store's load; a totals check over its limits counts as full (rows 100,001, bytes
// 64,000,001, pressure 1000).
LedgerResult<OverlayStoreLoad> overlay_store_load(LegacyStore& store, bool verified, ManualOverlayLayer& manual);

// True when the scope has nothing to compact: fewer than 3 whole receipts and no batch
// outside the active runs.
LedgerResult<bool> overlay_compaction_needed(LegacyStore& store, std::string_view scope_key, const ActiveRuns& active);

// `"runId":` followed by the run id as a compact JSON string, one per active run.
std::vector<std::string> overlay_active_run_markers(const ActiveRuns& active);

// The trade evidence stored under each event (a missing row adds nothing);
// RECONCILIATION_FAILED for a body that does not read or check.
LedgerResult<std::map<std::string, LedgerObservation>> overlay_trade_evidence_load(LegacyStore& store,
                                                                                  std::string_view scope_key,
                                                                                  const std::set<std::string>& events);

// The effective view without its accepted evidence (none without a view).
LedgerResult<std::optional<EffectiveView>> overlay_effective_view_comparable(
    LegacyStore& store, const LegacyScope& scope, const EffectiveViewServices& services = {});

}  // namespace nivra::legacy
