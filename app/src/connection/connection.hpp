#pragma once
// The process's one connection state: which workspace is connected, how far
// the sign-in has come (member, controlled browser, verified marketplace
// account), the last failure, and the two counters that let everyone else see
// that the connection changed under them (`generation` on every change,
// `authority_generation` whenever the authority behind bindings changes).
//
// Lock order, never the other way round: `browser` (the session holder), then
// `status`, then briefly one of `binding_stop_flags`, `pending_failure`,
// `rate_waits`, `collection_control` or `events`. A poisoned lock never
// crashes: status readers answer CONNECTION_INTERNAL, updates do nothing.
// Failures of this module are code-only errors (empty message).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "browser/chrome_launch.hpp"
#include "browser/chrome_session.hpp"
#include "connection/connection_guard.hpp"
#include "connection/connection_member.hpp"
#include "nivra-market/market_errors.hpp"
#include "nivra-base/clock.hpp"
#include "nivra-base/error.hpp"
#include "nivra-base/guarded.hpp"
#include "connection/rate_waits.hpp"

namespace nivra::app {

class AppControl;
struct CollectionState;
namespace platform {
class DataProtection;
}

// What a marketplace login step reports while it runs: the stage reached (for
// a later failure) and, at "submit-once", the flow's submitted flag.
class ConnectionEventRecorder;

// The steps of the marketplace sign-in that work in the controlled browser.
// The sign-in flow calls them with the session holder locked.
struct MarketLoginSteps {
  // Fills and submits the e-mail form once, or finds the profile's account
  // already signed in: outcome 0 (submitted) or 2 (already signed in).
  std::function<nivra::base::Result<int>(ChromeSession&, std::uint64_t ticket, std::string_view username,
                                         std::string_view password, ConnectionEventRecorder&)>
      login_click;
  // Opens the login page for the user (Naver route): outcome 1 (left to the
  // user) or 2 (already signed in).
  std::function<nivra::base::Result<int>(ChromeSession&, std::uint64_t ticket, ConnectionEventRecorder&)> login_open;
  // Checks the session's account through the marketplace and binds it.
  std::function<nivra::base::Result<KreamAccountIdentity>(ChromeSession&, std::uint64_t ticket)> reuse_check;
  // Reads the page after a login left to the user: CHROME_LOGIN_REQUIRED while
  // it still shows the login page.
  std::function<nivra::base::Status(ChromeSession&)> capture_after_login;
  // After an e-mail submission that signed nobody in: true when the page is the
  // e-mail login page, loaded, showing the marketplace's refusal of the e-mail
  // or password. Then the submission's outcome is known and the session's
  // submitted flag is cleared, so the user may submit again.
  std::function<nivra::base::Result<bool>(ChromeSession&)> login_refused;
};

// A code-only failure value: {code, ""}.
nivra::base::Error connection_code(std::string_view code);
inline std::unexpected<nivra::base::Error> connection_fail(std::string_view code) {
  return std::unexpected(connection_code(code));
}

namespace phase {
inline constexpr std::string_view kDisconnected = "disconnected";
inline constexpr std::string_view kMemberAuthenticating = "memberAuthenticating";
inline constexpr std::string_view kMemberReady = "memberReady";
inline constexpr std::string_view kBrowserReady = "browserReady";
inline constexpr std::string_view kBrowserStarting = "browserStarting";
inline constexpr std::string_view kKreamAuthenticating = "kreamAuthenticating";
inline constexpr std::string_view kLoginRequired = "loginRequired";
inline constexpr std::string_view kVerifying = "verifying";
inline constexpr std::string_view kIdentityVerified = "identityVerified";
inline constexpr std::string_view kCancelling = "cancelling";
}  // namespace phase
bool connection_phase_known(std::string_view phase);

// The verified account identity: five lowercase hex SHA-256 digests.
struct BoundIdentity {
  std::string member_hash;
  std::string owner_hash;
  std::string account_hash;
  std::string driver_hash;
  std::string credential_hash;
  friend bool operator==(const BoundIdentity&, const BoundIdentity&) = default;
};

// The scope market work was prepared under: the market library's own record.
using MarketScope = market::MarketScope;

// What the older task and inventory code compares: the workspace with the
// owner and account digests.
struct LegacyScope {
  std::string workspace;
  std::string owner_hash;
  std::string account_hash;
  friend bool operator==(const LegacyScope&, const LegacyScope&) = default;
};

struct MarketRunRecord {
  MarketScope scope;
  std::string run_id;
  std::string task;  // "history" or "active"
  std::int64_t started_at = 0;
  std::uint32_t page_contract_version = 0;
  friend bool operator==(const MarketRunRecord&, const MarketRunRecord&) = default;
};

// Proof that the seller's lists were collected under an identity.
struct ConnectionProof {
  std::string workspace;
  BoundIdentity identity;
  std::string run_credential_hash;
  std::string digest;  // 64 lowercase hex
  std::vector<MarketRunRecord> runs;
  std::chrono::steady_clock::time_point taken_at{};
  std::chrono::nanoseconds max_age{0};
  std::uint64_t authority_generation = 0;
  std::uint64_t generation = 0;  // 0: never current
};

struct CredentialRotation {
  std::string old_hash;
  std::string new_hash;
  std::uint64_t authority_generation = 0;
};

struct ConnectionStatus {
  std::string workspace = "lab-main";
  std::uint64_t generation = 0;
  std::uint64_t authority_generation = 0;
  std::string phase = std::string(phase::kDisconnected);
  bool member_verified = false;
  bool chrome_running = false;
  bool account_verified = false;
  bool initial_sync_ready = false;
  bool busy = false;
  std::optional<std::int64_t> checked_at;  // epoch ms
  std::optional<std::string> error_code;
  std::optional<std::int64_t> auto_retry_at;  // epoch seconds
  // Kept, never serialized.
  std::vector<CredentialRotation> credential_rotations;  // at most 512, oldest first
  std::optional<BoundIdentity> bound_identity;
  std::optional<ConnectionProof> initial_sync_proof;
  std::optional<ConnectionProof> sales_list_proof;
};

// A status of `workspace` with `generation`, authority 0, phase
// "disconnected", every flag false and nothing else.
ConnectionStatus connection_status_fresh(std::string_view workspace, std::uint64_t generation);
// The reply form: the twelve (eleven without `autoRetryAt`) visible members
// in order, compact. The hidden members are never written.
std::string connection_status_json(const ConnectionStatus& status);

enum class ConnectionStage : std::uint8_t {
  member_login,
  browser_prepare,
  login_page,
  email_field,
  password_field,
  submit_button,
  submit_once,
  naver_open,
  identity_check,
  identity_unauthorized,
  identity_forbidden,
  browser_background,
  user_authentication,
  completed,
};
std::string_view connection_stage_name(ConnectionStage stage);

struct ConnectionEvent {
  std::uint64_t sequence = 0;
  std::uint64_t time_ms = 0;
  ConnectionStage stage = ConnectionStage::member_login;
  std::optional<std::string> code;
};

inline constexpr std::size_t kConnectionEventsKept = 100;

struct EventRing {
  std::deque<ConnectionEvent> events;
  std::uint64_t sequence = 0;  // of the last event; never reset, never wraps
};

struct PendingFailure {
  std::string workspace;
  std::string code;
  std::uint64_t authority_generation = 0;
};

// The member session and the controlled browser. Dropping the browser closes it.
struct BrowserHolder {
  std::optional<MemberSession> member;
  std::unique_ptr<ChromeSession> driver;
};

// The part of the collection's run control the connection reads and stops:
// the schedule of the automatic relogin retry (connection_relogin_retry.hpp)
// and the stop request.
struct CollectionControl {
  bool relogin_enabled = false;  // a retry is pending
  std::string relogin_workspace;
  std::string relogin_member;                    // the member digest the retry belongs to
  std::optional<std::int64_t> relogin_retry_at;  // epoch seconds
  std::uint64_t relogin_epoch = 0;               // moves on whenever a schedule is replaced or cancelled
  std::uint32_t relogin_retry_count = 0;         // saturating
  bool stop_requested = false;
  // Ends the pending retry: a thread serving the old epoch stops at its next poll.
  void relogin_cancel() {
    relogin_epoch += 1;
    relogin_enabled = false;
    relogin_retry_at.reset();
  }
  // Schedules the first retry for `workspace` and `member` at `retry_at` in place of
  // any pending one (a thread serving the old epoch stops at its next poll), and
  // answers the new epoch. When that same retry is already pending nothing changes
  // and the answer is empty.
  std::optional<std::uint64_t> relogin_schedule(std::string_view workspace, std::string_view member,
                                                std::int64_t retry_at) {
    if (relogin_enabled && relogin_workspace == workspace && relogin_member == member) return std::nullopt;
    relogin_cancel();
    relogin_enabled = true;
    relogin_workspace = std::string(workspace);
    relogin_member = std::string(member);
    relogin_retry_count = 0;
    relogin_retry_at = retry_at;
    return relogin_epoch;
  }
};

// How the relogin retry reads the time, waits one poll and starts its thread;
// set before the state is shared (tests put fakes here).
struct ReloginRetryHooks {
  const nivra::base::WallClock* wall = &nivra::base::system_wall_clock();
  std::function<void()> pause;                        // empty: 500 ms
  std::function<bool(std::function<void()>)> spawn;  // empty: a detached named thread; false when none starts
};

struct ConnectionState {
  std::filesystem::path connection_dir;
  std::filesystem::path market_store_path;
  std::filesystem::path rate_waits_dir;
  // The marketplace rate-wait handle with the process's rate-wait store in
  // `rate_waits_dir` (connection_state_new gives it that folder).
  std::shared_ptr<RateWaits> rate_waits = std::make_shared<RateWaits>();
  nivra::base::Guarded<CollectionControl> collection_control;
  std::shared_ptr<WorkLock> work_lock = std::make_shared<WorkLock>();
  std::atomic<std::uint64_t> active_lease_id{0};
  std::atomic<std::uint64_t> lease_counter{0};
  nivra::base::Guarded<std::optional<std::filesystem::path>> data_dir;
  nivra::base::Guarded<BrowserHolder> browser;
  nivra::base::Guarded<ConnectionStatus> status;
  nivra::base::Guarded<std::optional<PendingFailure>> pending_failure;
  std::atomic<std::uint64_t> auto_writes_in_flight{0};
  nivra::base::Guarded<EventRing> events;
  nivra::base::Guarded<std::vector<std::weak_ptr<std::atomic<bool>>>> binding_stop_flags;
  std::atomic<bool> member_recheck_transient{false};
  bool selfcheck_no_browser = false;
  std::atomic<bool> shutdown_started{false};
  std::atomic<bool> relogin_required{false};
  // Settings, fixed at start-up before the state is shared.
  ChromeLaunchOptions launch_options;
  MemberSettings member_settings;
  std::shared_ptr<const platform::DataProtection> sealer;
  MarketLoginSteps market_login;
  ReloginRetryHooks relogin_retry;
  // Told when a sign-in ends with the controlled browser out of sight (started there,
  // or moved there by the program), so the program's window takes the keyboard back.
  std::function<void()> browser_put_away;
  // The collection's run state (collection room), made on first use there.
  std::once_flag collection_once;
  std::shared_ptr<CollectionState> collection;
  // Test knob: when set, the session holder counts as backing this identity
  // (member present, browser running) without a member session or browser.
  std::optional<BoundIdentity> holder_backed_for_tests;
};

// Builds the state: status fresh for "lab-main", generation 0, free work lock.
std::shared_ptr<ConnectionState> connection_state_new(const std::filesystem::path& connection_dir,
                                                      const std::filesystem::path& market_store_path,
                                                      bool selfcheck_no_browser);
void connection_state_set_data_dir(ConnectionState& state, const std::filesystem::path& dir);
std::optional<std::filesystem::path> connection_data_dir(ConnectionState& state);

bool connection_ticket_current(const ConnectionState& state, std::uint64_t ticket);

// Code classes compared byte for byte.
bool connection_error_is_identity_loss(std::string_view code);
bool connection_error_drops_account(const std::optional<std::string>& code);

// Whether `proof` is current for `status` (refusal flags: work lock held,
// shutdown started).
bool connection_proof_current(const ConnectionStatus& status, const ConnectionProof& proof, bool work_locked,
                              bool shutdown, std::chrono::steady_clock::time_point now,
                              std::chrono::nanoseconds max_age);

// An owned copy of the status; CONNECTION_INTERNAL on a poisoned lock.
nivra::base::Result<ConnectionStatus> connection_state_snapshot(ConnectionState& state);
// The normalized status of one workspace (after a refresh); another
// workspace than the connected one is always "disconnected" with the current
// counters. CONNECTION_INTERNAL on a poisoned status lock.
nivra::base::Result<ConnectionStatus> connection_state_view(ConnectionState& state, std::string_view workspace);

// The connection's part of a status snapshot, taken without ever waiting for
// a lock: the status (normalised as the view is for busy and initial-sync
// readiness), the collection status of the same workspace from
// `collection_status` (its JSON, or none), and the event log. None when a lock
// is held or poisoned, the collection has no status, or the connection
// changed workspace or authority meanwhile.
struct ConnectionSnapshotParts {
  std::string status_json;
  std::string collection_json;
  std::string events_json;
};
std::optional<ConnectionSnapshotParts> connection_status_publish(
    ConnectionState& state, const std::function<std::optional<std::string>(std::string_view workspace)>& collection_status);
// Whether a sales-list proof is current with a maximum age of one day.
bool connection_state_locked_peek(ConnectionState& state);

// --- updates ---
// Stores `result` (both counters one above the stored ones, proofs cleared,
// bindings stopped) while `ticket` is current. False when not stored.
bool connection_state_commit(ConnectionState& state, std::uint64_t ticket, ConnectionStatus result,
                             bool clear_relogin);
// Applies a failure to the status when workspace and authority match.
void connection_state_invalidate(ConnectionState& state, std::string_view workspace,
                                 std::uint64_t authority_generation, std::string_view code);
// Applies a pending failure and notices a verified account that the browser no
// longer backs. Never waits for the session holder.
void connection_state_refresh(ConnectionState& state);

struct CheckResult {
  std::uint64_t ticket = 0;
  bool member_present = false;
  bool chrome_running = false;
  std::optional<BoundIdentity> identity;
  int mode = 0;  // 1: the account check succeeded
  std::int64_t checked_at = 0;
  std::optional<std::string> code;
  const struct CheckedBinding* binding = nullptr;
  bool keep_proofs = false;
};
bool connection_state_update_identity(ConnectionState& state, const CheckResult& result);
void connection_check_apply(ConnectionState& state, std::uint64_t ticket, int mode, std::int64_t checked_at,
                            const std::optional<std::string>& code);
nivra::base::Status connection_initial_sync_clear(ConnectionState& state, std::string_view workspace);
void connection_bindings_stop(ConnectionState& state);
// The browser's identity: the member's two digests joined with the bound
// account's three; none unless both are there.
std::optional<BoundIdentity> connection_state_account_identity(const BrowserHolder& holder);
// Whether the member session counts as present (it carries a member hash) and
// Chrome as running (its driver is alive with a bound identity).
bool connection_holder_member_present(const BrowserHolder& holder);
bool connection_holder_chrome_running(BrowserHolder& holder);

// --- operations ---
// Takes the work lock (never waiting) and stores the start phase. Errors:
// SCOPE_MISMATCH, CONNECTION_INTERNAL, CONNECTION_CANCELLED, WORK_BUSY. Only a
// login (`login` true) may switch the workspace.
nivra::base::Result<WorkLockGuard> connection_operation_begin(ConnectionState& state, std::string_view workspace,
                                                              std::string_view start_phase, bool login);
struct CancelResult {
  ConnectionStatus status;
  std::uint64_t ticket = 0;
};
// Stops the running operation and every binding; the status becomes a fresh
// "cancelling" one. With a workspace: CONNECTION_CANCELLED after shutdown,
// SCOPE_MISMATCH for another workspace. CONNECTION_INTERNAL when poisoned.
nivra::base::Result<CancelResult> connection_cancel(ConnectionState& state,
                                                    std::optional<std::string_view> workspace);
// Closes the browser, forgets the member and commits "disconnected", unless a
// newer operation began since the cancel (then nothing). True when committed.
bool connection_disconnect_step(ConnectionState& state, std::uint64_t ticket);
// Runs the step on a thread of its own (throws when it cannot start one).
void connection_disconnect_spawn(const std::shared_ptr<ConnectionState>& state, std::uint64_t ticket);
// After a failed operation: cancel and disconnect in the background; nothing once
// shutdown has started.
void connection_fail_disconnect(const std::shared_ptr<ConnectionState>& state);
// The one-time shutdown: cancel, then on its own thread close the browser and
// ask `app` to exit with 0 (committed) or 1.
void connection_shutdown(const std::shared_ptr<ConnectionState>& state, const std::shared_ptr<AppControl>& app);

// --- events ---
// Appends one event while `ticket` is current; keeps the last 100.
void connection_event_record(ConnectionState& state, std::uint64_t ticket, ConnectionStage stage,
                             std::optional<std::string> code = std::nullopt);
void connection_events_clear(ConnectionState& state);
std::string connection_event_json(const ConnectionEvent& event);
std::string connection_events_json(const std::vector<ConnectionEvent>& events);

class ConnectionEventRecorder {
 public:
  ConnectionEventRecorder(ConnectionState& state, std::uint64_t ticket, std::atomic<bool>& login_submitted)
      : state_(state), ticket_(ticket), submitted_(login_submitted) {}
  // Records the stage and remembers it; "submit-once" also sets the flag.
  void record(ConnectionStage stage);
  // Records a failure at the stage reached (from "login-page" on).
  void fail(std::string_view code);
  ConnectionStage stage() const { return stage_; }
  std::uint64_t ticket() const { return ticket_; }

 private:
  ConnectionState& state_;
  std::uint64_t ticket_;
  std::atomic<bool>& submitted_;
  ConnectionStage stage_ = ConnectionStage::login_page;
};

}  // namespace nivra::app
