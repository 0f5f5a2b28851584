#pragma once
// The refresh worker "nivra-collection-refresh": once a collection run of a workspace
// has completed, one background thread per connection keeps the collected data current.
// About every 300 seconds it walks the seller's lists again through the ordinary
// collection steps on a refresh run of its own, records in the collection state when it
// last checked, when it checks next, when data last changed and the last failure code,
// starts the daily full re-read and a follow-up run that could not start earlier, backs
// off after failures, gives way to other work on the browser, and retires as soon as
// the connection it was started for no longer holds. A lost browser hands over to the
// relogin.
//
// Every wait runs on the collection's injectable clocks and its condition variable, in
// slices (CollectionHooks::refresh_slice, refresh_pause_slice), re-checking the worker
// generation and the binding after each.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collection/collection_run.hpp"
#include "collection/connection_collection.hpp"
#include "connection/connection_binding.hpp"

namespace nivra::app {

// The worker's own record, fixed at its start.
struct RefreshWorkerRecord {
  std::string workspace;
  CheckedBinding binding;
  std::uint64_t worker = 0;  // the worker number it runs under
};

inline constexpr std::string_view kRefreshThreadName = "nivra-collection-refresh";
inline constexpr std::string_view kRefreshYielded = "REFRESH_YIELDED";
inline constexpr std::int64_t kRefreshIntervalSecs = 300;
inline constexpr std::int64_t kRefreshBusySecs = 30;
inline constexpr std::int64_t kRefreshFailureSecs = 180;
inline constexpr std::int64_t kRefreshStaleSecs = 305;

// After a complete run (run control's end): while the binding holds, no run is
// registered and the stored status is the complete status of `binding`'s workspace,
// replaces the refresh record (checked now, next check in 300 s, data changed now),
// plans the next check in 300 s and the full re-read in 86,400 s, and wakes the worker
// of this binding, or starts a new one under a new worker number.
void collection_refresh_start(const std::shared_ptr<ConnectionState>& connection, const CheckedBinding& binding);

// The thread body; returns when the worker retires or stops.
void collection_refresh(const std::shared_ptr<ConnectionState>& connection, RefreshWorkerRecord record);

// One pass: steps of `run` 5 s apart until the engine says the lists are read. None
// when it finished, else REFRESH_YIELDED, COLLECTION_CONNECTION_REQUIRED,
// COLLECTION_NEEDS_CHECK or the code of a failed step.
std::optional<std::string> collection_refresh_pass(ConnectionState& connection, CollectionRun& run,
                                                   std::uint64_t worker);

// Deletes, in one write transaction of the connection's market store, each of `runs`
// (the market runs a pass opened) that is still collecting, with all its rows. A
// failure is ignored: the next pass or run deals with what is left.
void collection_refresh_runs_discard(const ConnectionState& connection,
                                     const std::vector<market::MarketRunRecord>& runs);

// The codes after which the worker goes on (after a delay) instead of stopping.
bool collection_code_refresh_retryable(std::string_view code);

// Hands a pass's result to the connection state: false when the worker must retire
// (the connection moved on, or the result cost the account its verification).
bool collection_refresh_publish(ConnectionState& connection, const RefreshWorkerRecord& record,
                                std::uint64_t pass_generation, const std::optional<std::string>& code);

// For the auto-bid jobs: the workspace's last successful check is more than 305 s old
// while the worker is alive and shows no refresh error.
bool collection_refresh_stale(ConnectionState& connection, std::string_view workspace);

// A run is registered that did not ask the worker for this check (true when poisoned).
bool collection_foreign_run_active(CollectionState& state);
// Drops the pending follow-up start.
void collection_follow_up_discard(CollectionState& state);
// The browser session's account identity when a member session with its profile is
// held; none otherwise.
std::optional<BoundIdentity> connection_session_identity_if_member(ConnectionState& connection);

}  // namespace nivra::app
