#pragma once
// The controlled browser's WebDriver session: the local chromedriver, the browser
// it started on a profile, and the facts the sign-in binds to it. chrome_launch
// makes one; chrome_session_close (also run when the session is dropped) ends it.
// A closed session answers every driver operation with CHROME_SESSION_REVOKED and
// sends nothing.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "nivra-base/error.hpp"
#include "nivra-base/guarded.hpp"
#include "nivra-base/http_client.hpp"
#include "platform/contained_process.hpp"
#include "platform/socks_relay.hpp"

namespace nivra::app {

// The session's client for marketplace API reads: the origin it was made for and
// the client (redirects not followed, 15 s per request). Shared, so a read takes
// it out of the slot and sends without holding the slot's lock.
struct ApiClientSlot {
  std::string origin;
  std::shared_ptr<const base::HttpClient> client;
};

inline constexpr std::uint64_t kSessionPaceStart = 3;
inline constexpr std::uint64_t kSessionPaceMost = 30;

// The marketplace account bound to a browser session: three digests (64 lowercase
// hex each) and the instant it was checked.
struct KreamAccountIdentity {
  std::string account_hash;
  std::string driver_hash;
  std::string credential_hash;
  std::int64_t checked_at_ms = 0;
  friend bool operator==(const KreamAccountIdentity&, const KreamAccountIdentity&) = default;
};

// What the last cookie read of a session saw of the marketplace's access-token,
// refresh-token and device-id cookies. A session starts with none.
struct CookieObservation {
  std::optional<std::int64_t> expiry;  // the access token's WebDriver "expiry", seconds
  std::uint64_t token_fingerprint = 0;  // first 8 bytes, big-endian, of SHA-256 of its raw value
  bool list_valid = false;              // the reply was an array of at most 512 cookies
  bool refresh_token_present = false;
  bool device_id_present = false;
  std::uint8_t token_state = 0;  // 0 no access token, 1 present and not blank, 2 blank
  friend bool operator==(const CookieObservation&, const CookieObservation&) = default;
};

// What a 401 on the identity proof said of the access token: near expiry,
// rejected with time left, or rejected with its life unknown.
enum class RefreshState : std::uint8_t { kNearExpiry = 0, kRejected = 1, kLifeUnknown = 2 };

// Whether the session's chromedriver still runs, as far as it can tell.
enum class DriverRunState : std::uint8_t { kRunning = 0, kEnded = 1, kUnknown = 2 };

// What a launch hands to the session it opened.
struct ChromeSessionParts {
  std::string driver_base_url;  // "http://127.0.0.1:<port>"
  std::optional<base::HttpClient> driver_client;  // none only while a launch fails
  // Makes the sockets of driver connections when the driver listens in a
  // private network; none: ordinary sockets.
  std::function<int()> driver_socket;
  std::string session_id;
  std::string driver_hash;
  std::filesystem::path profile_dir;
  std::optional<std::string> profile_name;  // none: a temporary profile
  std::unique_ptr<platform::ContainedGroup> driver;  // none for a driver the session does not own
  std::filesystem::path launch_record;               // removed on close; empty: none
  std::filesystem::path driver_output;               // removed on close; empty: none
  // The browser's way out of its private network; stopped after the driver.
  std::unique_ptr<platform::SocksRelay> relay;
};

class ChromeSession {
 public:
  explicit ChromeSession(ChromeSessionParts parts);
  ChromeSession(const ChromeSession&) = delete;
  ChromeSession& operator=(const ChromeSession&) = delete;
  // Closes the session (chrome_session_close).
  ~ChromeSession();

  const std::string& driver_base_url() const { return parts_.driver_base_url; }
  // The local client for driver requests (the session must have one).
  const base::HttpClient& driver_client() const { return *parts_.driver_client; }
  const std::string& driver_hash() const { return parts_.driver_hash; }
  const std::filesystem::path& profile_dir() const { return parts_.profile_dir; }
  const std::optional<std::string>& profile_name() const { return parts_.profile_name; }
  // The driver's process group, or 0 when the session owns no driver.
  pid_t driver_group() const;

  bool closed() const { return closed_.load(); }
  // The WebDriver session id; none after close.
  std::optional<std::string> session_id() const;

  // Sign-in facts (all empty or false at launch).
  std::optional<std::uint64_t> bound_user_id() const;
  void set_bound_user_id(std::optional<std::uint64_t> user_id);
  // Drops the bound account identity (a new check or login starts).
  void forget_identity();
  bool login_submitted() const;
  void set_login_submitted();
  // Clears the flag once the marketplace itself answered the submission with a
  // refusal: that outcome is known, so the user may submit again.
  void clear_login_submitted();
  std::optional<std::chrono::steady_clock::time_point> marker_deadline() const;
  void set_marker_deadline(std::optional<std::chrono::steady_clock::time_point> deadline);

  // Takes the id of the WebDriver session the launch opened on this driver;
  // ignored once the session is closed.
  void adopt_session_id(std::string id);

  // How the driver ended, once recorded.
  platform::ExitState driver_exit_state() const;

  // The spacing in seconds of a collection's paced reads: 3 at creation and again
  // after close, one more for each counted read failure, never above 30.
  std::uint64_t pace_value() const { return pace_.load(); }
  // Raises the pace value by one, at most to 30; safe from any thread.
  void pace_raise();
  // The marketplace API client, behind its own lock; emptied on close.
  base::Guarded<std::optional<ApiClientSlot>>& api_client_slot() { return api_client_; }

  // The last cookie read's observation, behind its own lock: a copy, or every
  // field zero when none was stored or the lock is poisoned.
  CookieObservation cookie_observation() const;
  // Replaces the observation; a poisoned lock stores nothing.
  void set_cookie_observation(const CookieObservation& observation);
  // What the last 401 on the identity proof said; none until one came.
  std::optional<RefreshState> refresh_state() const;
  void set_refresh_state(RefreshState state);

  // The one driver retry a session allows in its whole life: whether it was
  // used, and how many retries were made (saturating; the collection's
  // diagnostics read it). The retry takes the flag and adds to the count.
  bool driver_retry_used() const { return driver_retry_used_.load(); }
  std::uint32_t restart_count() const { return restart_count_.load(); }
  void driver_retry_take();

 private:
  friend void chrome_session_close(ChromeSession& session);
  friend bool chrome_driver_alive(ChromeSession& session);
  friend std::optional<KreamAccountIdentity> chrome_session_identity(const ChromeSession& session);
  friend base::Status chrome_session_bind_identity(ChromeSession& session, const KreamAccountIdentity& identity);
  friend DriverRunState chrome_driver_exit_state(ChromeSession& session);

  ChromeSessionParts parts_;
  std::atomic<bool> closed_{false};
  std::once_flag close_once_;
  mutable std::mutex mutex_;  // guards the members below and the driver handle
  std::optional<std::string> session_id_;
  std::optional<std::uint64_t> bound_user_id_;
  std::optional<KreamAccountIdentity> identity_;
  bool login_submitted_ = false;
  std::optional<std::chrono::steady_clock::time_point> marker_deadline_;
  platform::ExitState exit_state_ = platform::ExitState::kNotRecorded;
  std::atomic<std::uint64_t> pace_{kSessionPaceStart};
  base::Guarded<std::optional<ApiClientSlot>> api_client_;
  mutable base::Guarded<std::optional<CookieObservation>> observation_;
  mutable base::Guarded<std::optional<RefreshState>> refresh_state_;
  std::atomic<bool> driver_retry_used_{false};
  std::atomic<std::uint32_t> restart_count_{0};
};

// Ends the session; idempotent and never fails. Marks it closed, records how the
// driver ended, forgets the identity, bound user and session id, asks the driver
// to delete the WebDriver session (a fresh local client, 3 s, outcome ignored),
// then stops the driver's whole process group (SIGTERM, up to 2 s, SIGKILL) and
// reaps it, stops the browser's relay, and removes the launch record. The pace
// value goes back to 3 and the API client slot is emptied. Safe from any thread, also while
// another thread waits on a driver request of this session.
void chrome_session_close(ChromeSession& session);

// Whether the session is usable for the signed-in state: it has a session id, is
// not closed, has a bound identity and its driver still runs. When it answers no,
// the identity is dropped.
bool chrome_driver_alive(ChromeSession& session);

// Whether chromedriver still runs, without blocking: while the session holds the
// driver process, running or ended (a failed status query: unknown); once it no
// longer holds it, what was recorded at close (ended; unknown when nothing was
// recorded). A session that owns no driver process answers unknown.
DriverRunState chrome_driver_exit_state(ChromeSession& session);

// A copy of the bound identity; none when not bound.
std::optional<KreamAccountIdentity> chrome_session_identity(const ChromeSession& session);

// Binds the identity once: the session must not be closed, its driver must run,
// it must have a bound user id and no identity yet; CHROME_SESSION_REVOKED when
// closed or the driver has ended, CHROME_IDENTITY_CHANGED otherwise.
base::Status chrome_session_bind_identity(ChromeSession& session, const KreamAccountIdentity& identity);

// "/session/<id>" followed by `suffix`, or CHROME_SESSION_REVOKED when the session
// is closed or has no id.
base::Result<std::string> webdriver_session_path(const ChromeSession& session, std::string_view suffix);

// The request that runs a page script through the driver: POST to the driver at
// `session_path` (from webdriver_session_path) with the JSON text `body` and the
// whole-request `timeout`. Sent with the session's own driver client; the caller
// reads and judges the reply.
base::HttpRequest webdriver_script_request(const ChromeSession& session, std::string_view session_path,
                                           std::string body, std::chrono::milliseconds timeout);

}  // namespace nivra::app
