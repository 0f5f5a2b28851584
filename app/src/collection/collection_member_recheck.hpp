#pragma once
// The checks a collection run makes between its reads, and the one place where
// every browser failure of a collection is judged.
//
// - The member check: ask the vendor service again whether the run's member
//   session holds, with a bounded backoff (2, 4, 8, 16, 16, 16 s; none that would
//   pass 105 s in all) against passing trouble, waiting in 50 ms slices that end
//   as soon as the run is no longer current.
// - The Chrome failure plan: turn a failed browser read into the run's outcome:
//   record it in the run's relogin record and failure point, decide whether the
//   step ends quietly and is tried again (a soft retry, at most twice in a row),
//   bind the run's identity again, record a rate hold, and map the CHROME_* code
//   to a COLLECTION_* code.
//
// Everything runs on the thread that drives the collection steps; the outcomes
// are COLLECTION_* codes, nothing is raised.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "browser/chrome_session.hpp"
#include "collection/collection_diagnostics.hpp"
#include "connection/connection_member.hpp"
#include "market_read/read_failure.hpp"
#include "nivra-base/clock.hpp"
#include "nivra-base/error.hpp"

namespace nivra::app {

struct CollectionFailurePoint;

// The run's relogin record: what the page checks, the failure plan and the relogin
// learned in the run, shown by the diagnostic file.
struct CollectionReloginRecord {
  std::optional<std::string> chrome_code;       // the last Chrome failure code text
  std::optional<std::string> credential_state;  // "near_expiry", "rejected", "rejected_life_unknown"
  // Cookie presence of the last login-required failure: "absent", "present", "empty".
  std::optional<std::string> token_cookie;
  std::optional<std::string> refresh_cookie;
  std::optional<std::string> device_cookie;
  std::optional<std::int64_t> token_seconds_left;
  std::uint32_t expiry_waits = 0;
  std::uint32_t page_restores = 0;
  std::uint32_t too_soon_waits = 0;
  std::uint32_t probe_soft_failures = 0;
  bool home_opened = false;
  std::optional<std::string> home_renewal;  // "renewed", "not_renewed", ...
  std::uint32_t home_openings = 0;
  std::uint32_t home_renewals = 0;
  // The relogin tally as the run last saw it, with the outcome text of its attempt.
  std::uint32_t relogin_attempts = 0;
  std::uint32_t relogin_successes = 0;
  std::optional<std::string> relogin_outcome;
};

// What the diagnostic file shows of the record: the relogin tally snapshot and the
// session facts (token life, cookies, credential judgement, home renewals, counters,
// the last Chrome failure code).
void collection_relogin_facts(const CollectionReloginRecord& record, DiagnosticFacts& facts);

// ---- classifications of browser failures ----

// Passing failures: transport, page not the marketplace, rate limit, server
// unavailable, and a reply of an unexpected shape.
bool chrome_failure_is_transient(const ReadFailure& failure);
// Failures after which the browser session is not trusted any more (never a
// reply-shape failure): cancelled, driver unavailable or protocol, auth
// rejected, identity changed, invalid response, session revoked.
bool chrome_failure_closes_browser(const ReadFailure& failure);
// The collection code of a browser failure.
std::string_view chrome_failure_collection_code(const ReadFailure& failure);

// The cookie presence texts of a session's last cookie record; all "absent"
// without one.
void collection_cookie_presence_record(CollectionReloginRecord& record, const std::optional<CookieObservation>& cookies);

// ---- the member check ----

// One member profile fetch as the backoff loop sees it.
struct MemberFetchOutcome {
  base::Result<MemberIdentity> result;
  bool timed_out = false;         // a transport failure that timed out
  bool profile_unproven = false;  // ok and the member's name, but no user id
};

// What the backoff loop works with. The real one is collection_member_backoff_port.
struct MemberBackoffPort {
  std::function<MemberFetchOutcome()> fetch;              // one fetch in re-check mode
  std::function<std::optional<MemberIdentity>()> kept;    // the client's kept profile
  std::function<void(const MemberIdentity&)> restore;     // puts a kept profile back
  std::function<void()> clear_session;                    // forgets the member session
  std::function<bool()> current;                          // the run is still current
  const base::MonotonicClock* clock = &base::system_monotonic_clock();
  std::function<void(std::chrono::milliseconds)> sleep;  // one slice; empty: a real sleep
};

struct MemberCheckResult {
  std::optional<MemberIdentity> profile;  // on success
  std::optional<std::string> code;        // on failure
  bool member_session_lost = false;
};

// The backoff loop of both member checks. Writes the failure point ("member_check"
// with the class of the last failure) when it fails.
MemberCheckResult collection_member_check(const MemberBackoffPort& port, CollectionFailurePoint& point);

// The port over the member session held in `session` (the caller holds the
// session lock for the whole check), the run being current while `current` says so.
MemberBackoffPort collection_member_backoff_port(MemberSession& session, std::function<bool()> current,
                                                 const base::MonotonicClock& clock);

// ---- the Chrome failure plan ----

// What the plan reads and changes of the step's browser session and the run.
class ChromePlanSession {
 public:
  virtual ~ChromePlanSession() = default;
  virtual std::optional<RefreshState> credential_state() = 0;
  virtual std::optional<CookieObservation> last_cookies() = 0;
  // The run still holds its verified member session at its generation.
  virtual bool run_member_current() = 0;
  // Binds the run's account identity to the session when it has none.
  virtual void bind_run_identity() = 0;
  // Records the account's rate hold (the hint, or a hold of unknown cause).
  virtual base::Status rate_retry_at(const std::optional<RetryAfter>& retry_after) = 0;
};

struct ChromePlanRun {
  std::string account;  // the run's account digest
  CollectionFailurePoint& point;
  CollectionReloginRecord& relogin;
  std::uint32_t soft_retries = 0;  // consecutive soft retries so far
  bool soft_retry_requested = false;
  bool browser_session_lost = false;
};

// Copies the failure's point into the step, its code into the relogin record, and the
// session's credential judgement ("near_expiry", "rejected", "rejected_life_unknown").
void collection_chrome_failure_record(ChromePlanRun& run, ChromePlanSession& session, const ReadFailure& failure);

// The run's outcome for `failure`.
std::string collection_chrome_failure_plan(ChromePlanRun& run, ChromePlanSession& session, const ReadFailure& failure);

}  // namespace nivra::app
