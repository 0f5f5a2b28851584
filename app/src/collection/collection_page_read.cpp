#include "collection/collection_page_read.hpp"

#include <tuple>

#include "browser/chrome_failure.hpp"
#include "collection/collection_failure_codes.hpp"
#include "collection/collection_relogin.hpp"
#include "collection/collection_run.hpp"
#include "collection/connection_collection.hpp"

namespace nivra::app {

namespace {

using K = ChromeFailureKind;

constexpr std::int64_t kTokenWaitBelowSecs = 180;
constexpr std::int64_t kTokenWaitExtraSecs = 3;
constexpr std::uint32_t kTokenWaitMostRetries = 4;
constexpr std::uint32_t kTooSoonWaitsMost = 2;
constexpr std::uint32_t kAutoRetriesMost = 5;
constexpr std::int64_t kLoginRetryDelaySecs = 301;
constexpr std::int64_t kMissingRetryAfterSecs = 2;

std::string_view ensure_text(EnsurePage result) {
  switch (result) {
    case EnsurePage::kOk: return "ok";
    case EnsurePage::kNone: return "none";
    case EnsurePage::kNeedsUser: return "needs_user";
    case EnsurePage::kBusy: return "busy";
    case EnsurePage::kNotOwned: return "not_owned";
    case EnsurePage::kPageNotKream: return "page_not_kream";
    case EnsurePage::kCancelled: return "cancelled";
  }
  return "failed";
}

// The outcome text of the identity check that follows a successful relogin.
std::string_view after_relogin_text(const std::optional<ReadFailure>& failure) {
  if (!failure) return "ok";
  switch (failure->code) {
    case K::kTransport:
    case K::kRateLimited:
    case K::kServerUnavailable: return "ok";  // the sign-in itself worked
    case K::kIdentityChanged: return "identity_changed";
    default: return "failed";
  }
}

PageReadPlan plan_of(const ReadFailure& failure, const std::optional<HomeRenewal>& home,
                     std::optional<std::string_view> code = std::nullopt, bool drop_browser = false) {
  PageReadPlan plan{failure, std::nullopt, drop_browser, home};
  if (code) plan.code = std::string(*code);
  return plan;
}

}  // namespace

std::string_view home_renewal_text(HomeRenewal result) {
  switch (result) {
    case HomeRenewal::kRenewed: return "renewed";
    case HomeRenewal::kNotRenewed: return "not_renewed";
    case HomeRenewal::kNoRefresh: return "no_refresh";
    case HomeRenewal::kTooSoon: return "too_soon";
    case HomeRenewal::kPageNotKream: return "page_not_kream";
    case HomeRenewal::kBusy: return "busy";
    case HomeRenewal::kNotOwned: return "not_owned";
    case HomeRenewal::kDriverError: return "driver_error";
    case HomeRenewal::kCancelled: return "cancelled";
  }
  return "driver_error";
}

std::optional<std::string> collection_page_prepare(PageReadRun& run, CollectionPagePort& port, std::int64_t now) {
  if (run.auto_retry_count > kTokenWaitMostRetries) return std::nullopt;
  const std::optional<std::int64_t> left = port.token_seconds_left();
  if (!left || *left <= 0 || *left >= kTokenWaitBelowSecs) return std::nullopt;
  const auto cookies = port.last_cookies();
  if (!cookies || !cookies->refresh_token_present) return std::nullopt;
  run.relogin.token_seconds_left = *left;
  run.retry_delay = *left + kTokenWaitExtraSecs;
  run.expiry_wait_mark = now;
  run.relogin.expiry_waits += 1;
  return std::string(run.run_current ? kCollectionNetwork : kCollectionCancelled);
}

std::optional<PageReadPlan> collection_page_read(PageReadRun& run, CollectionState& state, CollectionPagePort& port,
                                                 std::int64_t now) {
  std::optional<ReadFailure> failure = port.reverify();
  if (!failure) return std::nullopt;

  // A lost marketplace page: back to the home page, then prove the identity again.
  if (failure->code == K::kPageNotKream) {
    run.relogin.page_restores += 1;
    if (port.may_navigate() && port.navigate_home()) {
      failure = port.reverify();
      if (!failure) return std::nullopt;
    }
  }

  // Signed out: the home page may renew the session by itself.
  std::optional<HomeRenewal> home;
  if (failure->code == K::kLoginRequired) {
    collection_cookie_presence_record(run.relogin, port.last_cookies());
    home = port.open_home();
    run.relogin.home_opened = true;
    run.relogin.home_renewal = std::string(home_renewal_text(*home));
    std::tie(run.relogin.home_openings, run.relogin.home_renewals) = port.home_counters();
    if (*home == HomeRenewal::kRenewed) {
      failure = port.reverify();
      if (!failure) return std::nullopt;
    }
  }

  if (failure->code != K::kLoginRequired ||
      (home && (*home == HomeRenewal::kPageNotKream || *home == HomeRenewal::kBusy ||
                *home == HomeRenewal::kNotOwned || *home == HomeRenewal::kCancelled)))
    return plan_of(*failure, home);

  // The relogin with the saved account, when nothing stands against it.
  auto refuse = [&](std::string_view text, std::optional<std::string_view> code = std::nullopt) {
    collection_relogin_tally_snapshot(run.relogin, state, text);
    return plan_of(*failure, home, code);
  };
  if (port.writes_pending()) return refuse("write_pending");
  switch (port.saved_account()) {
    case SavedAccountCheck::kNotSaved: return refuse("not_saved");
    case SavedAccountCheck::kProfileOther: return refuse("profile_other");
    case SavedAccountCheck::kReady: break;
  }
  const ReloginThrottle throttle = collection_relogin_throttle(state, now);
  switch (throttle.kind) {
    case ReloginThrottle::Kind::kCircuitOpen: return refuse("circuit_open", kCollectionKreamReloginStopped);
    case ReloginThrottle::Kind::kDailyLimit: return refuse("daily_limit", kCollectionKreamReloginStopped);
    case ReloginThrottle::Kind::kTooSoon:
      if (run.relogin.too_soon_waits < kTooSoonWaitsMost && run.auto_retry_count < kAutoRetriesMost) {
        run.relogin.too_soon_waits += 1;
        run.retry_delay = throttle.wait_seconds + 1;
        return refuse("too_soon", kCollectionNetwork);
      }
      return refuse("too_soon", kCollectionKreamReloginStopped);
    case ReloginThrottle::Kind::kGo: break;
  }

  collection_relogin_tally_apply(state, ReloginTallyOp::kBegin, now);
  const EnsurePageResult result = port.relogin();
  if (const auto* kind = std::get_if<ChromeFailureKind>(&result)) {
    if (*kind == K::kDriverUnavailable) {
      collection_relogin_tally_apply(state, ReloginTallyOp::kRollback, now);
      collection_relogin_tally_snapshot(run.relogin, state, "failed");
      return plan_of(*failure, home, kCollectionKreamBrowserClosed, true);
    }
    collection_relogin_tally_apply(state, ReloginTallyOp::kFailed, now);
    collection_relogin_tally_snapshot(run.relogin, state, "failed");
    port.window_on_screen();
    return plan_of(*failure, home, kCollectionKreamAuthRequired);
  }
  const EnsurePage page = std::get<EnsurePage>(result);
  switch (page) {
    case EnsurePage::kOk: {
      std::optional<ReadFailure> after = port.reverify();
      collection_relogin_tally_outcome(state, run.relogin, after_relogin_text(after));
      if (!after) return std::nullopt;
      return plan_of(*after, home);
    }
    case EnsurePage::kNone: {
      collection_relogin_tally_apply(state, ReloginTallyOp::kRollback, now);
      collection_relogin_tally_snapshot(run.relogin, state, "none");
      std::optional<ReadFailure> after = port.reverify();
      if (!after) return std::nullopt;
      return plan_of(*after, home);
    }
    case EnsurePage::kNeedsUser:
      collection_relogin_tally_apply(state, ReloginTallyOp::kNeedsUser, now);
      collection_relogin_tally_snapshot(run.relogin, state, "needs_user");
      port.window_on_screen();
      return plan_of(*failure, home, kCollectionKreamAuthRequired);
    case EnsurePage::kCancelled:
      collection_relogin_tally_apply(state, ReloginTallyOp::kRollback, now);
      collection_relogin_tally_snapshot(run.relogin, state, "cancelled");
      return plan_of(*failure, home, kCollectionCancelled);
    case EnsurePage::kBusy:
    case EnsurePage::kNotOwned:
    case EnsurePage::kPageNotKream:
      collection_relogin_tally_apply(state, ReloginTallyOp::kRollback, now);
      collection_relogin_tally_snapshot(run.relogin, state, ensure_text(page));
      return plan_of(*failure, home);
  }
  return plan_of(*failure, home);
}

std::string collection_chrome_failure_outcome(PageReadRun& run, ChromePlanRun& plan_run, ChromePlanSession& session,
                                              const PageReadPlan& plan, std::uint32_t session_failures,
                                              std::int64_t renewal_wait, bool& drop_browser) {
  const ReadFailure& failure = plan.failure;
  collection_chrome_failure_record(plan_run, session, failure);
  drop_browser = plan.drop_browser;
  switch (failure.code) {
    case K::kTransport:
    case K::kRateLimited:
    case K::kPageNotKream:
    case K::kServerUnavailable: session.bind_run_identity(); break;
    default: break;
  }
  if (failure.code == K::kRateLimited) {
    if (failure.account != plan_run.account) {
      drop_browser = true;
      return std::string(kCollectionNeedsCheck);
    }
    const RetryAfter hint =
        failure.retry_after ? *failure.retry_after : RetryAfter{RetryAfter::Kind::kSeconds, kMissingRetryAfterSecs, 0};
    if (auto recorded = session.rate_retry_at(hint); !recorded) {
      if (recorded.error().code == "ACCOUNT_MISMATCH") {
        drop_browser = true;
        return std::string(kCollectionNeedsCheck);
      }
      return std::string(kCollectionStorageUncertain);
    }
  }
  switch (failure.code) {
    case K::kAuthRejected:
    case K::kSessionRevoked:
    case K::kDriverProtocol:
    case K::kIdentityChanged:
    case K::kInvalidResponse:
    case K::kDriverUnavailable: drop_browser = true; break;
    default: break;
  }
  switch (failure.code) {
    case K::kCancelled: return std::string(kCollectionCancelled);
    case K::kTransport:
    case K::kServerUnavailable: return std::string(kCollectionNetwork);
    case K::kRateLimited: return std::string(kCollectionRateLimited);
    case K::kPageNotKream: return std::string(kCollectionKreamPageLost);
    case K::kDriverUnavailable: return std::string(kCollectionKreamBrowserClosed);
    case K::kLoginRequired: break;
    default: return std::string(kCollectionNeedsCheck);
  }
  if (plan.code) return *plan.code;
  // The login-required retry: a passing renewal trouble waits, a session renewed too
  // soon waits twice at most, everything else needs a new login.
  const bool allowed = run.auto_retry_count < kAutoRetriesMost && session_failures < 2;
  const auto home = plan.home;
  if (allowed && home && (*home == HomeRenewal::kNotRenewed || *home == HomeRenewal::kDriverError)) {
    run.retry_delay = kLoginRetryDelaySecs;
    return std::string(kCollectionNetwork);
  }
  if (allowed && home == HomeRenewal::kTooSoon && run.relogin.too_soon_waits < kTooSoonWaitsMost) {
    run.relogin.too_soon_waits += 1;
    run.retry_delay = renewal_wait;
    return std::string(kCollectionNetwork);
  }
  if (home == HomeRenewal::kCancelled) return std::string(kCollectionCancelled);
  return std::string(kCollectionKreamLoginExpired);
}

}  // namespace nivra::app
