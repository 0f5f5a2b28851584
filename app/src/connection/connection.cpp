#include "connection/connection.hpp"

#include <array>
#include <thread>

#include <nlohmann/json.hpp>

#include "shell/app_control.hpp"
#include "connection/connection_binding.hpp"
#include "nivra-base/ids.hpp"

namespace nivra::app {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::int64_t kMaxSafe = 9007199254740991;  // 2^53 - 1

constexpr std::array<std::string_view, 10> kPhases = {
    phase::kDisconnected,    phase::kMemberAuthenticating, phase::kMemberReady, phase::kBrowserReady,
    phase::kBrowserStarting, phase::kKreamAuthenticating,  phase::kLoginRequired, phase::kVerifying,
    phase::kIdentityVerified, phase::kCancelling};

constexpr std::array<std::string_view, 5> kIdentityLoss = {"CHROME_IDENTITY_CHANGED", "MEMBER_IDENTITY_CHANGED",
                                                           "MEMBER_SESSION_REVOKED", "CHROME_AUTH_REJECTED",
                                                           "MEMBER_AUTH_REJECTED"};

constexpr std::array<std::string_view, 23> kKeepsAccount = {
    "MEMBER_TRANSPORT",
    "MEMBER_RATE_LIMITED",
    "MEMBER_SERVER_UNAVAILABLE",
    "COLLECTION_NETWORK",
    "COLLECTION_INTERNAL",
    "COLLECTION_CANCELLED",
    "COLLECTION_PAGE_LIMIT",
    "COLLECTION_NEEDS_CHECK",
    "COLLECTION_IDLE_EXPIRED",
    "COLLECTION_LEDGER_LIMIT",
    "COLLECTION_RATE_LIMITED",
    "COLLECTION_INVALID_PAGE",
    "COLLECTION_BUDGET_PAUSED",
    "COLLECTION_CLOCK_INVALID",
    "COLLECTION_LEDGER_CONFLICT",
    "COLLECTION_KREAM_PAGE_LOST",
    "COLLECTION_REPLAY_CONFLICT",
    "COLLECTION_PAGE_NEEDS_CHECK",
    "COLLECTION_LEDGER_UNCERTAIN",
    "COLLECTION_STORAGE_UNCERTAIN",
    "COLLECTION_TRAVERSAL_UNPROVEN",
    "COLLECTION_CHECKPOINT_CONFLICT",
    "COLLECTION_TOTAL_BASIS_UNPROVEN",
};

constexpr std::array<std::string_view, 14> kStageNames = {
    "member-login",   "browser-prepare",       "login-page",         "email-field",        "password-field",
    "submit-button",  "submit-once",           "naver-open",         "identity-check",     "identity-unauthorized",
    "identity-forbidden", "browser-background", "user-authentication", "completed"};

bool hex64(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool same_runs_scope(const ConnectionProof& proof) {
  for (const MarketRunRecord& run : proof.runs) {
    const MarketScope& s = run.scope;
    if (s.member_hash != proof.identity.member_hash || s.owner_hash != proof.identity.owner_hash ||
        s.account_hash != proof.identity.account_hash || s.driver_hash != proof.identity.driver_hash ||
        s.credential_hash != proof.run_credential_hash)
      return false;
  }
  return true;
}

std::uint64_t wall_ms() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

nlohmann::ordered_json status_value(const ConnectionStatus& s) {
  nlohmann::ordered_json j;
  j["workspace"] = s.workspace;
  j["generation"] = s.generation;
  j["authorityGeneration"] = s.authority_generation;
  j["phase"] = s.phase;
  j["memberVerified"] = s.member_verified;
  j["chromeRunning"] = s.chrome_running;
  j["accountVerified"] = s.account_verified;
  j["initialSyncReady"] = s.initial_sync_ready;
  j["busy"] = s.busy;
  j["checkedAt"] = s.checked_at ? nlohmann::ordered_json(*s.checked_at) : nlohmann::ordered_json(nullptr);
  j["errorCode"] = s.error_code ? nlohmann::ordered_json(*s.error_code) : nlohmann::ordered_json(nullptr);
  if (s.auto_retry_at) j["autoRetryAt"] = *s.auto_retry_at;
  return j;
}

void clear_proofs(ConnectionStatus& s) {
  s.initial_sync_proof.reset();
  s.sales_list_proof.reset();
}

std::string_view holder_phase(bool member) { return member ? phase::kMemberReady : phase::kDisconnected; }

}  // namespace

nivra::base::Error connection_code(std::string_view code) { return nivra::base::Error{std::string(code), {}}; }

bool connection_phase_known(std::string_view p) {
  for (auto k : kPhases)
    if (k == p) return true;
  return false;
}

ConnectionStatus connection_status_fresh(std::string_view workspace, std::uint64_t generation) {
  ConnectionStatus s;
  s.workspace = std::string(workspace);
  s.generation = generation;
  return s;
}

std::string connection_status_json(const ConnectionStatus& status) { return status_value(status).dump(); }

std::string_view connection_stage_name(ConnectionStage stage) {
  return kStageNames[static_cast<std::size_t>(stage)];
}

std::shared_ptr<ConnectionState> connection_state_new(const std::filesystem::path& connection_dir,
                                                      const std::filesystem::path& market_store_path,
                                                      bool selfcheck_no_browser) {
  auto state = std::make_shared<ConnectionState>();
  state->connection_dir = connection_dir;
  state->market_store_path = market_store_path;
  state->rate_waits_dir = market_store_path.has_parent_path()
                              ? market_store_path.parent_path() / kRateWaitFolderName
                              : connection_dir / kRateWaitFolderName;
  state->rate_waits = std::make_shared<RateWaits>(state->rate_waits_dir);
  state->selfcheck_no_browser = selfcheck_no_browser;
  *state->status.lock_any() = connection_status_fresh("lab-main", 0);
  return state;
}

void connection_state_set_data_dir(ConnectionState& state, const std::filesystem::path& dir) {
  auto d = state.data_dir.lock_any();
  if (!d.poisoned()) *d = dir;
}

std::optional<std::filesystem::path> connection_data_dir(ConnectionState& state) {
  auto d = state.data_dir.lock_any();
  if (d.poisoned()) return std::nullopt;
  return *d;
}

bool connection_ticket_current(const ConnectionState& state, std::uint64_t ticket) {
  return state.work_lock->ticket_counter.load() == ticket;
}

bool connection_error_is_identity_loss(std::string_view code) {
  for (auto k : kIdentityLoss)
    if (k == code) return true;
  return false;
}

bool connection_error_drops_account(const std::optional<std::string>& code) {
  if (!code) return false;
  for (auto k : kKeepsAccount)
    if (k == *code) return false;
  return true;
}

bool connection_proof_current(const ConnectionStatus& s, const ConnectionProof& proof, bool work_locked,
                              bool shutdown, Clock::time_point now, std::chrono::nanoseconds max_age) {
  if (work_locked || shutdown) return false;
  if (s.phase != phase::kIdentityVerified) return false;
  if (s.error_code || !s.member_verified || !s.chrome_running || !s.account_verified || !s.checked_at) return false;
  if (proof.workspace != s.workspace || proof.authority_generation != s.authority_generation) return false;
  if (!s.bound_identity || !(*s.bound_identity == proof.identity)) return false;
  if (!same_runs_scope(proof)) return false;
  if (proof.generation == 0) return false;
  if (!hex64(proof.digest)) return false;
  if (proof.taken_at > now || now - proof.taken_at >= max_age) return false;
  return true;
}

nivra::base::Result<ConnectionStatus> connection_state_snapshot(ConnectionState& state) {
  auto s = state.status.lock_any();
  if (s.poisoned()) return connection_fail("CONNECTION_INTERNAL");
  return *s;
}

nivra::base::Result<ConnectionStatus> connection_state_view(ConnectionState& state, std::string_view workspace) {
  connection_state_refresh(state);
  std::optional<std::int64_t> retry_at;
  {
    auto control = state.collection_control.lock_any();
    if (!control.poisoned() && control->relogin_enabled && control->relogin_workspace == workspace)
      retry_at = control->relogin_retry_at;
  }
  auto stored = state.status.lock_any();
  if (stored.poisoned()) return connection_fail("CONNECTION_INTERNAL");
  if (stored->workspace != workspace) {
    ConnectionStatus other = connection_status_fresh(workspace, stored->generation);
    other.authority_generation = stored->authority_generation;
    return other;
  }
  ConnectionStatus v = *stored;
  v.credential_rotations.clear();
  v.busy = state.work_lock->locked.load() || v.phase == phase::kCancelling;
  v.initial_sync_ready =
      v.initial_sync_proof && connection_proof_current(v, *v.initial_sync_proof, v.busy, state.shutdown_started.load(),
                                                       Clock::now(), v.initial_sync_proof->max_age);
  if (!connection_phase_known(v.phase)) v.phase = std::string(holder_phase(v.member_verified));
  const bool checked_valid = v.checked_at && *v.checked_at >= 1 && *v.checked_at <= kMaxSafe;
  if (!(v.phase == phase::kIdentityVerified && v.chrome_running && v.member_verified && checked_valid)) {
    v.account_verified = false;
    v.checked_at.reset();
    if (v.phase == phase::kIdentityVerified) v.phase = std::string(holder_phase(v.member_verified));
  }
  if (!(v.account_verified && v.phase == phase::kIdentityVerified && v.member_verified && v.chrome_running &&
        checked_valid && !v.busy && !v.error_code))
    v.initial_sync_ready = false;
  if (v.phase == phase::kBrowserReady && !(v.member_verified && v.chrome_running))
    v.phase = std::string(holder_phase(v.member_verified));
  v.auto_retry_at = (!v.account_verified && v.member_verified) ? retry_at : std::nullopt;
  return v;
}

std::optional<ConnectionSnapshotParts> connection_status_publish(
    ConnectionState& state, const std::function<std::optional<std::string>(std::string_view)>& collection_status) {
  std::string workspace;
  std::uint64_t authority = 0;
  {
    auto s = state.status.try_lock();
    if (!s || s->poisoned()) return std::nullopt;
    workspace = (*s)->workspace;
    authority = (*s)->authority_generation;
  }
  std::optional<std::string> collection = collection_status ? collection_status(workspace) : std::nullopt;
  if (!collection) return std::nullopt;
  auto s = state.status.try_lock();
  if (!s || s->poisoned() || (*s)->workspace != workspace || (*s)->authority_generation != authority)
    return std::nullopt;
  auto ring = state.events.try_lock();
  if (!ring || ring->poisoned()) return std::nullopt;
  ConnectionStatus copy = **s;
  copy.busy = state.work_lock->locked.load() || copy.phase == phase::kCancelling;
  copy.initial_sync_ready =
      copy.initial_sync_proof && connection_proof_current(copy, *copy.initial_sync_proof, copy.busy,
                                                          state.shutdown_started.load(), Clock::now(),
                                                          copy.initial_sync_proof->max_age);
  std::vector<ConnectionEvent> events((*ring)->events.begin(), (*ring)->events.end());
  return ConnectionSnapshotParts{connection_status_json(copy), std::move(*collection), connection_events_json(events)};
}

bool connection_state_locked_peek(ConnectionState& state) {
  auto s = state.status.lock_any();
  if (s.poisoned() || !s->sales_list_proof) return false;
  return connection_proof_current(*s, *s->sales_list_proof, false, state.shutdown_started.load(), Clock::now(),
                                  std::chrono::seconds(86400));
}

// --- updates ---

void connection_bindings_stop(ConnectionState& state) {
  auto flags = state.binding_stop_flags.lock_any();
  if (flags.poisoned()) return;
  for (auto& weak : *flags)
    if (auto flag = weak.lock()) flag->store(true);
  flags->clear();
}

bool connection_state_commit(ConnectionState& state, std::uint64_t ticket, ConnectionStatus result,
                             bool clear_relogin) {
  auto s = state.status.lock_any();
  if (s.poisoned() || !connection_ticket_current(state, ticket)) return false;
  if (clear_relogin) state.relogin_required.store(false);
  result.generation = s->generation + 1;
  result.authority_generation = s->authority_generation + 1;
  connection_bindings_stop(state);
  result.initial_sync_ready = false;
  clear_proofs(result);
  *s = std::move(result);
  return true;
}

namespace {

// Invalidation with the status lock held.
void invalidate_locked(ConnectionState& state, ConnectionStatus& s, std::string_view workspace,
                       std::uint64_t authority_generation, std::string_view code) {
  if (s.workspace != workspace || s.authority_generation != authority_generation) return;
  if (connection_error_is_identity_loss(code)) state.relogin_required.store(true);
  s.member_verified = s.account_verified = s.initial_sync_ready = false;
  s.checked_at.reset();
  clear_proofs(s);
  s.error_code = std::string(code);
  s.phase = std::string(phase::kDisconnected);
  s.authority_generation += 1;
  connection_bindings_stop(state);
  state.work_lock->ticket_counter.fetch_add(1);
  auto pending = state.pending_failure.lock_any();
  if (!pending.poisoned() && *pending && (*pending)->workspace == workspace &&
      (*pending)->authority_generation == authority_generation)
    pending->reset();
}

}  // namespace

void connection_state_invalidate(ConnectionState& state, std::string_view workspace,
                                 std::uint64_t authority_generation, std::string_view code) {
  auto s = state.status.lock_any();
  if (s.poisoned()) return;
  invalidate_locked(state, *s, workspace, authority_generation, code);
}

bool connection_holder_member_present(const BrowserHolder& holder) {
  return holder.member && holder.member->member_hash.has_value();
}

bool connection_holder_chrome_running(BrowserHolder& holder) {
  return holder.driver && chrome_driver_alive(*holder.driver);
}

std::optional<BoundIdentity> connection_state_account_identity(const BrowserHolder& holder) {
  if (!connection_holder_member_present(holder) || !holder.driver) return std::nullopt;
  auto account = chrome_session_identity(*holder.driver);
  if (!account) return std::nullopt;
  return BoundIdentity{*holder.member->member_hash, holder.member->member_name_hash, account->account_hash,
                       account->driver_hash, account->credential_hash};
}

void connection_state_refresh(ConnectionState& state) {
  if (state.auto_writes_in_flight.load() != 0) return;
  auto holder = state.browser.try_lock();
  if (!holder || holder->poisoned()) return;
  std::optional<PendingFailure> pending;
  {
    auto slot = state.pending_failure.lock_any();
    if (!slot.poisoned()) pending = std::exchange(*slot, std::nullopt);
  }
  if (pending) connection_state_invalidate(state, pending->workspace, pending->authority_generation, pending->code);
  const bool backed_for_tests = state.holder_backed_for_tests.has_value();
  const bool member = backed_for_tests || connection_holder_member_present(**holder);
  const bool chrome = backed_for_tests || connection_holder_chrome_running(**holder);
  const std::optional<BoundIdentity> identity =
      backed_for_tests ? state.holder_backed_for_tests : connection_state_account_identity(**holder);
  auto s = state.status.lock_any();
  if (s.poisoned()) return;
  const bool backed = member && chrome && identity.has_value() == s->bound_identity.has_value() &&
                      (!identity || *identity == *s->bound_identity);
  if (!s->account_verified || backed) return;
  connection_bindings_stop(state);
  state.work_lock->ticket_counter.fetch_add(1);
  s->generation += 1;
  s->authority_generation += 1;
  s->bound_identity.reset();
  s->member_verified = member;
  s->chrome_running = chrome;
  s->account_verified = s->initial_sync_ready = false;
  clear_proofs(*s);
  s->checked_at.reset();
  s->phase = std::string(holder_phase(member));
  s->error_code = "CONNECTION_CHROME_REQUIRED";
}

bool connection_state_update_identity(ConnectionState& state, const CheckResult& r) {
  auto s = state.status.lock_any();
  if (s.poisoned() || !connection_ticket_current(state, r.ticket)) return false;
  if (r.binding) {
    const CheckedBinding& b = *r.binding;
    if (b.state.get() != &state || !b.stop_flag || b.stop_flag->load() || b.workspace != s->workspace ||
        b.authority_generation != s->authority_generation || !s->member_verified || !s->chrome_running ||
        !s->account_verified || state.shutdown_started.load())
      return false;
  }
  s->generation += 1;
  bool keep = false;
  bool keep_authority = false;
  std::optional<std::int64_t> checked_at;
  if (r.mode == 1) {
    keep = r.member_present && r.chrome_running && r.identity.has_value();
    checked_at = r.checked_at;
    keep_authority = keep && s->bound_identity && *s->bound_identity == *r.identity;
  } else if (r.code && connection_error_drops_account(r.code)) {
    keep = false;
  } else if (r.code) {
    keep = r.chrome_running && r.member_present && s->account_verified && s->checked_at && r.identity &&
           s->bound_identity && *r.identity == *s->bound_identity;
    checked_at = s->checked_at;
    keep_authority = keep;
  }
  if (!keep_authority) {
    connection_bindings_stop(state);
    s->authority_generation += 1;
    clear_proofs(*s);
  }
  const bool spares_proofs = keep && r.keep_proofs && !connection_error_drops_account(r.code);
  if (r.code && !spares_proofs) clear_proofs(*s);
  s->bound_identity = keep ? r.identity : std::nullopt;
  s->member_verified = r.member_present;
  s->chrome_running = r.chrome_running;
  s->account_verified = keep;
  s->checked_at = keep ? checked_at : std::nullopt;
  s->busy = false;
  s->phase = keep ? std::string(phase::kIdentityVerified) : std::string(holder_phase(r.member_present));
  s->error_code = (!r.code || spares_proofs) ? std::nullopt : r.code;
  s->initial_sync_ready =
      s->initial_sync_proof &&
      connection_proof_current(*s, *s->initial_sync_proof, state.work_lock->locked.load(),
                               state.shutdown_started.load(), Clock::now(), s->initial_sync_proof->max_age);
  return true;
}

void connection_check_apply(ConnectionState& state, std::uint64_t ticket, int mode, std::int64_t checked_at,
                            const std::optional<std::string>& code) {
  if (!connection_ticket_current(state, ticket)) return;
  CheckResult r;
  r.ticket = ticket;
  r.mode = mode;
  r.checked_at = checked_at;
  r.code = code;
  {
    auto holder = state.browser.lock_any();
    if (!holder.poisoned()) {
      r.member_present = connection_holder_member_present(*holder);
      r.chrome_running = connection_holder_chrome_running(*holder);
      r.identity = connection_state_account_identity(*holder);
    }
  }
  connection_state_update_identity(state, r);
}

nivra::base::Status connection_initial_sync_clear(ConnectionState& state, std::string_view workspace) {
  auto s = state.status.lock_any();
  if (s.poisoned()) return connection_fail("CONNECTION_INTERNAL");
  if (!nivra::base::workspace_known(workspace) || s->workspace != workspace) return connection_fail("SCOPE_MISMATCH");
  if (s->initial_sync_proof) {
    s->initial_sync_proof.reset();
    s->generation += 1;
  } else if (s->initial_sync_ready) {
    s->generation += 1;
  }
  s->initial_sync_ready = false;
  return {};
}

// --- operations ---

nivra::base::Result<WorkLockGuard> connection_operation_begin(ConnectionState& state, std::string_view workspace,
                                                              std::string_view start_phase, bool login) {
  if (!nivra::base::workspace_known(workspace)) return connection_fail("SCOPE_MISMATCH");
  auto s = state.status.lock_any();
  if (s.poisoned()) return connection_fail("CONNECTION_INTERNAL");
  if (state.shutdown_started.load()) return connection_fail("CONNECTION_CANCELLED");
  if (!login && s->workspace != workspace) return connection_fail("SCOPE_MISMATCH");
  WorkLockGuard guard = connection_work_lock_acquire(state.work_lock, std::chrono::nanoseconds(0));
  if (guard.outcome() == WorkLockOutcome::busy) return connection_fail("WORK_BUSY");
  connection_bindings_stop(state);
  const std::uint64_t authority = s->authority_generation;
  if (login) {
    rate_waits_reset(*state.rate_waits);
    *s = connection_status_fresh(workspace, s->generation + 1);
  } else {
    s->generation += 1;
  }
  s->phase = std::string(start_phase);
  s->authority_generation = authority + 1;
  s->bound_identity.reset();
  clear_proofs(*s);
  s->checked_at.reset();
  s->error_code.reset();
  s->account_verified = s->initial_sync_ready = false;
  s->busy = true;
  return guard;
}

nivra::base::Result<CancelResult> connection_cancel(ConnectionState& state,
                                                    std::optional<std::string_view> workspace) {
  auto s = state.status.lock_any();
  if (s.poisoned()) return connection_fail("CONNECTION_INTERNAL");
  if (workspace) {
    if (state.shutdown_started.load()) return connection_fail("CONNECTION_CANCELLED");
    if (*workspace != s->workspace) return connection_fail("SCOPE_MISMATCH");
  }
  rate_waits_reset(*state.rate_waits);
  connection_bindings_stop(state);
  {
    auto control = state.collection_control.lock_any();
    if (!control.poisoned()) {
      control->stop_requested = true;
      control->relogin_cancel();
      control->relogin_workspace.clear();
      control->relogin_member.clear();
    }
  }
  const std::uint64_t ticket = state.work_lock->ticket_counter.fetch_add(1) + 1;
  ConnectionStatus next = connection_status_fresh(s->workspace, s->generation + 1);
  next.authority_generation = s->authority_generation + 1;
  next.phase = std::string(phase::kCancelling);
  next.busy = true;
  *s = next;
  return CancelResult{std::move(next), ticket};
}

bool connection_disconnect_step(ConnectionState& state, std::uint64_t ticket) {
  {
    auto holder = state.browser.lock_any();
    if (holder.poisoned() || !connection_ticket_current(state, ticket)) return false;
    std::unique_ptr<ChromeSession> driver = std::move(holder->driver);
    driver.reset();  // closes the browser
    holder->member.reset();
  }
  auto snapshot = connection_state_snapshot(state);
  if (!snapshot) return false;
  return connection_state_commit(state, ticket, connection_status_fresh(snapshot->workspace, 0), false);
}

void connection_disconnect_spawn(const std::shared_ptr<ConnectionState>& state, std::uint64_t ticket) {
  std::thread([state, ticket] { connection_disconnect_step(*state, ticket); }).detach();
}

void connection_fail_disconnect(const std::shared_ptr<ConnectionState>& state) {
  // During shutdown the shutdown's own disconnect closes the browser; a cancel here
  // would outdate its ticket and turn a clean exit into exit code 1.
  if (state->shutdown_started.load()) return;
  auto cancelled = connection_cancel(*state, std::nullopt);
  if (cancelled) connection_disconnect_spawn(state, cancelled->ticket);
}

void connection_shutdown(const std::shared_ptr<ConnectionState>& state, const std::shared_ptr<AppControl>& app) {
  if (state->shutdown_started.exchange(true)) return;
  auto cancelled = connection_cancel(*state, std::nullopt);
  if (!cancelled) {
    if (app) app->exit(1);
    return;
  }
  std::thread([state, app, ticket = cancelled->ticket] {
    const bool committed = connection_disconnect_step(*state, ticket);
    if (app) app->exit(committed ? 0 : 1);
  }).detach();
}

// --- events ---

void connection_event_record(ConnectionState& state, std::uint64_t ticket, ConnectionStage stage,
                             std::optional<std::string> code) {
  if (!connection_ticket_current(state, ticket)) return;
  auto ring = state.events.lock_any();
  if (ring.poisoned() || !connection_ticket_current(state, ticket)) return;
  if (ring->sequence != UINT64_MAX) ring->sequence += 1;
  ring->events.push_back(ConnectionEvent{ring->sequence, wall_ms(), stage, std::move(code)});
  while (ring->events.size() > kConnectionEventsKept) ring->events.pop_front();
}

void connection_events_clear(ConnectionState& state) {
  auto ring = state.events.lock_any();
  if (!ring.poisoned()) ring->events.clear();
}

namespace {
nlohmann::ordered_json event_value(const ConnectionEvent& e) {
  nlohmann::ordered_json j;
  j["sequence"] = e.sequence;
  j["timeMs"] = e.time_ms;
  j["stage"] = std::string(connection_stage_name(e.stage));
  j["code"] = e.code ? nlohmann::ordered_json(*e.code) : nlohmann::ordered_json(nullptr);
  return j;
}
}  // namespace

void ConnectionEventRecorder::record(ConnectionStage stage) {
  stage_ = stage;
  if (stage == ConnectionStage::submit_once) submitted_.store(true);
  connection_event_record(state_, ticket_, stage);
}

void ConnectionEventRecorder::fail(std::string_view code) {
  connection_event_record(state_, ticket_, stage_, std::string(code));
}

std::string connection_event_json(const ConnectionEvent& event) { return event_value(event).dump(); }

std::string connection_events_json(const std::vector<ConnectionEvent>& events) {
  auto arr = nlohmann::ordered_json::array();
  for (const auto& e : events) arr.push_back(event_value(e));
  return arr.dump();
}

}  // namespace nivra::app
