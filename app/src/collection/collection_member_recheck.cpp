#include "collection/collection_member_recheck.hpp"

#include <array>
#include <thread>

#include "browser/chrome_failure.hpp"
#include "collection/collection_failure_codes.hpp"
#include "collection/collection_run.hpp"

namespace nivra::app {

namespace {

using K = ChromeFailureKind;
using std::chrono::milliseconds;

constexpr std::array<std::chrono::seconds, 6> kRetryDelays = {std::chrono::seconds(2),  std::chrono::seconds(4),
                                                              std::chrono::seconds(8),  std::chrono::seconds(16),
                                                              std::chrono::seconds(16), std::chrono::seconds(16)};
constexpr auto kBackoffBudget = std::chrono::seconds(105);
constexpr auto kWaitSlice = milliseconds(50);

bool member_retryable(const MemberFetchOutcome& outcome) {
  return outcome.profile_unproven || member_code_transient(outcome.result.error().code);
}

std::string_view member_class(const MemberFetchOutcome& last) {
  const std::string& code = last.result.error().code;
  if (code == "MEMBER_TRANSPORT") return last.timed_out ? "member_timeout" : "member_transport";
  if (code == "MEMBER_RATE_LIMITED") return "member_429";
  if (code == "MEMBER_SERVER_UNAVAILABLE") return "member_5xx";
  return "member_rejected";
}

// The kinds for which the fetch itself drops the member session.
bool member_code_drops_session(std::string_view code) {
  return code == "MEMBER_AUTH_REJECTED" || code == "MEMBER_IDENTITY_CHANGED" || code == "MEMBER_INVALID_RESPONSE" ||
         code == "MEMBER_REDIRECT_REJECTED" || code == "MEMBER_BODY_TOO_LARGE" || code == "MEMBER_SESSION_REVOKED";
}

// Sleeps until `deadline` in slices; false as soon as the run is no longer current.
bool wait_current(const MemberBackoffPort& port, base::MonotonicClock::time_point deadline) {
  for (;;) {
    if (!port.current()) return false;
    const auto now = port.clock->now();
    if (now >= deadline) return true;
    const auto slice = std::min<std::chrono::nanoseconds>(kWaitSlice, deadline - now);
    if (port.sleep)
      port.sleep(std::chrono::ceil<milliseconds>(slice));
    else
      std::this_thread::sleep_for(slice);
  }
}

std::string_view cookie_word(bool present) { return present ? "present" : "absent"; }

}  // namespace

void collection_relogin_facts(const CollectionReloginRecord& record, DiagnosticFacts& facts) {
  if (record.relogin_outcome)
    facts.relogin = ReloginSnapshot{record.relogin_attempts, record.relogin_successes, *record.relogin_outcome};
  SessionFacts& session = facts.session;
  session.token_life_secs = record.token_seconds_left;
  session.auth_judgement = record.credential_state;
  if (record.token_cookie)
    session.auth_cookies = AuthCookieFacts{*record.token_cookie, record.refresh_cookie.value_or("absent"),
                                           record.device_cookie.value_or("absent")};
  if (record.home_opened) {
    session.wake_attempts = record.home_openings;
    session.wake_renewed = record.home_renewals;
    session.wake_last_result = record.home_renewal;
  }
  session.expiry_waits = record.expiry_waits;
  session.page_restores = record.page_restores;
  if (record.chrome_code) session.error_code = record.chrome_code;
}

bool chrome_failure_is_transient(const ReadFailure& failure) {
  switch (failure.code) {
    case K::kTransport:
    case K::kPageNotKream:
    case K::kRateLimited:
    case K::kServerUnavailable:
      return true;
    default:
      return read_failure_is_reply_shape(failure);
  }
}

bool chrome_failure_closes_browser(const ReadFailure& failure) {
  if (read_failure_is_reply_shape(failure)) return false;
  return read_failure_code_untrustworthy(failure.code);
}

std::string_view chrome_failure_collection_code(const ReadFailure& failure) {
  if (read_failure_is_reply_shape(failure)) return kCollectionInvalidPage;
  switch (failure.code) {
    case K::kLoginRequired: return kCollectionKreamLoginExpired;
    case K::kPageNotKream: return kCollectionKreamPageLost;
    case K::kRateLimited: return kCollectionRateLimited;
    case K::kTransport:
    case K::kServerUnavailable: return kCollectionNetwork;
    case K::kDriverUnavailable: return kCollectionKreamBrowserClosed;
    case K::kCancelled: return kCollectionCancelled;
    default: return kCollectionNeedsCheck;
  }
}

void collection_cookie_presence_record(CollectionReloginRecord& record,
                                       const std::optional<CookieObservation>& cookies) {
  if (!cookies) {
    record.token_cookie = record.refresh_cookie = record.device_cookie = "absent";
    return;
  }
  record.token_cookie = cookies->token_state == 1 ? "present" : cookies->token_state == 2 ? "empty" : "absent";
  record.refresh_cookie = std::string(cookie_word(cookies->refresh_token_present));
  record.device_cookie = std::string(cookie_word(cookies->device_id_present));
}

MemberCheckResult collection_member_check(const MemberBackoffPort& port, CollectionFailurePoint& point) {
  const auto started = port.clock->now();
  const std::optional<MemberIdentity> kept = port.kept ? port.kept() : std::nullopt;
  std::size_t retries = 0;
  MemberFetchOutcome last = port.fetch();
  bool stopped_by_cancel = false;
  while (!last.result) {
    if (!member_retryable(last) || retries >= kRetryDelays.size()) break;
    const auto delay = kRetryDelays[retries];
    if (port.clock->now() - started + delay > kBackoffBudget) break;
    if (!wait_current(port, port.clock->now() + delay)) {
      stopped_by_cancel = true;
      break;
    }
    ++retries;
    last = port.fetch();
  }
  if (last.result) return MemberCheckResult{*last.result, std::nullopt, false};

  const std::string code = last.result.error().code;
  if (member_retryable(last)) {
    if (last.profile_unproven) {
      if (port.clear_session) port.clear_session();
    } else if (kept && port.restore) {
      port.restore(*kept);
    }
  }
  point.stage = "member_check";
  point.failure_class = std::string(member_class(last));
  point.http_status = 0;
  point.class_byte = 0;

  MemberCheckResult result;
  if (member_code_transient(code)) {
    result.code = std::string(!stopped_by_cancel && port.current() ? kCollectionNetwork : kCollectionCancelled);
    return result;
  }
  result.code = std::string(kCollectionConnectionRequired);
  result.member_session_lost = member_code_drops_session(code);
  return result;
}

MemberBackoffPort collection_member_backoff_port(MemberSession& session, std::function<bool()> current,
                                                 const base::MonotonicClock& clock) {
  MemberBackoffPort port;
  port.fetch = [&session] {
    MemberFetchOutcome outcome{member_me_fetch(session, true)};
    outcome.timed_out = !outcome.result && session.last_failure_timed_out;
    outcome.profile_unproven = !outcome.result && session.incomplete_profile;
    return outcome;
  };
  port.kept = [&session] { return member_session_identity(session); };
  port.restore = [&session](const MemberIdentity& id) { member_session_identity_restore(session, id); };
  port.clear_session = [&session] { member_session_clear(session); };
  port.current = std::move(current);
  port.clock = &clock;
  return port;
}

void collection_chrome_failure_record(ChromePlanRun& run, ChromePlanSession& session, const ReadFailure& failure) {
  run.point.stage = std::string(read_stage_text(failure.stage));
  run.point.failure_class = std::string(read_class_text(failure.read_class));
  run.point.http_status = failure.status;
  run.relogin.chrome_code = std::string(chrome_failure_code(failure.code));
  if (const auto state = session.credential_state()) {
    switch (*state) {
      case RefreshState::kNearExpiry: run.relogin.credential_state = "near_expiry"; break;
      case RefreshState::kRejected: run.relogin.credential_state = "rejected"; break;
      case RefreshState::kLifeUnknown: run.relogin.credential_state = "rejected_life_unknown"; break;
    }
  }
}

std::string collection_chrome_failure_plan(ChromePlanRun& run, ChromePlanSession& session,
                                           const ReadFailure& failure) {
  collection_chrome_failure_record(run, session, failure);
  if (failure.code == K::kLoginRequired) collection_cookie_presence_record(run.relogin, session.last_cookies());

  // A lost login or page is tried again quietly twice in a row; the third time counts.
  if ((failure.code == K::kLoginRequired || failure.code == K::kPageNotKream) && run.soft_retries <= 1) {
    run.soft_retry_requested = true;
    if (session.run_member_current()) session.bind_run_identity();
    return std::string(kCollectionBudgetPaused);
  }
  if (chrome_failure_is_transient(failure) && session.run_member_current()) session.bind_run_identity();
  run.browser_session_lost = chrome_failure_closes_browser(failure);

  if (failure.code == K::kRateLimited) {
    if (failure.account != run.account) {
      run.browser_session_lost = true;
      return std::string(kCollectionNeedsCheck);
    }
    if (auto recorded = session.rate_retry_at(failure.retry_after); !recorded) {
      if (recorded.error().code == "ACCOUNT_MISMATCH") {
        run.browser_session_lost = true;
        return std::string(kCollectionNeedsCheck);
      }
      return std::string(kCollectionStorageUncertain);
    }
  }
  return std::string(chrome_failure_collection_code(failure));
}

}  // namespace nivra::app
