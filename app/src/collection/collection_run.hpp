#pragma once
// A collection run: its preparation and start, the run thread "nivra-collection"
// that steps it, waits (marketplace waits, budget pauses) and settles its end,
// and one step of it.
//
// The engine does the reading: a step hands it a CollectionStepContext through
// the CollectionWindowPort and gets back one outcome (a COLLECTION_* code, or a
// kind: 0 budget spent, 1 and 3 total unproven, 2 complete) with its progress.
// The stages of a step that belong to other parts of the collection (member
// re-check, market store and rate gate, page reading, run opening, scope and
// photo hand-over) come in through CollectionStepHooks; a stage left empty passes.
//
// Every wait reads the connection's generation after each slice of at most 100 ms
// (CollectionHooks::run_slice) and measures its time on the injected clocks, so a
// cancel ends the run within one slice.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "collection/collection_diagnostics.hpp"
#include "collection/collection_failure.hpp"
#include "collection/collection_member_recheck.hpp"
#include "collection/collection_wait_plan.hpp"
#include "collection/connection_collection.hpp"
#include "connection/connection_guard.hpp"
#include "nivra-market/market_records.hpp"

namespace nivra::app {

// Where a step last failed: the diagnostic file reports it.
struct CollectionFailurePoint {
  std::string stage;
  std::string failure_class;
  std::uint16_t http_status = 0;
  std::uint8_t class_byte = 2;
};

// The result of one step.
struct CollectionStepOutcome {
  std::optional<std::string> code;  // a failure
  std::uint8_t kind = 0;            // on success
  static CollectionStepOutcome failure(std::string_view c) { return {std::string(c), 0}; }
  static CollectionStepOutcome success(std::uint8_t k) { return {std::nullopt, k}; }
  bool ok() const { return !code; }
  friend bool operator==(const CollectionStepOutcome&, const CollectionStepOutcome&) = default;
};

struct CollectionRun;

// What one step hands to the engine and the hooks.
struct CollectionStepContext {
  ConnectionState& connection;
  BrowserHolder& sessions;  // held under the session lock for the whole step
  const CheckedBinding& binding;
  std::string_view workspace;
  std::uint64_t generation = 0;
  bool history_held = false;
  bool follow_up = false;
  bool refresh_run = false;
  base::MonotonicClock::time_point started{};
  std::string& stage;
  CollectionFailurePoint& failure_point;
  // Set by the engine: a code for the boundary check to return first.
  std::optional<std::string> pending_code;
  // Set by the engine or a hook: drop the member or browser session after the step.
  bool member_session_lost = false;
  bool browser_session_lost = false;
  // Set by the engine: a COLLECTION_BUDGET_PAUSED of this step is a soft retry.
  bool soft_retry_requested = false;
  // Publishes an in-step phase ("readingList", "savingPage", ...) with the run's
  // progress, while the run still owns the connection; a refused publication is ignored.
  std::function<void(std::string_view phase)> publish_phase;
  // The run the step works on (its relogin record, retry plan and soft retries).
  CollectionRun* run = nullptr;
};

// The engine's state for one run.
class CollectionEngineRun {
 public:
  virtual ~CollectionEngineRun() = default;
  // One unit of collection work.
  virtual CollectionStepOutcome run_window(CollectionStepContext& context) = 0;
  // The run's progress as the status shows it.
  virtual CollectionProgress progress() const = 0;
  // The one-shot success mark: true once after a step that the engine counts
  // as progress (the run's automatic-retry count then starts again).
  virtual bool take_success_mark() = 0;
  // The replay record, for the wait plan.
  virtual CollectionReplayRecord replay() const = 0;
  // The engine's diagnostic record of the run, taken by the diagnostic writer.
  virtual std::optional<CollectionFailureRecord> take_diagnostic_record() { return std::nullopt; }
  // A fresh record for a failure met outside an engine step, filled by the engine.
  virtual std::optional<CollectionFailureRecord> assemble_diagnostic_record(std::string_view failure_point,
                                                                            std::string_view code) {
    (void)failure_point;
    (void)code;
    return std::nullopt;
  }
  // Whether the run changed stored data (a refresh pass records when data last changed).
  virtual bool changed_data() const { return false; }
  // The market runs the run opened and works on (a refresh pass discards those it
  // leaves collecting).
  virtual std::vector<market::MarketRunRecord> market_runs() const { return {}; }
  // The engine's list-only storage decision of the run, written when the run completes.
  virtual std::optional<CollectionFailureRecord> list_only_decision() { return std::nullopt; }
};

// The collection engine as the run sees it.
class CollectionWindowPort {
 public:
  virtual ~CollectionWindowPort() = default;
  // A fresh engine state over the engine's shared memory, its per-run part cleared.
  virtual std::unique_ptr<CollectionEngineRun> begin_run(bool history_held) = 0;
  // The engine state of a refresh pass: it keeps the page signatures earlier runs left,
  // reads history on page 1 only and ends without the whole-run hand-over.
  virtual std::unique_ptr<CollectionEngineRun> begin_refresh_run(bool history_held) { return begin_run(history_held); }
};

// The stages of a step owned elsewhere. Each returns a COLLECTION_* code to fail the step.
struct CollectionStepHooks {
  using Stage = std::function<base::Status(CollectionStepContext&)>;
  Stage store_and_rate;  // market store, rate-wait store, account identity, rate gate
  Stage member_check;    // member re-check before the page read
  Stage page_and_open;   // page preparation and read, session bind, run opening, scope publication
  Stage final_check;     // member re-check after a successful engine step
  Stage boundary_rate;   // the rate part of the boundary check
  Stage after_success;   // photo addresses and prefetch hand-over
  // Reads the account's rate state for the wait plan.
  RateSnapshotRead rate_snapshot;
};

// The run a thread owns.
struct CollectionRun {
  std::string workspace;
  std::string id;
  std::uint64_t generation = 0;
  CheckedBinding binding;
  WorkLockGuard lease;
  bool lease_parked = false;
  std::unique_ptr<CollectionEngineRun> engine;
  std::string stage = "account_check";
  CollectionFailurePoint failure_point;
  bool history_held = false;
  bool started_history_held = false;
  bool follow_up = false;
  bool refresh_run = false;
  bool rate_record = false;
  std::uint32_t soft_retries = 0;
  CollectionReloginRecord relogin;
  std::optional<std::int64_t> first_check_at;
  std::optional<std::int64_t> last_check_at;
  WaitPlanRun plan;  // automatic-retry count, override, expiry-wait mark
  std::optional<CollectionStepOutcome> last_outcome;
};

struct CollectionPrepared {
  CollectionStatus first;
};

// Prepares and starts a run (restart and follow-up flags as the caller needs).
base::Result<CollectionPrepared> collection_run_prepare(const std::shared_ptr<ConnectionState>& connection,
                                                        std::string_view workspace, const CheckedBinding& binding,
                                                        bool restart, bool follow_up);
// The start of `collection_start`: both flags clear; the first status.
base::Result<CollectionStatus> collection_run_start(const std::shared_ptr<ConnectionState>& connection,
                                                    std::string_view workspace, const CheckedBinding& binding);

// One step of the run; the caller holds no lock.
CollectionStepOutcome collection_step(ConnectionState& connection, CollectionRun& run);

// The boundary check: the engine's pending code, the run's generation, the clock,
// the rate gate. The current Unix time, or a code.
base::Result<std::int64_t> collection_boundary_check(CollectionStepContext& context);

// Starts a detached collection thread with the given full name (the hooks' spawn
// when set); false when none starts.
bool collection_thread_spawn(CollectionHooks& hooks, std::string_view name, std::function<void()> body);

// The diagnostic facts of the run, and the failure file of a failed step of it (a
// cancel leaves the previous file alone); `grant` is the wait that follows, if any.
DiagnosticFacts collection_run_diagnostic_facts(const CollectionRun& run);
void collection_run_diagnostic_write(const ConnectionState& connection, CollectionRun& run, std::string_view code,
                                     const std::optional<WaitGrant>& grant);

// The run thread's body.
void collection_run_control(const std::shared_ptr<ConnectionState>& connection, std::unique_ptr<CollectionRun> run);

}  // namespace nivra::app
