#pragma once
// The shared state of collection runs and the operations on it: reading the
// status of a workspace, cancelling, resuming after a budget pause, publishing a
// run's status while the run still owns the connection, claiming the state for a
// new run, and the small services the refresh worker and relogin use.
//
// One CollectionState hangs off the one ConnectionState, so the program has at
// most one collection run at a time. Its lock comes after the connection's status
// lock (which also guards the binding facts): operations that need both take the
// status lock first, and nothing here takes the status lock while holding the
// collection lock. Cancel and resume never wait for the run thread: they change
// the stored status, set the request flag and wake the condition variable.
// Failures are code-only errors (empty message) unless said otherwise.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "collection/collection_status.hpp"
#include "collection/relogin_tally.hpp"
#include "connection/connection.hpp"
#include "connection/connection_binding.hpp"
#include "nivra-base/clock.hpp"
#include "nivra-base/error.hpp"
#include "nivra-base/guarded.hpp"

namespace nivra::app {

class CollectionWindowPort;
struct CollectionStepHooks;

// Facts of the latest complete run and its refreshes, for one workspace.
struct CollectionRefreshRecord {
  std::string workspace;
  std::optional<std::int64_t> last_checked_at;
  std::optional<std::int64_t> next_check_at;
  std::optional<std::int64_t> data_changed_at;
  std::optional<std::string> refresh_error_code;
  bool refreshing = false;
};

// The one refresh worker thread: its numbers and marks.
struct CollectionRefreshWorker {
  std::uint64_t sequence = 0;
  std::uint64_t current = 0;
  bool alive = false;
  bool reading = false;
  std::optional<std::uint64_t> binding_generation;
};

// A follow-up start that could not run because the connection was busy.
struct CollectionPendingStart {
  std::string workspace;
  CheckedBinding binding;
};

// Everything behind the collection lock.
struct CollectionShared {
  std::optional<std::uint64_t> running;  // generation of the registered run
  std::optional<CollectionStatus> status;
  bool request_pending = false;
  bool history_hold = false;
  std::optional<std::uint64_t> follow_up_run;
  std::optional<std::uint64_t> refresh_request;
  CollectionRefreshWorker refresh;
  std::optional<CollectionRefreshRecord> refresh_record;
  // The refresh worker's next wake and the next full re-read (monotonic), when planned.
  std::optional<std::chrono::steady_clock::time_point> refresh_due;
  std::optional<std::chrono::steady_clock::time_point> full_read_due;
  // The account to sign in again and the relogin tally. The relogin retry's
  // schedule lives in the connection's collection control, which the
  // connection's own cancel and disconnect stop.
  std::optional<std::string> relogin_account;
  ReloginTally relogin_tally;
  std::optional<CollectionPendingStart> pending_start;
};

// What runs set-up fixes before the state is shared (tests put fakes here).
struct CollectionHooks {
  const base::WallClock* wall = &base::system_wall_clock();
  const base::MonotonicClock* mono = &base::system_monotonic_clock();
  // Longest real time one wait of the run thread sleeps before it looks again.
  std::chrono::nanoseconds run_slice = std::chrono::milliseconds(100);
  // After a pause the run takes the work lock back only once its last release by
  // other work is this long ago (within the first 60 s of taking it back).
  std::chrono::nanoseconds lease_quiet = std::chrono::seconds(6);
  // Starts a detached thread with the given full name; false when none starts.
  // Empty: a named worker thread of the process.
  std::function<bool(std::string name, std::function<void()> body)> spawn;
  // One pause of the follow-up start's busy retry (empty: 100 ms).
  std::function<void()> busy_pause;
  // The collection engine; without one every step fails with COLLECTION_INTERNAL.
  std::shared_ptr<CollectionWindowPort> engine;
  // The stages of a step that belong to other parts of the collection.
  std::shared_ptr<CollectionStepHooks> step;
  // Told when a run ended (generation, final code): the connection's record of it.
  std::function<void(std::uint64_t generation, const std::optional<std::string>& code)> run_ended;
  // Starts or wakes the refresh worker after a complete run.
  std::function<void(const CheckedBinding& binding)> refresh_start;
  // Longest real time one wait of the refresh worker sleeps, and one slice of the
  // pause between the steps of a refresh pass.
  std::chrono::nanoseconds refresh_slice = std::chrono::milliseconds(500);
  std::chrono::nanoseconds refresh_pause_slice = std::chrono::milliseconds(20);
  // Starts the relogin thread for a workspace.
  std::function<void(std::string_view workspace)> relogin_spawn;
};

struct CollectionState {
  base::Guarded<CollectionShared> shared;
  CollectionHooks hooks;
};

// The collection state of `connection`, made on first use.
CollectionState& collection_state(ConnectionState& connection);

inline constexpr std::int64_t kCollectionIdleSeconds = 300;
inline constexpr std::int64_t kCollectionDaySeconds = 86'400;

bool collection_workspace_known(std::string_view workspace);

// Whole seconds since the epoch; COLLECTION_CLOCK_INVALID before it.
base::Result<std::int64_t> collection_unix_now(const base::WallClock& wall);
// Now plus 300 seconds; none when the clock is broken.
std::optional<std::int64_t> collection_idle_deadline(const base::WallClock& wall);
// True when `deadline` lies at most 150 seconds ahead of `now`.
bool collection_deadline_near(base::MonotonicClock::time_point deadline, base::MonotonicClock::time_point now);

// The engine's progress as the status shows it.
struct CollectionProgress {
  std::optional<std::string> category;  // current, or between categories the next one
  std::uint64_t pages_stored = 0;
  std::uint64_t normalized_rows = 0;
  std::uint64_t pending_details = 0;
  std::uint64_t held_rows = 0;
  std::uint64_t unresolved_rows = 0;
  std::uint64_t same_detail_failures = 0;
  std::uint64_t restarts = 0;
  std::uint64_t left_out = 0;
  std::optional<std::uint64_t> reported_total;
  std::uint64_t list_gets = 0;
  std::uint64_t detail_gets = 0;
};
// Copies the progress into the status (phase too), with targetsUsed the sum of the gets.
void collection_progress_apply(CollectionStatus& status, const CollectionProgress& progress, std::string_view phase);
bool collection_status_is_complete(const CollectionStatus& status, std::string_view workspace, std::string_view id,
                                   std::uint64_t generation);

// Whether the binding still names the connection as it was: workspace, authority,
// all three verified, no shutdown, and the connection's generation is `generation`.
// The caller holds the status lock.
bool collection_binding_current(const CheckedBinding& binding, const ConnectionStatus& status,
                                std::uint64_t generation);

// --- operations of the commands ---
base::Result<CollectionStatus> collection_status_for_workspace(ConnectionState& connection, std::string_view workspace);
base::Result<CollectionStatus> collection_cancel_run(ConnectionState& connection, std::string_view workspace,
                                                     std::string_view run_id);
base::Result<CollectionStatus> collection_resume_run(ConnectionState& connection, std::string_view workspace,
                                                     std::string_view run_id);

// --- operations of the run ---
// Replaces the stored status with `status` when a run of `generation` is registered,
// the stored status (if any) has the same id and workspace and does not conflict;
// COLLECTION_STALE otherwise, COLLECTION_INTERNAL on a poisoned lock.
base::Status collection_status_publish(CollectionState& state, std::string_view workspace, std::uint64_t generation,
                                       CollectionStatus status);
// The publication's test: the stored status carries a cancel's COLLECTION_CANCELLED
// and the new one does not, or the workspaces differ.
bool collection_status_conflicts(const std::optional<std::string>& new_code, std::string_view workspace,
                                 const CollectionStatus& stored);
// Publishes while the run's binding is current (status lock held across):
// COLLECTION_CANCELLED when it is not, COLLECTION_INTERNAL on a poisoned lock.
base::Status collection_call_guarded(ConnectionState& connection, const CheckedBinding& binding,
                                     std::uint64_t generation, CollectionStatus status);

struct CollectionClaim {
  std::uint64_t generation = 0;
  bool hold_history = false;
  std::optional<std::uint64_t> follow_up;  // the run's generation when it is a follow-up run
  CollectionStatus first;
};
// Registers a new run: COLLECTION_CANCELLED (binding message) when the binding is
// not current, COLLECTION_INTERNAL or WORK_BUSY (stage message) from the state.
// Returns whether the run holds history.
base::Result<bool> collection_run_claim(ConnectionState& connection, const CheckedBinding& binding,
                                        CollectionClaim claim);

// The stored history hold (false under a poisoned lock); setting answers whether it changed.
bool collection_history_hold_get(CollectionState& state);
bool collection_history_hold_set(CollectionState& state, bool value);

// The latest manual collection start of the process (one value behind a
// process-wide lock; a later mark replaces it). The marketplace hold check lets a
// hold of unknown cause pass once within 60 seconds of it.
void market_manual_start_mark(const base::MonotonicClock& clock);
std::optional<base::MonotonicClock::time_point> market_manual_start_latest();

// --- services of the refresh worker and other jobs ---
bool collection_refresh_reading(ConnectionState& connection);
void collection_refresh_finished(ConnectionState& connection, std::uint64_t worker);
// Ends a pending relogin retry (its epoch moves on); clear also forgets the account.
void collection_relogin_reset(ConnectionState& connection);
void collection_relogin_clear(ConnectionState& connection);

// A finished refresh check: recorded only while `refresh_generation` is the
// running worker's and a record exists; waiters are woken after.
struct CollectionRefreshCheck {
  std::optional<std::int64_t> checked_at;
  bool data_changed = false;
  std::optional<std::int64_t> next_check_at;
};
void collection_refresh_record_checked(CollectionState& state, std::uint64_t refresh_generation,
                                       const CollectionRefreshCheck& update);

}  // namespace nivra::app
