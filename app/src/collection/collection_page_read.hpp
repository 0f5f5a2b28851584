#pragma once
// Before the collection engine reads the seller's lists, each step makes sure the
// controlled browser still shows a signed-in marketplace session of the run's
// account, and repairs what it can:
// - the page preparation waits out an access token that is about to expire;
// - the page read re-verifies the session's identity, brings a lost marketplace page
//   back, renews a signed-out session through the home page, and as a last resort
//   signs the account in again with the saved account, under the relogin throttle;
// - the step's mapping of what the page read could not repair to the run's outcome.
//
// The browser side comes in through CollectionPagePort, so the decisions are the same
// against the real browser and against a scripted one. Everything runs on the thread
// that drives the step, which holds the connection's session lock.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "collection/collection_member_recheck.hpp"
#include "market_read/read_failure.hpp"

namespace nivra::app {

struct CollectionState;

// The results of opening the marketplace home page to renew the session.
enum class HomeRenewal : std::uint8_t {
  kRenewed = 0,
  kNotRenewed = 1,
  kNoRefresh = 2,
  kTooSoon = 3,
  kPageNotKream = 4,
  kBusy = 5,
  kNotOwned = 6,
  kDriverError = 7,
  kCancelled = 8,
};
std::string_view home_renewal_text(HomeRenewal result);

// The results of signing in again on the marketplace page, besides a Chrome failure.
enum class EnsurePage : std::uint8_t { kOk, kNone, kNeedsUser, kBusy, kNotOwned, kPageNotKream, kCancelled };
using EnsurePageResult = std::variant<EnsurePage, ChromeFailureKind>;

// Whether the saved account may be used for the run's account.
enum class SavedAccountCheck : std::uint8_t { kReady, kNotSaved, kProfileOther };

// The browser side of the page checks.
class CollectionPagePort {
 public:
  virtual ~CollectionPagePort() = default;
  // Renews the credential and compares the marketplace identity with the bound one;
  // nothing when verified.
  virtual std::optional<ReadFailure> reverify() = 0;
  // The page may be navigated: no ask or storage-sale flow marks this thread and the
  // browser session is open with a live WebDriver session.
  virtual bool may_navigate() = 0;
  // Passes the browser pacing gate and navigates the tab to the marketplace home
  // page; false on any refusal.
  virtual bool navigate_home() = 0;
  virtual HomeRenewal open_home() = 0;
  // The session's two home-opening counters (openings, renewals).
  virtual std::pair<std::uint32_t, std::uint32_t> home_counters() = 0;
  virtual std::optional<CookieObservation> last_cookies() = 0;
  // Reads the browser's cookies: the access token's seconds left when it is present
  // with an expiry.
  virtual std::optional<std::int64_t> token_seconds_left() = 0;
  virtual bool writes_pending() = 0;
  virtual SavedAccountCheck saved_account() = 0;
  // Signs in again on the marketplace page with the saved account.
  virtual EnsurePageResult relogin() = 0;
  // Moves the Chrome window on screen (x 120, y 100) for the user.
  virtual void window_on_screen() = 0;
};

// The run's fields the page checks read and change.
struct PageReadRun {
  CollectionReloginRecord& relogin;
  std::uint32_t auto_retry_count = 0;
  std::optional<std::int64_t>& retry_delay;       // the automatic-retry delay, seconds
  std::optional<std::int64_t>& expiry_wait_mark;  // set by an access-token expiry wait
  bool run_current = true;                        // the run's generation is the connection's
};

// What the page read could not repair.
struct PageReadPlan {
  ReadFailure failure;
  std::optional<std::string> code;  // decided by the recovery
  bool drop_browser = false;
  std::optional<HomeRenewal> home;  // none when the home page was not opened
};

// Waits out an access token with less than 180 s left while a refresh token is
// kept: COLLECTION_NETWORK with a retry delay of the seconds left plus 3 (or
// COLLECTION_CANCELLED once the run is no longer current); nothing otherwise.
std::optional<std::string> collection_page_prepare(PageReadRun& run, CollectionPagePort& port, std::int64_t now);

// Nothing when the session's identity is verified (after any repair); otherwise the plan.
std::optional<PageReadPlan> collection_page_read(PageReadRun& run, CollectionState& state, CollectionPagePort& port,
                                                 std::int64_t now);

// The step's outcome for a plan of the page read (login-required retries included).
// `session_failures` is the browser session's consecutive-failure count and
// `renewal_wait` the seconds until 300 s after its last credential renewal plus 1
// (1 without one). Sets `drop_browser` when the browser session must be dropped.
std::string collection_chrome_failure_outcome(PageReadRun& run, ChromePlanRun& plan_run, ChromePlanSession& session,
                                              const PageReadPlan& plan, std::uint32_t session_failures,
                                              std::int64_t renewal_wait, bool& drop_browser);

}  // namespace nivra::app
