#include "collection/collection_run.hpp"

#include <algorithm>
#include <limits>
#include <thread>

#include "collection/collection_diagnostics.hpp"
#include "collection/collection_failure_codes.hpp"
#include "market_read/request_clock.hpp"
#include "nivra-base/ids.hpp"
#include "nivra-base/worker.hpp"

namespace nivra::app {

namespace {

using base::Error;
using Clock = base::MonotonicClock;
using std::chrono::nanoseconds;

constexpr std::string_view kRunThreadName = "nivra-collection";
constexpr auto kInitialSyncFresh = std::chrono::seconds(kCollectionDaySeconds);
constexpr auto kRefreshWaitSlice = std::chrono::milliseconds(50);
constexpr auto kRefreshWaitMost = std::chrono::seconds(30);
constexpr auto kLeaseGrace = std::chrono::seconds(60);
constexpr auto kFollowUpDeadline = std::chrono::seconds(10);

Error code_only(std::string_view code) { return Error{std::string(code), ""}; }
std::unexpected<Error> fail(std::string_view code) { return std::unexpected(code_only(code)); }

std::uint64_t generation_of(const ConnectionState& connection) { return connection.work_lock->ticket_counter.load(); }

bool spawn_thread(CollectionHooks& hooks, std::function<void()> body) {
  return collection_thread_spawn(hooks, kRunThreadName, std::move(body));
}

enum class WaitResult { done, changed, poisoned, timed_out };

// Waits under the collection lock in slices of at most the run slice, measuring
// `total` from `since` on the injected monotonic clock; ends early when the
// connection's generation moves off `generation` or `ready` holds.
template <class Ready>
WaitResult wait_run(CollectionState& state, const ConnectionState& connection, std::uint64_t generation,
                    Clock::time_point since, nanoseconds total, Ready&& ready) {
  auto shared = state.shared.lock_any();
  for (;;) {
    if (shared.poisoned()) return WaitResult::poisoned;
    if (generation_of(connection) != generation) return WaitResult::changed;
    if (ready(*shared)) return WaitResult::done;
    const nanoseconds elapsed = state.hooks.mono->now() - since;
    if (elapsed >= total) return WaitResult::timed_out;
    shared.wait_once(std::min<nanoseconds>(state.hooks.run_slice, total - elapsed));
  }
}

// The start goes on after at most 30 seconds of a refresh worker's reading,
// asking other lease users to wait meanwhile.
void wait_for_refresh_reading(CollectionState& state, ConnectionState& connection) {
  auto shared = state.shared.lock_any();
  if (shared.poisoned() || !shared->refresh.reading) return;
  connection.work_lock->waiters.fetch_add(1);
  const auto since = state.hooks.mono->now();
  while (!shared.poisoned() && shared->refresh.reading) {
    const nanoseconds elapsed = state.hooks.mono->now() - since;
    if (elapsed >= kRefreshWaitMost) break;
    shared.wait_once(std::min<nanoseconds>(kRefreshWaitSlice, kRefreshWaitMost - elapsed));
  }
  connection.work_lock->waiters.fetch_sub(1);
}

bool initial_sync_fresh(const ConnectionStatus& status, Clock::time_point now) {
  const auto& proof = status.initial_sync_proof;
  return proof && status.bound_identity && proof->identity == *status.bound_identity && now >= proof->taken_at &&
         now - proof->taken_at < kInitialSyncFresh;
}

CollectionStatus run_status(const CollectionRun& run) {
  CollectionStatus status = collection_status_idle(run.workspace, run.history_held);
  status.id = run.id;
  status.generation = run.generation;
  status.history_follow_up = run.follow_up;
  return status;
}

std::string_view failure_phase(std::string_view code) {
  if (code == kCollectionCancelled) return kPhaseCancelled;
  if (code == kCollectionRateLimited) return kPhaseWaitingRate;
  if (code == kCollectionReplayConflict || code == kCollectionPageNeedsCheck) return kPhaseNeedsCheck;
  return kPhaseFailed;
}

DiagnosticFacts diagnostic_facts(const CollectionRun& run) {
  DiagnosticFacts facts;
  facts.stage_label = run.stage;
  if (!run.failure_point.stage.empty()) {
    FailurePointFacts point;
    point.stage = run.failure_point.stage;
    point.status_class = run.failure_point.failure_class;
    if (run.failure_point.http_status >= 100 && run.failure_point.http_status <= 599)
      point.http_status = run.failure_point.http_status;
    facts.failure_point = std::move(point);
  }
  facts.auto_retry_count = run.plan.auto_retry_count;
  collection_relogin_facts(run.relogin, facts);
  return facts;
}

// The failure file of a failed step (a cancel leaves the previous file alone).
void diagnostic_after_failure(const ConnectionState& connection, CollectionRun& run, std::string_view code,
                              const std::optional<WaitGrant>& grant) {
  std::optional<CollectionFailureRecord> engine_record;
  if (run.engine) engine_record = run.engine->take_diagnostic_record();
  const FailureRecordAssembler assemble = [&run](std::string_view point, std::string_view failed) {
    return run.engine ? run.engine->assemble_diagnostic_record(point, failed) : std::nullopt;
  };
  std::optional<WakePlan> wake;
  if (grant) wake = WakePlan{WakePlan::Action::kAutoWait, static_cast<std::uint64_t>(grant->wait_seconds),
                             grant->auto_retry_count};
  (void)collection_diagnostic_write(connection.market_store_path, code, std::move(engine_record), assemble,
                                    diagnostic_facts(run), wake);
}

void mark_idle_expired(CollectionState& state, const CollectionRun& run) {
  auto shared = state.shared.lock_any();
  if (shared.poisoned() || !shared->status) return;
  CollectionStatus& s = *shared->status;
  if (s.generation != run.generation || s.id != run.id) return;
  s.phase = std::string(kPhaseFailed);
  s.can_resume = false;
  s.idle_expires_at.reset();
  s.error_code = std::string(kCollectionIdleExpired);
}

// Releases the lease at a wait so other connection work can use the browser;
// the run takes the same generation back before its next step.
void lease_park(CollectionRun& run) {
  if (run.lease_parked) return;
  if (!run.lease.park()) run.lease.release();
  run.lease_parked = true;
}

void follow_up_start(const std::shared_ptr<ConnectionState>& connection, const std::string& workspace,
                     const CheckedBinding& binding) {
  CollectionState& state = collection_state(*connection);
  const auto deadline = state.hooks.mono->now() + kFollowUpDeadline;
  for (;;) {
    auto started = collection_run_prepare(connection, workspace, binding, false, true);
    if (started) return;
    if (started.error().code != "WORK_BUSY") return;
    if (state.hooks.mono->now() >= deadline) {
      auto shared = state.shared.lock_any();
      if (!shared.poisoned() && shared->history_hold && !shared->follow_up_run)
        shared->pending_start = CollectionPendingStart{workspace, binding};
      return;
    }
    if (state.hooks.busy_pause) {
      state.hooks.busy_pause();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
}

void run_end(const std::shared_ptr<ConnectionState>& connection, std::unique_ptr<CollectionRun> run) {
  CollectionState& state = collection_state(*connection);
  const std::uint64_t generation = run->generation;
  bool completed = false;
  std::optional<std::string> final_code;
  {
    auto shared = state.shared.lock_any();
    if (!shared.poisoned() && shared->running == generation) {
      CollectionShared& s = *shared;
      s.running.reset();
      if (s.status && s.status->workspace == run->workspace && s.status->generation == generation &&
          s.status->id == run->id) {
        CollectionStatus& st = *s.status;
        completed = run->last_outcome && run->last_outcome->ok() && run->last_outcome->kind == 2 &&
                    st.phase == kPhaseComplete && !st.error_code;
        if (run->engine) collection_progress_apply(st, run->engine->progress(), st.phase);
        st.can_resume = false;
        st.idle_expires_at.reset();
        if (st.phase == kPhaseCancelling) {
          st.phase = std::string(kPhaseCancelled);
          st.error_code = std::string(kCollectionCancelled);
        }
        final_code = st.error_code;
      }
      if (!completed && run->started_history_held) s.history_hold = false;
      if (s.follow_up_run == generation) s.follow_up_run.reset();
      if (s.refresh_request == generation) s.refresh_request.reset();
    }
  }
  state.shared.notify_all();

  const std::string workspace = run->workspace;
  const CheckedBinding binding = run->binding;
  const bool follow_up_due = completed && !final_code && run->started_history_held;
  run.reset();  // gives the lease back
  {
    auto status = connection->status.lock_any();
    if (!status.poisoned() && generation_of(*connection) == generation)
      status->busy = connection->work_lock->locked.load();
  }
  if (state.hooks.run_ended) state.hooks.run_ended(generation, final_code);
  if (final_code == kCollectionKreamBrowserClosed && state.hooks.relogin_spawn) state.hooks.relogin_spawn(workspace);
  if (completed && !final_code && state.hooks.refresh_start) state.hooks.refresh_start(binding);
  if (follow_up_due) follow_up_start(connection, workspace, binding);
}

}  // namespace

bool collection_thread_spawn(CollectionHooks& hooks, std::string_view name, std::function<void()> body) {
  if (hooks.spawn) return hooks.spawn(std::string(name), std::move(body));
  auto worker = base::Worker::start(std::string(name), std::string(kCollectionInternal),
                                    [body = std::move(body)](std::stop_token) { body(); });
  if (!worker) return false;
  worker->detach();
  return true;
}

DiagnosticFacts collection_run_diagnostic_facts(const CollectionRun& run) { return diagnostic_facts(run); }

void collection_run_diagnostic_write(const ConnectionState& connection, CollectionRun& run, std::string_view code,
                                     const std::optional<WaitGrant>& grant) {
  diagnostic_after_failure(connection, run, code, grant);
}

base::Result<CollectionPrepared> collection_run_prepare(const std::shared_ptr<ConnectionState>& connection,
                                                        std::string_view workspace, const CheckedBinding& binding,
                                                        bool restart, bool follow_up) {
  if (!collection_workspace_known(workspace)) return fail("SCOPE_MISMATCH");
  if (binding.state != connection || !connection_binding_check_workspace(binding, workspace))
    return fail("AUTH_REQUIRED");
  CollectionState& state = collection_state(*connection);
  {
    auto shared = state.shared.lock(code_only(kCollectionInternal));
    if (!shared) return std::unexpected(shared.error());
    if ((*shared)->running) return fail("WORK_BUSY");
  }
  wait_for_refresh_reading(state, *connection);

  WorkLockGuard lease;
  bool hold_history = false;
  bool follow = follow_up;
  std::optional<std::string> account;
  {
    auto status = connection->status.lock(code_only(kCollectionInternal));
    if (!status) return std::unexpected(status.error());
    ConnectionStatus& conn = **status;
    if (conn.workspace != workspace) return fail("SCOPE_MISMATCH");
    if (!conn.member_verified || !conn.chrome_running || !conn.account_verified)
      return fail(kCollectionConnectionRequired);
    if (connection->shutdown_started.load()) return fail(kCollectionCancelled);
    if (connection->active_lease_id.load() != 0) return fail("WORK_BUSY");
    lease = connection_work_lock_acquire(connection->work_lock, nanoseconds(0));
    if (!lease.acquired()) return fail("WORK_BUSY");
    // The run holds the lock as its long holder: foreground work that wants it waits
    // (and is counted as waiting, which makes the engine's window give way) instead
    // of being refused while the run reads.
    (void)lease.reserve();
    conn.busy = true;
    if (conn.bound_identity) account = conn.bound_identity->account_hash;
    if (!restart && !follow_up) {
      if (!initial_sync_fresh(conn, state.hooks.mono->now())) {
        hold_history = true;
        follow = false;
      } else {
        follow = collection_history_hold_get(state);
      }
    }
  }
  const std::uint64_t generation = lease.ticket();
  auto release_busy = [&] {
    lease.release();
    auto status = connection->status.lock_any();
    if (!status.poisoned()) status->busy = connection->work_lock->locked.load();
  };

  auto id = base::uuid_v4_text();
  if (!id) {
    release_busy();
    return fail(kCollectionInternal);
  }
  CollectionStatus first = collection_status_idle(workspace, false);
  first.id = *id;
  first.generation = generation;
  first.phase = std::string(kPhaseVerifying);
  first.history_follow_up = follow;
  CollectionClaim claim{generation, hold_history, follow ? std::optional(generation) : std::nullopt, first};
  auto held = collection_run_claim(*connection, binding, std::move(claim));
  if (!held) {
    release_busy();
    return std::unexpected(code_only(held.error().code));
  }
  first.history_hold = *held;

  auto run = std::make_unique<CollectionRun>();
  run->workspace = std::string(workspace);
  run->id = *id;
  run->generation = generation;
  run->binding = binding;
  run->lease = std::move(lease);
  run->history_held = hold_history;
  run->started_history_held = hold_history;
  run->follow_up = follow;
  run->plan.active_only = hold_history;
  run->plan.account_digest = account;
  if (state.hooks.engine) run->engine = state.hooks.engine->begin_run(hold_history);

  auto shared_run = std::make_shared<std::unique_ptr<CollectionRun>>(std::move(run));
  const bool started = spawn_thread(state.hooks, [connection, shared_run] {
    collection_run_control(connection, std::move(*shared_run));
  });
  if (!started) {
    {
      auto shared = state.shared.lock_any();
      if (!shared.poisoned() && shared->running == generation) {
        shared->running.reset();
        if (hold_history) shared->history_hold = false;
        shared->follow_up_run.reset();
        if (shared->status) {
          shared->status->phase = std::string(kPhaseFailed);
          shared->status->error_code = std::string(kCollectionInternal);
        }
      }
    }
    shared_run->reset();  // gives the lease back
    {
      auto status = connection->status.lock_any();
      if (!status.poisoned()) status->busy = connection->work_lock->locked.load();
    }
    if (state.hooks.run_ended) state.hooks.run_ended(generation, std::string(kCollectionInternal));
    return fail(kCollectionInternal);
  }
  return CollectionPrepared{std::move(first)};
}

base::Result<CollectionStatus> collection_run_start(const std::shared_ptr<ConnectionState>& connection,
                                                    std::string_view workspace, const CheckedBinding& binding) {
  auto prepared = collection_run_prepare(connection, workspace, binding, false, false);
  if (!prepared) return std::unexpected(prepared.error());
  return std::move(prepared->first);
}

base::Result<std::int64_t> collection_boundary_check(CollectionStepContext& context) {
  if (context.pending_code) return fail(*std::exchange(context.pending_code, std::nullopt));
  if (generation_of(context.connection) != context.generation) return fail(kCollectionCancelled);
  CollectionState& state = collection_state(context.connection);
  if (state.hooks.step && state.hooks.step->boundary_rate)
    if (auto ok = state.hooks.step->boundary_rate(context); !ok) return std::unexpected(ok.error());
  return collection_unix_now(*state.hooks.wall);
}

CollectionStepOutcome collection_step(ConnectionState& connection, CollectionRun& run) {
  CollectionState& state = collection_state(connection);
  run.stage = "account_check";
  run.failure_point = CollectionFailurePoint{};
  const auto started = state.hooks.mono->now();

  // The session lock is held for the whole step: no other user of the member
  // or browser session runs meanwhile.
  auto sessions = connection.browser.lock_any();
  if (sessions.poisoned()) return CollectionStepOutcome::failure(kCollectionInternal);
  const bool backed = connection.holder_backed_for_tests.has_value();
  if (!backed && (!sessions->member || !sessions->driver))
    return CollectionStepOutcome::failure(kCollectionConnectionRequired);

  // Reads of other features pace as inside a collection only while this scope lives.
  CollectionStepScope step_scope;
  std::shared_ptr<CollectionStepHooks> hooks = state.hooks.step;
  CollectionStepContext context{connection, *sessions, run.binding, run.workspace, run.generation,
                                run.history_held, run.follow_up, run.refresh_run, started, run.stage,
                                run.failure_point};
  context.run = &run;
  context.publish_phase = [&connection, &run](std::string_view phase) {
    CollectionStatus status = run_status(run);
    if (run.engine) collection_progress_apply(status, run.engine->progress(), phase);
    (void)collection_call_guarded(connection, run.binding, run.generation, std::move(status));
  };

  auto stages = [&]() -> CollectionStepOutcome {
    auto stage = [&](const CollectionStepHooks::Stage CollectionStepHooks::*member) -> std::optional<std::string> {
      if (!hooks || !((*hooks).*member)) return std::nullopt;
      auto ok = ((*hooks).*member)(context);
      if (ok) return std::nullopt;
      return ok.error().code;
    };
    if (auto code = stage(&CollectionStepHooks::store_and_rate)) return CollectionStepOutcome::failure(*code);
    if (!collection_unix_now(*state.hooks.wall)) return CollectionStepOutcome::failure(kCollectionClockInvalid);
    if (generation_of(connection) != run.generation) return CollectionStepOutcome::failure(kCollectionCancelled);
    if (auto code = stage(&CollectionStepHooks::member_check)) return CollectionStepOutcome::failure(*code);
    if (auto code = stage(&CollectionStepHooks::page_and_open)) return CollectionStepOutcome::failure(*code);
    if (!run.engine) return CollectionStepOutcome::failure(kCollectionInternal);

    run.stage = "window";
    CollectionStepOutcome engine = run.engine->run_window(context);
    if (!engine.ok()) return engine;
    run.stage = "final_check";
    if (auto code = stage(&CollectionStepHooks::final_check)) return CollectionStepOutcome::failure(*code);
    run.stage = "boundary";
    auto at = collection_boundary_check(context);
    if (!at) return CollectionStepOutcome::failure(at.error().code);
    if (*at <= 0 || (run.last_check_at && *run.last_check_at > *at))
      return CollectionStepOutcome::failure(kCollectionClockInvalid);
    run.last_check_at = *at;
    if (!run.first_check_at) run.first_check_at = *at;
    if (auto code = stage(&CollectionStepHooks::after_success)) return CollectionStepOutcome::failure(*code);
    return engine;
  };
  // Nothing thrown by the engine or a stage gets past the step.
  CollectionStepOutcome outcome = CollectionStepOutcome::failure(kCollectionInternal);
  try {
    outcome = stages();
  } catch (...) {
    outcome = CollectionStepOutcome::failure(kCollectionInternal);
  }

  // Closing: sessions the step found lost are dropped, and a soft retry of a
  // spent budget counts as a pause.
  if (context.member_session_lost) sessions->member.reset();
  if (context.browser_session_lost) sessions->driver.reset();
  if (!outcome.ok()) {
    if (context.soft_retry_requested) {
      run.soft_retries += 1;
      if (*outcome.code == kCollectionBudgetPaused) outcome = CollectionStepOutcome::success(0);
    }
  } else {
    run.soft_retries = context.soft_retry_requested ? run.soft_retries + 1 : 0;
  }
  return outcome;
}

void collection_run_control(const std::shared_ptr<ConnectionState>& connection, std::unique_ptr<CollectionRun> run) {
  CollectionState& state = collection_state(*connection);
  const CollectionHooks& hooks = state.hooks;
  const std::uint64_t generation = run->generation;
  for (;;) {
    if (run->lease_parked) {
      if (!connection_work_lock_resume(run->lease, hooks.lease_quiet, kLeaseGrace, std::chrono::steady_clock::now())) {
        if (generation_of(*connection) == generation) mark_idle_expired(state, *run);
        break;
      }
      run->lease_parked = false;
    }

    const CollectionStepOutcome outcome = collection_step(*connection, *run);
    run->last_outcome = outcome;
    if (run->engine && run->engine->take_success_mark()) run->plan.auto_retry_count = 0;
    const auto step_end = hooks.mono->now();

    CollectionStatus status = run_status(*run);
    collection_progress_apply(status, run->engine ? run->engine->progress() : CollectionProgress{}, kPhaseNeedsCheck);
    std::optional<WaitGrant> grant;
    bool hold_cleared = false;
    if (!outcome.ok()) {
      const std::string& code = *outcome.code;
      status.phase = std::string(failure_phase(code));
      status.error_code = code;
      run->plan.failure_class = run->failure_point.failure_class;
      if (run->engine) run->plan.replay = run->engine->replay();
      grant = collection_wait_plan(run->plan, code, hooks.step ? hooks.step->rate_snapshot : RateSnapshotRead{},
                                   *hooks.wall);
      if (grant) {
        status.phase = std::string(kPhaseWaitingRate);
        auto now = collection_unix_now(*hooks.wall);
        const std::int64_t ahead = grant->wait_seconds == 0 ? 1 : grant->wait_seconds;
        if (now && *now <= std::numeric_limits<std::int64_t>::max() - ahead) status.idle_expires_at = *now + ahead;
      }
      diagnostic_after_failure(*connection, *run, code, grant);
    } else if (outcome.kind == 0) {
      status.phase = std::string(kPhasePausedBudget);
      status.can_resume = true;
      status.idle_expires_at = collection_idle_deadline(*hooks.wall);
      status.error_code = std::string(kCollectionBudgetPaused);
      run->plan.auto_retry_count = 0;
      run->rate_record = false;
    } else if (outcome.kind == 2) {
      status.phase = std::string(kPhaseComplete);
      status.cursor_closed = status.initial_sync_ready = status.active_ready = true;
      status.applied = status.published = true;
      status.coverage_mode = std::string(kCoverageVerified);
      if (!run->history_held) hold_cleared = collection_history_hold_set(state, false);
      if (run->engine)
        (void)collection_diagnostic_list_only_write(connection->market_store_path, run->engine->list_only_decision(),
                                                    diagnostic_facts(*run).liveness);
    } else {
      status.cursor_closed = true;
      status.error_code = std::string(kCollectionTotalBasisUnproven);
    }
    const bool can_resume = status.can_resume;

    if (!collection_call_guarded(*connection, run->binding, generation, std::move(status))) {
      if (hold_cleared) collection_history_hold_set(state, true);
      break;
    }

    if (grant) {
      lease_park(*run);
      const WaitResult waited = wait_run(state, *connection, generation, step_end,
                                         std::chrono::seconds(grant->wait_seconds),
                                         [](const CollectionShared&) { return false; });
      if (waited != WaitResult::timed_out) break;
      run->rate_record = grant->rate_record;
      continue;
    }
    if (!can_resume) break;

    lease_park(*run);
    const WaitResult waited =
        // Measured from the end of the step, as the shown idleExpiresAt is.
        wait_run(state, *connection, generation, step_end, std::chrono::seconds(kCollectionIdleSeconds),
                 [](const CollectionShared& s) { return s.request_pending; });
    if (waited == WaitResult::done) {
      auto shared = state.shared.lock_any();
      if (!shared.poisoned()) shared->request_pending = false;
      continue;
    }
    if (waited == WaitResult::timed_out) mark_idle_expired(state, *run);
    break;
  }
  run_end(connection, std::move(run));
}

}  // namespace nivra::app
