#include "collection/connection_collection.hpp"

#include <array>
#include <limits>
#include <utility>

#include "collection/collection_failure_codes.hpp"

namespace nivra::app {

namespace {

using base::Error;

constexpr std::array<std::string_view, 3> kWorkspaces = {"lab-main", "lab-alt", "lab-stress"};

Error code_only(std::string_view code) { return Error{std::string(code), ""}; }
std::unexpected<Error> fail(std::string_view code) { return std::unexpected(code_only(code)); }

std::uint64_t connection_generation(const ConnectionState& connection) {
  return connection.work_lock->ticket_counter.load();
}

}  // namespace

CollectionState& collection_state(ConnectionState& connection) {
  std::call_once(connection.collection_once, [&] { connection.collection = std::make_shared<CollectionState>(); });
  return *connection.collection;
}

bool collection_workspace_known(std::string_view workspace) {
  for (std::string_view known : kWorkspaces)
    if (workspace == known) return true;
  return false;
}

base::Result<std::int64_t> collection_unix_now(const base::WallClock& wall) {
  const base::WallReading reading = wall.now();
  if (reading.seconds < 0) return fail(kCollectionClockInvalid);
  return reading.seconds;
}

std::optional<std::int64_t> collection_idle_deadline(const base::WallClock& wall) {
  auto now = collection_unix_now(wall);
  if (!now || *now > std::numeric_limits<std::int64_t>::max() - kCollectionIdleSeconds) return std::nullopt;
  return *now + kCollectionIdleSeconds;
}

bool collection_deadline_near(base::MonotonicClock::time_point deadline, base::MonotonicClock::time_point now) {
  return deadline <= now + std::chrono::seconds(150);
}

void collection_progress_apply(CollectionStatus& status, const CollectionProgress& p, std::string_view phase) {
  status.reported_total = p.reported_total;
  status.phase = std::string(phase);
  status.category = p.category;
  status.pages_stored = p.pages_stored;
  status.normalized_rows = p.normalized_rows;
  status.pending_details = p.pending_details;
  status.held_rows = p.held_rows;
  status.unresolved_rows = p.unresolved_rows;
  status.same_detail_failures = p.same_detail_failures;
  status.restarts = p.restarts;
  status.left_out = p.left_out;
  status.list_gets = p.list_gets;
  status.detail_gets = p.detail_gets;
  status.targets_used = p.list_gets + p.detail_gets;
}

bool collection_status_is_complete(const CollectionStatus& status, std::string_view workspace, std::string_view id,
                                   std::uint64_t generation) {
  return status.workspace == workspace && status.id == id && status.generation == generation &&
         status.phase == kPhaseComplete && !status.error_code;
}

bool collection_binding_current(const CheckedBinding& binding, const ConnectionStatus& status,
                                std::uint64_t generation) {
  return connection_binding_valid(binding, status) && connection_generation(*binding.state) == generation;
}

base::Result<CollectionStatus> collection_status_for_workspace(ConnectionState& connection,
                                                               std::string_view workspace) {
  if (!collection_workspace_known(workspace)) return fail("SCOPE_MISMATCH");
  CollectionState& state = collection_state(connection);
  auto shared = state.shared.lock(code_only(kCollectionInternal));
  if (!shared) return std::unexpected(shared.error());
  CollectionShared& s = **shared;
  const bool stored = s.status && s.status->workspace == workspace;
  CollectionStatus status = stored ? *s.status : collection_status_idle(workspace, s.history_hold);
  if (stored) {
    if (s.refresh_record && s.refresh_record->workspace == workspace) {
      const CollectionRefreshRecord& r = *s.refresh_record;
      status.last_checked_at = r.last_checked_at;
      status.next_check_at = r.next_check_at;
      status.data_changed_at = r.data_changed_at;
      status.refresh_error_code = r.refresh_error_code;
      status.refreshing = r.refreshing;
    }
    auto now = collection_unix_now(*state.hooks.wall);
    ReloginRecent recent;
    if (now) {
      recent = relogin_tally_recent(s.relogin_tally, *now);
    } else {
      // A broken clock counts every recorded relogin.
      for (const std::int64_t at : s.relogin_tally.success_times) {
        if (recent.count < std::numeric_limits<std::uint32_t>::max()) recent.count += 1;
        if (!recent.latest || at > *recent.latest) recent.latest = at;
      }
    }
    status.relogin_count = recent.count;
    status.relogin_at = recent.latest;
  }
  status.history_hold = s.history_hold;
  return status;
}

base::Result<CollectionStatus> collection_cancel_run(ConnectionState& connection, std::string_view workspace,
                                                     std::string_view run_id) {
  auto shown = collection_status_for_workspace(connection, workspace);
  if (!shown) return std::unexpected(shown.error());
  if (shown->id != run_id) return fail(kCollectionNotFound);
  const std::uint64_t generation = shown->generation;
  CollectionState& state = collection_state(connection);

  auto status = connection.status.lock(code_only(kCollectionInternal));
  if (!status) return std::unexpected(status.error());
  ConnectionStatus& conn = **status;
  if (conn.workspace != workspace || connection_generation(connection) != generation) return fail(kCollectionCancelled);

  bool follow_up = false;
  CollectionStatus reply;
  {
    auto shared = state.shared.lock(code_only(kCollectionInternal));
    if (!shared) return std::unexpected(shared.error());
    CollectionShared& s = **shared;
    follow_up = s.follow_up_run == generation;
    if (s.running && *s.running != generation) return fail(kCollectionStale);
    if (!s.status) return fail(kCollectionNotFound);
    if (s.status->workspace != workspace || s.status->generation != generation || s.status->id != run_id)
      return fail(kCollectionStale);
    s.status->phase = std::string(s.running ? kPhaseCancelling : kPhaseCancelled);
    s.status->can_resume = false;
    s.status->idle_expires_at.reset();
    s.status->error_code = std::string(kCollectionCancelled);
    s.request_pending = true;
    reply = *s.status;
    reply.history_hold = reply.history_hold || s.history_hold;
    // Moved on under the collection lock, so a waiter that looked at the
    // generation just before cannot miss the wake-up below.
    connection.work_lock->ticket_counter.fetch_add(1);
  }
  state.shared.notify_all();

  if (!follow_up) conn.initial_sync_proof.reset();
  conn.busy = connection.work_lock->locked.load();
  return reply;
}

base::Result<CollectionStatus> collection_resume_run(ConnectionState& connection, std::string_view workspace,
                                                     std::string_view run_id) {
  CollectionState& state = collection_state(connection);
  CollectionStatus reply;
  {
    auto shared = state.shared.lock(code_only(kCollectionInternal));
    if (!shared) return std::unexpected(shared.error());
    CollectionShared& s = **shared;
    if (!s.status || s.status->workspace != workspace || s.status->id != run_id) return fail(kCollectionNotFound);
    if (connection_generation(connection) != s.status->generation) return fail(kCollectionStale);
    if (s.status->phase != kPhasePausedBudget || !s.status->can_resume) return fail("WORK_BUSY");
    auto now = collection_unix_now(*state.hooks.wall);
    if (!s.status->idle_expires_at || !now || *now >= *s.status->idle_expires_at) return fail(kCollectionIdleExpired);
    s.status->phase = std::string(kPhaseVerifying);
    s.status->error_code.reset();
    s.status->idle_expires_at.reset();
    s.status->can_resume = false;
    s.status->history_hold = s.status->history_hold || s.history_hold;
    s.request_pending = true;
    reply = *s.status;
  }
  state.shared.notify_all();
  return reply;
}

namespace {
base::Status store_published(CollectionState& state, std::string_view workspace, std::uint64_t generation,
                             CollectionStatus status);
}  // namespace

bool collection_status_conflicts(const std::optional<std::string>& new_code, std::string_view workspace,
                                 const CollectionStatus& stored) {
  // Only a cancel's mark is final: every other code (a pause, a rate wait, a
  // failure) is replaced by the run's next status as the run goes on.
  if (stored.error_code == kCollectionCancelled && new_code != stored.error_code) return true;
  return stored.workspace != workspace;
}

base::Status collection_status_publish(CollectionState& state, std::string_view workspace, std::uint64_t generation,
                                       CollectionStatus status) {
  if (status.workspace != workspace || status.generation != generation) return fail(kCollectionStale);
  auto stored = store_published(state, workspace, generation, std::move(status));
  // Whoever follows the status (a waiting poll, a test) sees the change at once.
  if (stored) state.shared.notify_all();
  return stored;
}

namespace {
base::Status store_published(CollectionState& state, std::string_view workspace, std::uint64_t generation,
                             CollectionStatus status) {
  auto shared = state.shared.lock(code_only(kCollectionInternal));
  if (!shared) return std::unexpected(shared.error());
  CollectionShared& s = **shared;
  if (s.running != generation) return fail(kCollectionStale);
  if (s.status) {
    if (s.status->id != status.id || s.status->workspace != workspace) return fail(kCollectionStale);
    if (collection_status_conflicts(status.error_code, workspace, *s.status)) return fail(kCollectionStale);
  }
  s.status = std::move(status);
  return {};
}
}  // namespace

base::Status collection_call_guarded(ConnectionState& connection, const CheckedBinding& binding,
                                     std::uint64_t generation, CollectionStatus status) {
  auto conn = connection.status.lock(code_only(kCollectionInternal));
  if (!conn) return std::unexpected(conn.error());
  if (!collection_binding_current(binding, **conn, generation)) return fail(kCollectionCancelled);
  return collection_status_publish(collection_state(connection), binding.workspace, generation, std::move(status));
}

base::Result<bool> collection_run_claim(ConnectionState& connection, const CheckedBinding& binding,
                                        CollectionClaim claim) {
  auto conn = connection.status.lock_any();
  if (conn.poisoned() || !collection_binding_current(binding, *conn, claim.generation))
    return std::unexpected(collection_binding_cancelled());
  CollectionState& state = collection_state(connection);
  auto shared = state.shared.lock(collection_stage_error(kCollectionInternal));
  if (!shared) return std::unexpected(shared.error());
  CollectionShared& s = **shared;
  if (s.running) return std::unexpected(collection_stage_error("WORK_BUSY"));
  s.running = claim.generation;
  s.pending_start.reset();
  if (claim.hold_history) s.history_hold = true;
  s.follow_up_run = claim.follow_up;
  const bool held = claim.hold_history || s.history_hold;
  claim.first.history_hold = held;
  s.status = std::move(claim.first);
  s.request_pending = false;
  return held;
}

bool collection_history_hold_get(CollectionState& state) {
  auto shared = state.shared.lock_any();
  return !shared.poisoned() && shared->history_hold;
}

bool collection_history_hold_set(CollectionState& state, bool value) {
  auto shared = state.shared.lock_any();
  if (shared.poisoned()) return false;
  return std::exchange(shared->history_hold, value) != value;
}

namespace {
base::Guarded<std::optional<base::MonotonicClock::time_point>>& manual_start() {
  static base::Guarded<std::optional<base::MonotonicClock::time_point>> mark;
  return mark;
}
}  // namespace

void market_manual_start_mark(const base::MonotonicClock& clock) { *manual_start().lock_any() = clock.now(); }

std::optional<base::MonotonicClock::time_point> market_manual_start_latest() { return *manual_start().lock_any(); }

bool collection_refresh_reading(ConnectionState& connection) {
  auto shared = collection_state(connection).shared.lock_any();
  return shared.poisoned() || shared->refresh.reading;
}

void collection_refresh_finished(ConnectionState& connection, std::uint64_t worker) {
  CollectionState& state = collection_state(connection);
  {
    auto shared = state.shared.lock_any();
    if (!shared.poisoned() && shared->refresh.current == worker) shared->refresh.reading = false;
  }
  state.shared.notify_all();
}

void collection_relogin_reset(ConnectionState& connection) {
  auto control = connection.collection_control.lock_any();
  if (!control.poisoned()) control->relogin_cancel();
}

void collection_relogin_clear(ConnectionState& connection) {
  collection_relogin_reset(connection);
  auto shared = collection_state(connection).shared.lock_any();
  if (!shared.poisoned()) shared->relogin_account.reset();
}

void collection_refresh_record_checked(CollectionState& state, std::uint64_t refresh_generation,
                                       const CollectionRefreshCheck& update) {
  {
    auto shared = state.shared.lock_any();
    if (shared.poisoned()) return;
    CollectionShared& s = *shared;
    if (s.refresh.current != refresh_generation || !s.refresh_record) return;
    CollectionRefreshRecord& r = *s.refresh_record;
    r.refreshing = false;
    if (update.checked_at) {
      r.last_checked_at = update.checked_at;
      if (update.data_changed) r.data_changed_at = update.checked_at;
    }
    r.refresh_error_code.reset();
    r.next_check_at = update.next_check_at;
  }
  state.shared.notify_all();
}

}  // namespace nivra::app
