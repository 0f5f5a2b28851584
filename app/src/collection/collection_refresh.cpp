#include "collection/collection_refresh.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "collection/collection_failure_codes.hpp"
#include "collection/collection_state_probes.hpp"
#include "nivra-base/ids.hpp"
#include "nivra-market/market_errors.hpp"
#include "nivra-market/repository.hpp"

namespace nivra::app {

namespace {

using std::chrono::nanoseconds;
using Clock = base::MonotonicClock;

constexpr std::int64_t kFullReadSecs = 86'400;
constexpr auto kPassPause = std::chrono::seconds(5);

std::uint64_t generation_of(const ConnectionState& connection) { return connection.work_lock->ticket_counter.load(); }

// The binding still names the connection as it was started for: same workspace and
// authority, member, browser and account verified, no shutdown. A work lease held by
// someone else does not count against it.
bool binding_holds(ConnectionState& connection, const CheckedBinding& binding) {
  auto status = connection.status.lock_any();
  return !status.poisoned() && connection_binding_valid(binding, *status);
}

std::optional<std::int64_t> unix_now(const CollectionHooks& hooks) {
  auto now = collection_unix_now(*hooks.wall);
  return now ? std::optional(*now) : std::nullopt;
}

std::optional<std::int64_t> plus(std::optional<std::int64_t> at, std::int64_t secs) {
  if (!at || *at > std::numeric_limits<std::int64_t>::max() - secs) return std::nullopt;
  return *at + secs;
}

// Waits until the worker's next wake has passed: true then, false when the worker must
// retire (poisoned lock, another worker current, the binding gone).
bool wait_due(ConnectionState& connection, CollectionState& state, const RefreshWorkerRecord& record) {
  for (;;) {
    {
      auto s = state.shared.lock_any();
      if (s.poisoned() || s->refresh.current != record.worker) return false;
      const Clock::time_point now = state.hooks.mono->now();
      if (s->refresh_due && now >= *s->refresh_due) break;
      nanoseconds slice = state.hooks.refresh_slice;
      if (s->refresh_due) slice = std::min<nanoseconds>(slice, *s->refresh_due - now);
      s.wait_once(slice);
    }
    if (!binding_holds(connection, record.binding)) return false;
  }
  return binding_holds(connection, record.binding);
}

// How one cycle ends: wait `delay` seconds (with a refresh error code or none), retire,
// or stop with a code.
struct CycleEnd {
  enum class Kind { kWait, kRetire, kStop } kind = Kind::kWait;
  std::int64_t delay = kRefreshIntervalSecs;
  std::optional<std::string> code;
  static CycleEnd wait(std::int64_t delay, std::optional<std::string> code = std::nullopt) {
    return {Kind::kWait, delay, std::move(code)};
  }
  static CycleEnd retire() { return {Kind::kRetire, 0, std::nullopt}; }
  static CycleEnd stop(std::string code) { return {Kind::kStop, 0, std::move(code)}; }
};

bool worker_current(CollectionState& state, std::uint64_t worker) { return !collection_state_moved(state, worker); }

// A follow-up run that could not start earlier; a run started answers the wait.
std::optional<CycleEnd> pending_start_cycle(const std::shared_ptr<ConnectionState>& connection,
                                            CollectionState& state) {
  std::optional<CollectionPendingStart> pending;
  {
    auto s = state.shared.lock_any();
    if (s.poisoned()) return CycleEnd::retire();
    if (!s->history_hold) s->pending_start.reset();
    if (s->running) return std::nullopt;
    pending = s->pending_start;
  }
  if (!pending) return std::nullopt;
  if (!binding_holds(*connection, pending->binding)) {
    collection_follow_up_discard(state);
    return std::nullopt;
  }
  auto started = collection_run_prepare(connection, pending->workspace, pending->binding, false, true);
  if (started) return CycleEnd::wait(kRefreshIntervalSecs);
  if (started.error().code != "WORK_BUSY") collection_follow_up_discard(state);
  return std::nullopt;
}

// The daily full re-read, when due.
std::optional<CycleEnd> full_read_cycle(const std::shared_ptr<ConnectionState>& connection, CollectionState& state,
                                        const RefreshWorkerRecord& record) {
  {
    auto s = state.shared.lock_any();
    if (s.poisoned()) return CycleEnd::retire();
    if (!s->full_read_due || state.hooks.mono->now() < *s->full_read_due) return std::nullopt;
  }
  auto started = collection_run_prepare(connection, record.workspace, record.binding, true, false);
  if (started) {
    {
      auto s = state.shared.lock_any();
      if (!s.poisoned() && s->refresh.current == record.worker)
        s->full_read_due = state.hooks.mono->now() + std::chrono::seconds(kFullReadSecs);
    }
    state.shared.notify_all();
    return CycleEnd::wait(kRefreshIntervalSecs);
  }
  const std::string& code = started.error().code;
  if (code == "WORK_BUSY") return CycleEnd::wait(kRefreshBusySecs);
  if (collection_code_refresh_retryable(code)) return CycleEnd::wait(kRefreshFailureSecs, code);
  return CycleEnd::stop(code);
}

// The pass of one cycle, from taking the browser to the outcome.
CycleEnd pass_cycle(const std::shared_ptr<ConnectionState>& connection, CollectionState& state,
                    const RefreshWorkerRecord& record) {
  const std::uint64_t worker = record.worker;
  bool history_hold = false;
  {
    auto s = state.shared.lock_any();
    if (s.poisoned() || s->refresh.current != worker) return CycleEnd::retire();
    s->refresh.reading = true;
    history_hold = s->history_hold;
  }
  state.shared.notify_all();
  if (!binding_holds(*connection, record.binding)) {
    collection_refresh_finished(*connection, worker);
    return CycleEnd::retire();
  }
  WorkLockGuard lease;
  if (connection->active_lease_id.load() == 0 && !collection_foreign_run_active(state))
    lease = connection_work_lock_acquire(connection->work_lock, nanoseconds(0));
  if (!lease.acquired()) {
    collection_refresh_finished(*connection, worker);
    return CycleEnd::wait(kRefreshBusySecs);
  }

  auto run = std::make_unique<CollectionRun>();
  run->workspace = record.workspace;
  run->id = base::uuid_v4_text().value_or("");
  run->generation = lease.ticket();
  run->binding = record.binding;
  run->lease = std::move(lease);
  run->history_held = history_hold;
  run->refresh_run = true;
  if (state.hooks.engine) run->engine = state.hooks.engine->begin_refresh_run(history_hold);
  {
    auto s = state.shared.lock_any();
    if (!s.poisoned() && s->refresh.current == worker && s->refresh_record) {
      s->refresh_record->refreshing = true;
      s->refresh_record->next_check_at.reset();
    }
  }
  state.shared.notify_all();

  const std::uint64_t pass_generation = run->generation;
  const std::optional<std::string> code = collection_refresh_pass(*connection, *run, worker);
  if (run->engine) collection_refresh_runs_discard(*connection, run->engine->market_runs());
  const std::optional<BoundIdentity> identity = connection_session_identity_if_member(*connection);
  const bool changed = run->engine && run->engine->changed_data();

  CycleEnd end;
  if (code == kRefreshYielded) {
    end = worker_current(state, worker) ? CycleEnd::wait(kRefreshBusySecs) : CycleEnd::retire();
  } else if (code) {
    std::optional<WaitGrant> grant;
    std::int64_t delay = kRefreshFailureSecs;
    if (*code == kCollectionNetwork || *code == kCollectionRateLimited) {
      grant = collection_wait_plan(
          run->plan, *code, state.hooks.step ? state.hooks.step->rate_snapshot : RateSnapshotRead{}, *state.hooks.wall);
      if (grant) delay = grant->wait_seconds;
    }
    collection_run_diagnostic_write(*connection, *run, *code, grant);
    if (!worker_current(state, worker)) {
      end = CycleEnd::retire();
    } else if (*code == kCollectionCancelled && identity) {
      end = CycleEnd::wait(kRefreshBusySecs);
    } else if (!collection_code_refresh_retryable(*code) || !identity) {
      run.reset();  // gives the lease back before the connection hears of the result
      if (collection_refresh_publish(*connection, record, pass_generation, code))
        end = CycleEnd::stop(*code);
      else if (*code == kCollectionKreamBrowserClosed && worker_current(state, worker))
        end = CycleEnd::stop(*code);
      else
        end = CycleEnd::retire();
    } else {
      end = CycleEnd::wait(delay, *code);
    }
  } else {
    if (run->engine)
      (void)collection_diagnostic_list_only_write(connection->market_store_path, run->engine->list_only_decision(),
                                                  collection_run_diagnostic_facts(*run).liveness);
    run.reset();
    if (!collection_refresh_publish(*connection, record, pass_generation, std::nullopt)) {
      end = CycleEnd::retire();
    } else {
      const auto now = unix_now(state.hooks);
      collection_refresh_record_checked(state, worker,
                                        CollectionRefreshCheck{now, changed, plus(now, kRefreshIntervalSecs)});
      end = CycleEnd::wait(kRefreshIntervalSecs);
    }
  }
  run.reset();
  collection_refresh_finished(*connection, worker);
  return end;
}

// Plans the next wake; false when the worker must retire instead.
bool schedule(CollectionState& state, std::uint64_t worker, const CycleEnd& end) {
  const std::int64_t delay = std::max<std::int64_t>(end.delay, 1);
  {
    auto s = state.shared.lock_any();
    if (s.poisoned() || s->refresh.current != worker) return false;
    s->refresh_due = state.hooks.mono->now() + std::chrono::seconds(delay);
    if (s->refresh_record) {
      CollectionRefreshRecord& r = *s->refresh_record;
      r.refreshing = false;
      r.next_check_at = plus(unix_now(state.hooks), delay);
      if (end.code) r.refresh_error_code = end.code;
    }
  }
  state.shared.notify_all();
  return true;
}

}  // namespace

void collection_refresh_runs_discard(const ConnectionState& connection,
                                     const std::vector<market::MarketRunRecord>& runs) {
  if (runs.empty() || connection.market_store_path.empty()) return;
  auto store = market::market_store_open(connection.market_store_path.string());
  if (!store) return;
  auto tx = market::market_store_begin(store->db);
  if (!tx) return;
  for (const auto& run : runs) {
    auto key = market::market_scope_key(run.scope);
    if (!key) return;
    auto phase = store->statement("SELECT phase FROM market_runs WHERE scope_key=? AND run_id=?");
    if (!phase || !(*phase)->bind({*key, run.run_id})) return;
    auto row = (*phase)->step();
    if (!row) return;
    if (!*row) continue;
    auto text = (*phase)->text(0);
    if (!text) return;
    if (*text != "collecting") continue;
    if (!market::market_run_delete(*store, *key, run.run_id)) return;
  }
  (void)market::market_store_commit(*tx);
}

bool collection_code_refresh_retryable(std::string_view code) {
  static constexpr std::array<std::string_view, 18> kRetryable = {
      "COLLECTION_NETWORK",           "COLLECTION_INTERNAL",           "COLLECTION_CANCELLED",
      "COLLECTION_PAGE_LIMIT",        "COLLECTION_NEEDS_CHECK",        "COLLECTION_RATE_LIMITED",
      "COLLECTION_INVALID_PAGE",      "COLLECTION_LEDGER_LIMIT",       "COLLECTION_IDLE_EXPIRED",
      "COLLECTION_CLOCK_INVALID",     "COLLECTION_REPLAY_CONFLICT",    "COLLECTION_LEDGER_CONFLICT",
      "COLLECTION_KREAM_PAGE_LOST",   "COLLECTION_PAGE_NEEDS_CHECK",   "COLLECTION_LEDGER_UNCERTAIN",
      "COLLECTION_STORAGE_UNCERTAIN", "COLLECTION_TRAVERSAL_UNPROVEN", "COLLECTION_CHECKPOINT_CONFLICT"};
  return std::find(kRetryable.begin(), kRetryable.end(), code) != kRetryable.end();
}

void collection_refresh_start(const std::shared_ptr<ConnectionState>& connection, const CheckedBinding& binding) {
  CollectionState& state = collection_state(*connection);
  if (!binding_holds(*connection, binding)) return;
  const auto now = unix_now(state.hooks);
  if (!now) return;
  RefreshWorkerRecord record{binding.workspace, binding, 0};
  {
    auto s = state.shared.lock_any();
    if (s.poisoned() || s->running || !s->status) return;
    const CollectionStatus& status = *s->status;
    if (!status.id || !collection_status_is_complete(status, binding.workspace, *status.id, status.generation)) return;
    CollectionRefreshRecord fresh;
    fresh.workspace = binding.workspace;
    fresh.last_checked_at = now;
    fresh.next_check_at = plus(now, kRefreshIntervalSecs);
    fresh.data_changed_at = now;
    s->refresh_record = std::move(fresh);
    const Clock::time_point mono = state.hooks.mono->now();
    s->refresh_due = mono + std::chrono::seconds(kRefreshIntervalSecs);
    s->full_read_due = mono + std::chrono::seconds(kFullReadSecs);
    CollectionRefreshWorker& w = s->refresh;
    // A live worker of this binding is only woken; otherwise a new worker number.
    if (!(w.alive && w.current == w.sequence && w.binding_generation == binding.authority_generation)) {
      w.reading = false;
      w.sequence += 1;
      w.current = w.sequence;
      w.binding_generation = binding.authority_generation;
      w.alive = true;
      record.worker = w.current;
    }
  }
  state.shared.notify_all();
  if (record.worker == 0) return;  // the live worker of this binding was woken
  const bool started = collection_thread_spawn(state.hooks, kRefreshThreadName,
                                               [connection, record] { collection_refresh(connection, record); });
  if (started) return;
  {
    auto s = state.shared.lock_any();
    if (!s.poisoned() && s->refresh.current == record.worker) {
      s->refresh.alive = false;
      s->refresh.binding_generation.reset();
      s->refresh_record.reset();
    }
  }
  state.shared.notify_all();
}

void collection_refresh(const std::shared_ptr<ConnectionState>& connection, RefreshWorkerRecord record) {
  CollectionState& state = collection_state(*connection);
  const std::uint64_t worker = record.worker;
  CycleEnd end = CycleEnd::retire();
  for (;;) {
    if (!wait_due(*connection, state, record)) {
      end = CycleEnd::retire();
      break;
    }
    std::optional<CycleEnd> cycle = pending_start_cycle(connection, state);
    if (!cycle) cycle = full_read_cycle(connection, state, record);
    if (!cycle) cycle = pass_cycle(connection, state, record);
    end = *cycle;
    if (end.kind != CycleEnd::Kind::kWait) break;
    if (!schedule(state, worker, end)) {
      end = CycleEnd::retire();
      break;
    }
  }

  bool relogin = false;
  if (end.kind == CycleEnd::Kind::kStop) {
    {
      auto s = state.shared.lock_any();
      if (!s.poisoned() && s->refresh.current == worker) {
        if (s->refresh_record) {
          s->refresh_record->refreshing = false;
          s->refresh_record->next_check_at.reset();
          s->refresh_record->refresh_error_code = end.code;
        }
        s->refresh_due.reset();
      }
    }
    state.shared.notify_all();
    relogin = end.code == kCollectionKreamBrowserClosed;
  }
  {
    auto s = state.shared.lock_any();
    if (!s.poisoned() && s->refresh.current == worker) {
      s->refresh.alive = false;
      s->refresh.reading = false;
      s->refresh.binding_generation.reset();
      if (end.kind == CycleEnd::Kind::kRetire) {
        s->refresh_record.reset();
        s->refresh_due.reset();
        s->full_read_due.reset();
      }
    }
  }
  state.shared.notify_all();
  if (relogin && state.hooks.relogin_spawn) state.hooks.relogin_spawn(record.workspace);
}

std::optional<std::string> collection_refresh_pass(ConnectionState& connection, CollectionRun& run,
                                                   std::uint64_t worker) {
  CollectionState& state = collection_state(connection);
  for (;;) {
    const CollectionStepOutcome outcome = collection_step(connection, run);
    run.last_outcome = outcome;
    if (run.engine && run.engine->take_success_mark()) run.plan.auto_retry_count = 0;
    if (outcome.code) return outcome.code;
    if (outcome.kind == 1 || outcome.kind == 2) return std::string(kCollectionNeedsCheck);
    if (outcome.kind > 2) return std::nullopt;

    // The pause between steps gives way at once to other work on the browser, a newer
    // worker or a moved connection.
    const auto since = state.hooks.mono->now();
    for (;;) {
      if (connection.work_lock->waiters.load() > 0 || generation_of(connection) != run.generation)
        return std::string(kRefreshYielded);
      auto s = state.shared.lock_any();
      if (s.poisoned() || s->refresh.current != worker) return std::string(kRefreshYielded);
      const nanoseconds elapsed = state.hooks.mono->now() - since;
      if (elapsed >= kPassPause) break;
      s.wait_once(std::min<nanoseconds>(state.hooks.refresh_pause_slice, kPassPause - elapsed));
    }
    if (!binding_holds(connection, run.binding)) return std::string(kCollectionConnectionRequired);
  }
}

bool collection_refresh_publish(ConnectionState& connection, const RefreshWorkerRecord& record,
                                std::uint64_t pass_generation, const std::optional<std::string>& code) {
  if (generation_of(connection) != pass_generation) return false;
  CheckResult result;
  result.ticket = pass_generation;
  result.binding = &record.binding;
  result.code = code;
  result.mode = code ? 0 : 1;
  result.checked_at = base::epoch_ms_saturating(*collection_state(connection).hooks.wall);
  {
    auto sessions = connection.browser.lock_any();
    if (sessions.poisoned()) return false;
    if (connection.holder_backed_for_tests) {
      result.member_present = result.chrome_running = true;
      result.identity = connection.holder_backed_for_tests;
    } else {
      result.member_present = connection_holder_member_present(*sessions);
      result.chrome_running = connection_holder_chrome_running(*sessions);
      result.identity = connection_state_account_identity(*sessions);
    }
  }
  // A failed pass leaves the connection's proofs alone unless its code drops the account.
  result.keep_proofs = code.has_value();
  return connection_state_update_identity(connection, result);
}

bool collection_refresh_stale(ConnectionState& connection, std::string_view workspace) {
  CollectionState& state = collection_state(connection);
  const auto now = unix_now(state.hooks);
  auto s = state.shared.lock_any();
  if (s.poisoned() || !now || !s->refresh_record || !s->refresh.alive) return false;
  const CollectionRefreshRecord& r = *s->refresh_record;
  if (r.workspace != workspace || !r.last_checked_at || r.refresh_error_code) return false;
  std::int64_t age = 0;
  if (__builtin_sub_overflow(*now, *r.last_checked_at, &age)) return false;
  return age > kRefreshStaleSecs;
}

bool collection_foreign_run_active(CollectionState& state) {
  auto s = state.shared.lock_any();
  if (s.poisoned()) return true;
  return s->running && (!s->refresh_request || *s->refresh_request != *s->running);
}

void collection_follow_up_discard(CollectionState& state) {
  {
    auto s = state.shared.lock_any();
    if (!s.poisoned()) s->pending_start.reset();
  }
  state.shared.notify_all();
}

std::optional<BoundIdentity> connection_session_identity_if_member(ConnectionState& connection) {
  auto sessions = connection.browser.lock_any();
  if (sessions.poisoned()) return std::nullopt;
  if (connection.holder_backed_for_tests) return connection.holder_backed_for_tests;
  if (!sessions->member || !sessions->member->member_hash) return std::nullopt;
  return connection_state_account_identity(*sessions);
}

}  // namespace nivra::app
