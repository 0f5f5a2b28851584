#pragma once
// The collection engine behind run control: each run gets its own engine state over
// the program's shared engine memory, and each step of the run works one engine
// window. At the run's first window the run's market side is opened (the market store
// bound to the connection's account, one market run for the active categories and,
// unless history is held back, one for the history categories, and the ledger file
// beside the store); every window then reads through a read port made for that step
// and checks its hold on the connection through the connection state.
//
// The engine's outcome, progress and last diagnostic are mapped onto run control's
// step outcome, status progress and failure record.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "collection/collection_engine.hpp"
#include "collection/collection_run.hpp"
#include "collection/engine_shared_state.hpp"

namespace nivra::app {

// The market side of one run.
struct EngineRunSite {
  std::unique_ptr<market::MarketStore> store;
  market::MarketScope scope;
  std::vector<market::MarketRunRecord> runs;  // "active" and, unless active-only, "history"
  std::filesystem::path ledger_path;
};

struct EngineWindowHooks {
  std::shared_ptr<EngineSharedState> shared = std::make_shared<EngineSharedState>();
  const base::WallClock* wall = &base::system_wall_clock();
  const base::MonotonicClock* mono = &base::system_monotonic_clock();
  // Opens the run's market side at its first window; empty: engine_run_site_open. A
  // site that comes with market runs is used as it is (no take-over is tried).
  std::function<base::Result<EngineRunSite>(CollectionStepContext& step, bool active_only)> open_site;
  // The reads of one window, recording the facts of a failed read in `last_failure`;
  // empty: the cookie-bracketed reads of the step's signed-in browser.
  std::function<base::Result<std::unique_ptr<CollectionReadPort>>(CollectionStepContext& step,
                                                                  std::optional<ReadFailureFacts>& last_failure)>
      read_port;
};

// The run's market side over the connection's market store file: the store bound to
// the connection's account identity and generation, and the ledger beside it; the
// market runs are opened at the run's first window (an unfinished collection taken
// over, or fresh runs). COLLECTION_CONNECTION_REQUIRED without a bound identity,
// COLLECTION_STORAGE_UNCERTAIN when the store cannot be opened.
base::Result<EngineRunSite> engine_run_site_open(CollectionStepContext& step, const base::WallClock& wall);

// Counts of list and detail reads: of a segment, or of the whole run.
struct EngineReadTotals {
  std::uint64_t list = 0;
  std::uint64_t detail = 0;
};
// The engine's progress as the status shows it, with `segment`'s reads.
CollectionProgress engine_progress(const CollectionEngineState& state, const EngineReadTotals& segment);

// The failure record of the engine's state for `code` at `failure_point`: the counts,
// the restart log, and the page of the state's last diagnostic when it was made for
// `code` (`recorded_at` in whole Unix seconds, 0 before the epoch).
CollectionFailureRecord engine_failure_record(const CollectionEngineState& state, const EngineReadTotals& totals,
                                              std::string_view failure_point, std::string_view code,
                                              std::int64_t recorded_at);

// The list-only storage record of a completed run: the reasons and counts of the rows
// stored from their list alone, or none when every row had what it needed.
std::optional<CollectionFailureRecord> collection_engine_list_only(const CollectionEngineState& state,
                                                                   const EngineReadTotals& totals,
                                                                   std::int64_t recorded_at);

// The window port run control uses.
std::shared_ptr<CollectionWindowPort> engine_window_port(EngineWindowHooks hooks);

}  // namespace nivra::app
