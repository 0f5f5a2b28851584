#include "browser/chrome_session.hpp"

#include <system_error>

#include "browser/chrome_failure.hpp"

namespace nivra::app {
namespace {

constexpr auto kDeleteTimeout = std::chrono::seconds(3);
constexpr auto kStopGrace = std::chrono::seconds(2);
constexpr auto kReapLimit = std::chrono::seconds(2);

}  // namespace

ChromeSession::ChromeSession(ChromeSessionParts parts) : parts_(std::move(parts)) {
  if (!parts_.session_id.empty()) session_id_ = parts_.session_id;
}

ChromeSession::~ChromeSession() { chrome_session_close(*this); }

pid_t ChromeSession::driver_group() const { return parts_.driver ? parts_.driver->group() : 0; }

std::optional<std::string> ChromeSession::session_id() const {
  std::lock_guard lock(mutex_);
  return session_id_;
}

std::optional<std::uint64_t> ChromeSession::bound_user_id() const {
  std::lock_guard lock(mutex_);
  return bound_user_id_;
}

void ChromeSession::forget_identity() {
  std::lock_guard lock(mutex_);
  identity_.reset();
}

void ChromeSession::set_bound_user_id(std::optional<std::uint64_t> user_id) {
  std::lock_guard lock(mutex_);
  bound_user_id_ = user_id;
}

bool ChromeSession::login_submitted() const {
  std::lock_guard lock(mutex_);
  return login_submitted_;
}

void ChromeSession::set_login_submitted() {
  std::lock_guard lock(mutex_);
  login_submitted_ = true;
}

void ChromeSession::clear_login_submitted() {
  std::lock_guard lock(mutex_);
  login_submitted_ = false;
}

std::optional<std::chrono::steady_clock::time_point> ChromeSession::marker_deadline() const {
  std::lock_guard lock(mutex_);
  return marker_deadline_;
}

void ChromeSession::set_marker_deadline(std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::lock_guard lock(mutex_);
  marker_deadline_ = deadline;
}

void ChromeSession::adopt_session_id(std::string id) {
  std::lock_guard lock(mutex_);
  if (!closed_.load()) session_id_ = std::move(id);
}

platform::ExitState ChromeSession::driver_exit_state() const {
  std::lock_guard lock(mutex_);
  return exit_state_;
}

void ChromeSession::pace_raise() {
  auto value = pace_.load();
  while (value < kSessionPaceMost && !pace_.compare_exchange_weak(value, value + 1)) {
  }
}

CookieObservation ChromeSession::cookie_observation() const {
  auto observation = observation_.lock_any();
  if (observation.poisoned() || !*observation) return {};
  return **observation;
}

void ChromeSession::set_cookie_observation(const CookieObservation& observation) {
  auto stored = observation_.lock_any();
  if (!stored.poisoned()) *stored = observation;
}

std::optional<RefreshState> ChromeSession::refresh_state() const {
  auto state = refresh_state_.lock_any();
  if (state.poisoned()) return std::nullopt;
  return *state;
}

void ChromeSession::set_refresh_state(RefreshState state) {
  auto stored = refresh_state_.lock_any();
  if (!stored.poisoned()) *stored = state;
}

void ChromeSession::driver_retry_take() {
  driver_retry_used_.store(true);
  auto count = restart_count_.load();
  while (count < UINT32_MAX && !restart_count_.compare_exchange_weak(count, count + 1)) {
  }
}

void chrome_session_close(ChromeSession& session) {
  std::call_once(session.close_once_, [&] {
    std::optional<std::string> id;
    {
      std::lock_guard lock(session.mutex_);
      session.closed_.store(true);
      if (session.parts_.driver && !session.parts_.driver->leader_running())
        session.exit_state_ = session.parts_.driver->exit_state();
      session.identity_.reset();
      session.bound_user_id_.reset();
      id = std::move(session.session_id_);
      session.session_id_.reset();
    }
    session.pace_.store(kSessionPaceStart);
    session.api_client_.lock_any()->reset();
    // A fresh client: the session's own may be busy with a request of another thread.
    if (id && session.parts_.driver && session.parts_.driver->leader_running() && !session.parts_.driver_base_url.empty()) {
      base::HttpClientOptions options;
      options.open_socket = session.parts_.driver_socket;
      if (auto client = base::HttpClient::create(std::move(options))) {
        base::HttpRequest request;
        request.method = "DELETE";
        request.url = session.parts_.driver_base_url + "/session/" + *id;
        request.timeout = kDeleteTimeout;
        request.connection_close = true;
        if (auto reply = client->send(request)) {
          base::BodyReadPolicy policy;
          policy.cap = 65536;
          policy.budget = kDeleteTimeout;
          (void)base::read_body_capped(*reply, policy);
        }
      }
    }
    if (session.parts_.driver) {
      session.parts_.driver->stop(kStopGrace, kReapLimit);
      std::lock_guard lock(session.mutex_);
      if (session.exit_state_ == platform::ExitState::kNotRecorded)
        session.exit_state_ = session.parts_.driver->exit_state();
    }
    session.parts_.relay.reset();
    std::error_code ec;
    if (!session.parts_.launch_record.empty()) std::filesystem::remove(session.parts_.launch_record, ec);
    if (!session.parts_.driver_output.empty()) std::filesystem::remove(session.parts_.driver_output, ec);
  });
}

bool chrome_driver_alive(ChromeSession& session) {
  std::lock_guard lock(session.mutex_);
  bool alive = !session.closed_.load() && session.session_id_ && session.identity_ && session.parts_.driver &&
               session.parts_.driver->leader_running();
  if (!alive) session.identity_.reset();
  return alive;
}

DriverRunState chrome_driver_exit_state(ChromeSession& session) {
  std::lock_guard lock(session.mutex_);
  if (!session.parts_.driver) return DriverRunState::kUnknown;
  if (!session.closed_.load()) return session.parts_.driver->leader_running() ? DriverRunState::kRunning : DriverRunState::kEnded;
  return session.exit_state_ == platform::ExitState::kNotRecorded ? DriverRunState::kUnknown : DriverRunState::kEnded;
}

std::optional<KreamAccountIdentity> chrome_session_identity(const ChromeSession& session) {
  std::lock_guard lock(session.mutex_);
  return session.identity_;
}

base::Status chrome_session_bind_identity(ChromeSession& session, const KreamAccountIdentity& identity) {
  std::lock_guard lock(session.mutex_);
  if (session.closed_.load() || !session.session_id_ || !session.parts_.driver ||
      !session.parts_.driver->leader_running())
    return chrome_fail(ChromeFailureKind::kSessionRevoked, "the browser session has ended");
  if (!session.bound_user_id_ || session.identity_)
    return chrome_fail(ChromeFailureKind::kIdentityChanged, "the session is bound already or has no user");
  session.identity_ = identity;
  return {};
}

base::Result<std::string> webdriver_session_path(const ChromeSession& session, std::string_view suffix) {
  if (session.closed()) return chrome_fail(ChromeFailureKind::kSessionRevoked, "the browser session is closed");
  auto id = session.session_id();
  if (!id) return chrome_fail(ChromeFailureKind::kSessionRevoked, "the browser session has no id");
  return "/session/" + *id + std::string(suffix);
}

base::HttpRequest webdriver_script_request(const ChromeSession& session, std::string_view session_path,
                                           std::string body, std::chrono::milliseconds timeout) {
  base::HttpRequest request;
  request.method = "POST";
  request.url = session.driver_base_url() + std::string(session_path);
  request.timeout = timeout;
  request.body = std::move(body);
  request.headers.push_back({"Content-Type", "application/json; charset=utf-8"});
  return request;
}

}  // namespace nivra::app
