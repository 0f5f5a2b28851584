#include "connection/connection_relogin_retry.hpp"

#include <system_error>
#include <thread>

#include "connection/connection_guard.hpp"
#include "connection/connection_signin.hpp"
#include "connection/saved_account.hpp"
#include "nivra-base/text.hpp"
#include "nivra-base/worker.hpp"

namespace nivra::app {

namespace {

constexpr std::int64_t kFirstRetrySeconds = 60;
constexpr auto kPoll = std::chrono::milliseconds(500);
constexpr std::string_view kThreadName = "nivra-relogin-retry";

// What one attempt came to.
enum class Attempt {
  relogged,  // signed in again: the schedule ends
  passing,   // a passing failure: try again later
  busy,      // another operation ran: try again later
  stopped,   // anything else: the schedule ends
};

std::int64_t now_seconds(const ConnectionState& state) {
  return nivra::base::epoch_seconds_saturating(*state.relogin_retry.wall);
}

std::optional<std::string> member_of(const BrowserHolder& holder) {
  if (!holder.member || !holder.member->member_hash || holder.member->member_hash->empty()) return std::nullopt;
  return *holder.member->member_hash;
}

std::optional<std::string> saved_username(ConnectionState& state, std::string_view workspace,
                                          std::string_view member) {
  if (!state.sealer) return std::nullopt;
  return saved_account_read_scope(*state.sealer, state.connection_dir / std::string(kSavedAccountsFile), workspace,
                                  member);
}

// The schedule of `epoch` is still the pending one.
bool schedule_current(ConnectionState& state, std::uint64_t epoch) {
  auto control = state.collection_control.lock_any();
  return !control.poisoned() && control->relogin_enabled && control->relogin_epoch == epoch;
}

bool spawn_detached(std::function<void()> task) {
  try {
    std::thread([task = std::move(task)] {
      nivra::base::set_current_thread_name(kThreadName);
      task();
    }).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

// One marketplace sign-in from the saved account of `member`, run as the
// connection operation the user's own sign-in would be (not interactive).
Attempt relogin_attempt(const std::shared_ptr<ConnectionState>& state, const std::string& workspace,
                        const std::string& member, std::uint64_t epoch) {
  if (state->shutdown_started.load() || state->relogin_required.load()) return Attempt::stopped;
  {
    // Never wait behind a running operation: it holds the session holder.
    auto holder = state->browser.try_lock();
    if (!holder) return Attempt::busy;
    if (holder->poisoned() || member_of(**holder) != member) return Attempt::stopped;
  }
  if (!schedule_current(*state, epoch)) return Attempt::stopped;
  auto username = saved_username(*state, workspace, member);
  if (!username) return Attempt::stopped;
  const ConnectionReloginSignin signin = connection_relogin_signin(state, workspace, std::move(*username));
  if (signin.logged_in) return Attempt::relogged;
  if (!signin.submitted && connection_relogin_passing_code(signin.code)) return Attempt::passing;
  if (!signin.finished && signin.code == "WORK_BUSY") return Attempt::busy;
  return Attempt::stopped;
}

}  // namespace

std::int64_t connection_relogin_backoff_seconds(std::uint32_t count) {
  switch (count) {
    case 1: return 120;
    case 2: return 300;
    case 3: return 600;
    default: return 900;
  }
}

ConnectionReloginSignin connection_relogin_signin(const std::shared_ptr<ConnectionState>& state,
                                                  std::string_view workspace, std::string username) {
  ConnectionReloginSignin out;
  auto guard = connection_operation_begin(*state, workspace, phase::kKreamAuthenticating, false);
  if (!guard) {
    out.code = guard.error().code;
    return out;
  }
  ConnectionRequest request;
  request.kind = ConnectionKind::kream_login;
  request.use_saved = true;
  request.username = std::move(username);
  std::atomic<bool> submitted{false};
  auto flow = connection_signin_guarded(state, *guard, workspace, request, submitted, false);
  out.submitted = submitted.load();
  if (!flow) {
    out.code = flow.error().code;
    return out;
  }
  out.finished = true;
  out.code = flow->error_code;
  out.logged_in = flow->account_verified;
  return out;
}

bool connection_relogin_passing_code(const std::optional<std::string>& code) {
  if (!code) return false;
  for (std::string_view c : {"MEMBER_TRANSPORT", "MEMBER_RATE_LIMITED", "MEMBER_SERVER_UNAVAILABLE",
                             "CHROME_DOWNLOAD_FAILED", "CHROME_DRIVER_START", "CHROME_DRIVER_UNAVAILABLE"})
    if (*code == c) return true;
  return false;
}

void connection_relogin_retry_stop(ConnectionState& state, bool forget_account) {
  auto control = state.collection_control.lock_any();
  if (control.poisoned()) return;
  control->relogin_cancel();
  if (forget_account) {
    control->relogin_workspace.clear();
    control->relogin_member.clear();
  }
}

bool connection_relogin_retry_start(const std::shared_ptr<ConnectionState>& state, std::string_view workspace) {
  if (state->shutdown_started.load() || state->relogin_required.load()) return false;
  std::optional<std::string> member;
  {
    auto holder = state->browser.lock_any();
    if (!holder.poisoned()) member = member_of(*holder);
  }
  if (!member || !saved_username(*state, workspace, *member)) return false;
  const std::int64_t retry_at = now_seconds(*state) + kFirstRetrySeconds;
  std::uint64_t epoch = 0;
  {
    auto control = state->collection_control.lock_any();
    if (control.poisoned()) return false;
    const auto scheduled = control->relogin_schedule(workspace, *member, retry_at);
    if (!scheduled) return true;  // already pending
    epoch = *scheduled;
  }
  std::weak_ptr<ConnectionState> weak = state;
  std::function<void()> task = [weak, epoch] { connection_relogin_task(weak, epoch); };
  const bool started =
      state->relogin_retry.spawn ? state->relogin_retry.spawn(std::move(task)) : spawn_detached(std::move(task));
  if (started) return true;
  auto control = state->collection_control.lock_any();
  if (!control.poisoned() && control->relogin_epoch == epoch) control->relogin_cancel();
  return false;
}

void connection_relogin_task(const std::weak_ptr<ConnectionState>& weak, std::uint64_t epoch) {
  for (;;) {
    std::function<void()> pause;
    {
      auto state = weak.lock();
      if (!state) return;
      pause = state->relogin_retry.pause;
    }
    // The state is not held while the thread waits.
    if (pause)
      pause();
    else
      std::this_thread::sleep_for(kPoll);
    auto state = weak.lock();
    if (!state || state->shutdown_started.load()) return;
    std::string workspace, member;
    std::optional<std::int64_t> retry_at;
    {
      auto control = state->collection_control.lock_any();
      if (control.poisoned() || !control->relogin_enabled || control->relogin_epoch != epoch) return;
      workspace = control->relogin_workspace;
      member = control->relogin_member;
      retry_at = control->relogin_retry_at;
    }
    if (retry_at && now_seconds(*state) < *retry_at) continue;
    const Attempt attempt = relogin_attempt(state, workspace, member, epoch);
    auto control = state->collection_control.lock_any();
    if (control.poisoned()) return;
    if (attempt == Attempt::relogged || attempt == Attempt::stopped) {
      if (control->relogin_epoch == epoch) control->relogin_cancel();
      return;
    }
    if (control->relogin_epoch != epoch || !control->relogin_enabled) return;
    nivra::base::saturating_increment(control->relogin_retry_count);
    control->relogin_retry_at = now_seconds(*state) + connection_relogin_backoff_seconds(control->relogin_retry_count);
  }
}

}  // namespace nivra::app
