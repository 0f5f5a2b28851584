// The page checks of a collection step against a scripted browser: the access-token
// wait, page recovery, home renewal, the relogin with the saved account under its
// throttle, and the step's mapping of what could not be repaired.
#include <gtest/gtest.h>

#include <deque>

#include "collection/collection_failure_codes.hpp"
#include "collection/collection_page_read.hpp"
#include "collection/collection_relogin.hpp"
#include "collection/collection_run.hpp"
#include "collection/connection_collection.hpp"

namespace nivra::app {
namespace {

using K = ChromeFailureKind;
constexpr std::int64_t kT = 1'800'000'000;

ReadFailure failure_of(K code, std::string account = "run") {
  ReadFailure f;
  f.code = code;
  f.stage = ReadStage::kIdentityReverify;
  f.account = std::move(account);
  return f;
}

class ScriptedPage final : public CollectionPagePort {
 public:
  std::optional<ReadFailure> reverify() override {
    reverifies += 1;
    auto next = checks.empty() ? std::optional<ReadFailure>{} : checks.front();
    if (!checks.empty()) checks.pop_front();
    return next;
  }
  bool may_navigate() override { return navigable; }
  bool navigate_home() override {
    navigations += 1;
    return true;
  }
  HomeRenewal open_home() override {
    homes += 1;
    return home;
  }
  std::pair<std::uint32_t, std::uint32_t> home_counters() override { return {homes, 0}; }
  std::optional<CookieObservation> last_cookies() override { return cookies; }
  std::optional<std::int64_t> token_seconds_left() override { return token_left; }
  bool writes_pending() override { return pending; }
  SavedAccountCheck saved_account() override { return saved; }
  EnsurePageResult relogin() override {
    relogins += 1;
    return relogin_result;
  }
  void window_on_screen() override { shown += 1; }

  std::deque<std::optional<ReadFailure>> checks;
  bool navigable = true;
  HomeRenewal home = HomeRenewal::kNotRenewed;
  std::optional<CookieObservation> cookies;
  std::optional<std::int64_t> token_left;
  bool pending = false;
  SavedAccountCheck saved = SavedAccountCheck::kReady;
  EnsurePageResult relogin_result = EnsurePage::kOk;
  int reverifies = 0, navigations = 0, relogins = 0, shown = 0;
  std::uint32_t homes = 0;
};

struct PageFixture {
  std::shared_ptr<ConnectionState> connection = connection_state_new("connection", "market.sqlite3", false);
  CollectionState& state = collection_state(*connection);
  base::FakeWallClock wall{base::WallReading{kT, 0}};
  CollectionReloginRecord relogin;
  std::optional<std::int64_t> retry_delay;
  std::optional<std::int64_t> expiry_mark;
  PageReadRun run{relogin, 0, retry_delay, expiry_mark, true};
  ScriptedPage page;
  PageFixture() { state.hooks.wall = &wall; }
  ReloginTally tally() { return state.shared.lock_any()->relogin_tally; }
};

TEST(CollectionPagePrepare, WaitsOutATokenAboutToExpire) {
  struct Case {
    std::optional<std::int64_t> left;
    bool refresh_kept;
    std::uint32_t auto_retries;
    bool current;
    std::optional<std::string_view> code;
    std::optional<std::int64_t> delay;
  };
  const Case cases[] = {
      {179, true, 0, true, kCollectionNetwork, 182},
      {179, true, 0, false, kCollectionCancelled, 182},
      {180, true, 0, true, std::nullopt, std::nullopt},
      {179, false, 0, true, std::nullopt, std::nullopt},
      {179, true, 5, true, std::nullopt, std::nullopt},
      {-3, true, 0, true, std::nullopt, std::nullopt},
      {std::nullopt, true, 0, true, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.left.value_or(-1));
    PageFixture f;
    f.page.token_left = c.left;
    CookieObservation cookies;
    cookies.refresh_token_present = c.refresh_kept;
    f.page.cookies = cookies;
    f.run.auto_retry_count = c.auto_retries;
    f.run.run_current = c.current;
    const auto code = collection_page_prepare(f.run, f.page, kT);
    EXPECT_EQ(code.has_value(), c.code.has_value());
    if (code && c.code) EXPECT_EQ(*code, *c.code);
    EXPECT_EQ(f.retry_delay, c.delay);
    EXPECT_EQ(f.expiry_mark.has_value(), c.delay.has_value());
  }
}

TEST(CollectionPageRead, AVerifiedSessionNeedsNothing) {
  PageFixture f;
  EXPECT_FALSE(collection_page_read(f.run, f.state, f.page, kT));
  EXPECT_EQ(f.page.reverifies, 1);
}

TEST(CollectionPageRead, ALostPageIsBroughtBack) {
  PageFixture f;
  f.page.checks = {failure_of(K::kPageNotKream), std::nullopt};
  EXPECT_FALSE(collection_page_read(f.run, f.state, f.page, kT));
  EXPECT_EQ(f.page.navigations, 1);
  EXPECT_EQ(f.relogin.page_restores, 1u);

  PageFixture marked;  // another flow drives the browser on this thread
  marked.page.navigable = false;
  marked.page.checks = {failure_of(K::kPageNotKream)};
  const auto plan = collection_page_read(marked.run, marked.state, marked.page, kT);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->failure.code, K::kPageNotKream);
  EXPECT_EQ(marked.page.navigations, 0);
}

TEST(CollectionPageRead, AnExpiredLoginRelogsInWithTheSavedAccount) {
  PageFixture f;
  f.page.checks = {failure_of(K::kLoginRequired), std::nullopt};
  EXPECT_FALSE(collection_page_read(f.run, f.state, f.page, kT));
  EXPECT_EQ(f.page.relogins, 1);
  EXPECT_EQ(f.relogin.home_renewal, "not_renewed");
  EXPECT_EQ(f.relogin.relogin_outcome, "ok");
  EXPECT_EQ(f.relogin.relogin_attempts, 1u);
  EXPECT_EQ(f.relogin.relogin_successes, 1u);
  EXPECT_EQ(f.tally().success_times, std::vector<std::int64_t>{kT});
}

TEST(CollectionPageRead, ARenewedHomePageSparesTheRelogin) {
  PageFixture f;
  f.page.home = HomeRenewal::kRenewed;
  f.page.checks = {failure_of(K::kLoginRequired), std::nullopt};
  EXPECT_FALSE(collection_page_read(f.run, f.state, f.page, kT));
  EXPECT_EQ(f.page.relogins, 0);
}

TEST(CollectionPageRead, RefusalsBeforeTheRelogin) {
  struct Case {
    std::string name;
    std::function<void(PageFixture&)> set;
    std::string outcome;
    std::optional<std::string_view> code;
  };
  const Case cases[] = {
      {"a write under way", [](PageFixture& f) { f.page.pending = true; }, "write_pending", std::nullopt},
      {"no saved account", [](PageFixture& f) { f.page.saved = SavedAccountCheck::kNotSaved; }, "not_saved",
       std::nullopt},
      {"another profile", [](PageFixture& f) { f.page.saved = SavedAccountCheck::kProfileOther; }, "profile_other",
       std::nullopt},
      {"two strikes", [](PageFixture& f) { f.state.shared.lock_any()->relogin_tally.two_strikes = true; },
       "circuit_open", kCollectionKreamReloginStopped},
      {"the daily limit",
       [](PageFixture& f) {
         auto shared = f.state.shared.lock_any();
         for (int i = 0; i < 14; ++i) shared->relogin_tally.attempt_times.push_back(kT - 80'000 + i * 400);
       },
       "daily_limit", kCollectionKreamReloginStopped},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PageFixture f;
    c.set(f);
    f.page.checks = {failure_of(K::kLoginRequired)};
    const auto plan = collection_page_read(f.run, f.state, f.page, kT);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->code.has_value(), c.code.has_value());
    if (plan->code && c.code) EXPECT_EQ(*plan->code, *c.code);
    EXPECT_EQ(f.relogin.relogin_outcome, c.outcome);
    EXPECT_EQ(f.page.relogins, 0);
  }
}

TEST(CollectionPageRead, ARelogInTooSoonWaitsTwiceThenStops) {
  PageFixture f;
  f.state.shared.lock_any()->relogin_tally.attempt_times.push_back(kT - 120);
  for (int i = 0; i < 3; ++i) {
    f.page.checks = {failure_of(K::kLoginRequired)};
    const auto plan = collection_page_read(f.run, f.state, f.page, kT);
    ASSERT_TRUE(plan && plan->code);
    EXPECT_EQ(*plan->code, i < 2 ? kCollectionNetwork : kCollectionKreamReloginStopped);
    EXPECT_EQ(f.relogin.relogin_outcome, "too_soon");
  }
  EXPECT_EQ(f.retry_delay, 181);
  EXPECT_EQ(f.page.relogins, 0);
}

TEST(CollectionPageRead, OutcomesOfTheRelogin) {
  struct Case {
    std::string name;
    EnsurePageResult result;
    std::optional<ReadFailure> after;  // the identity check after the relogin
    std::optional<std::string_view> code;
    std::string outcome;
    std::size_t attempts;
    std::uint32_t strikes;
    bool shown;
    bool drop;
  };
  const Case cases[] = {
      {"ok, then rate limited", EnsurePage::kOk, failure_of(K::kRateLimited), std::nullopt, "ok", 1, 0, false, false},
      {"ok, then another account", EnsurePage::kOk, failure_of(K::kIdentityChanged), std::nullopt, "identity_changed",
       1, 1, false, false},
      {"nothing to do", EnsurePage::kNone, std::nullopt, std::nullopt, "none", 0, 0, false, false},
      {"needs the user", EnsurePage::kNeedsUser, std::nullopt, kCollectionKreamAuthRequired, "needs_user", 1, 1, true,
       false},
      {"busy", EnsurePage::kBusy, std::nullopt, std::nullopt, "busy", 0, 0, false, false},
      {"cancelled", EnsurePage::kCancelled, std::nullopt, kCollectionCancelled, "cancelled", 0, 0, false, false},
      {"browser closed", K::kDriverUnavailable, std::nullopt, kCollectionKreamBrowserClosed, "failed", 0, 0, false,
       true},
      {"login failed", K::kLoginFormUnavailable, std::nullopt, kCollectionKreamAuthRequired, "failed", 1, 1, true,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PageFixture f;
    f.page.relogin_result = c.result;
    f.page.checks = {failure_of(K::kLoginRequired), c.after};
    const auto plan = collection_page_read(f.run, f.state, f.page, kT);
    EXPECT_EQ(f.relogin.relogin_outcome, c.outcome);
    const ReloginTally tally = f.tally();
    EXPECT_EQ(tally.attempt_times.size(), c.attempts);
    EXPECT_EQ(tally.strikes, c.strikes);
    EXPECT_EQ(f.page.shown > 0, c.shown);
    if (!plan) {
      EXPECT_FALSE(c.code);
      continue;
    }
    EXPECT_EQ(plan->code.has_value(), c.code.has_value());
    if (plan->code && c.code) EXPECT_EQ(*plan->code, *c.code);
    EXPECT_EQ(plan->drop_browser, c.drop);
  }
}

TEST(CollectionPageRead, ReloginsUntilTheLimitThenStop) {
  // Every relogin holds for one step only: the first goes, the second waits for the
  // spacing, then the strikes of two quick successes open the circuit.
  PageFixture f;
  std::vector<std::string> codes;
  std::int64_t now = kT;
  for (int step = 0; step < 4; ++step) {
    f.wall.set(base::WallReading{now, 0});
    f.page.checks = {failure_of(K::kLoginRequired), std::nullopt};
    const auto plan = collection_page_read(f.run, f.state, f.page, now);
    codes.push_back(!plan ? "verified" : plan->code.value_or("none"));
    now += plan && f.retry_delay ? *f.retry_delay : 60;
    f.retry_delay.reset();
  }
  EXPECT_EQ(codes, (std::vector<std::string>{"verified", std::string(kCollectionNetwork), "verified",
                                             std::string(kCollectionKreamReloginStopped)}));
  EXPECT_EQ(f.page.relogins, 2);
  EXPECT_EQ(f.relogin.relogin_outcome, "circuit_open");
  EXPECT_EQ(f.relogin.relogin_successes, 2u);
}

// The step's mapping of a plan.
class QuietSession final : public ChromePlanSession {
 public:
  std::optional<RefreshState> credential_state() override { return std::nullopt; }
  std::optional<CookieObservation> last_cookies() override { return std::nullopt; }
  bool run_member_current() override { return true; }
  void bind_run_identity() override {}
  base::Status rate_retry_at(const std::optional<RetryAfter>& hint) override {
    hints.push_back(hint);
    return {};
  }
  std::vector<std::optional<RetryAfter>> hints;
};

TEST(CollectionChromeFailureOutcome, LoginRequiredRetries) {
  struct Case {
    std::optional<HomeRenewal> home;
    std::uint32_t auto_retries;
    std::uint32_t session_failures;
    std::string_view code;
    std::optional<std::int64_t> delay;
  };
  const Case cases[] = {
      {HomeRenewal::kNotRenewed, 0, 0, kCollectionNetwork, 301},
      {HomeRenewal::kDriverError, 4, 1, kCollectionNetwork, 301},
      {HomeRenewal::kNotRenewed, 5, 0, kCollectionKreamLoginExpired, std::nullopt},
      {HomeRenewal::kNotRenewed, 0, 2, kCollectionKreamLoginExpired, std::nullopt},
      {HomeRenewal::kTooSoon, 0, 0, kCollectionNetwork, 42},
      {HomeRenewal::kCancelled, 0, 0, kCollectionCancelled, std::nullopt},
      {HomeRenewal::kNoRefresh, 0, 0, kCollectionKreamLoginExpired, std::nullopt},
      {std::nullopt, 0, 0, kCollectionKreamLoginExpired, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.home ? home_renewal_text(*c.home) : "no home");
    PageFixture f;
    f.run.auto_retry_count = c.auto_retries;
    CollectionFailurePoint point;
    ChromePlanRun plan_run{"run", point, f.relogin};
    QuietSession session;
    bool drop = false;
    PageReadPlan plan{failure_of(K::kLoginRequired), std::nullopt, false, c.home};
    EXPECT_EQ(collection_chrome_failure_outcome(f.run, plan_run, session, plan, c.session_failures, 42, drop), c.code);
    EXPECT_EQ(f.retry_delay, c.delay);
  }
}

TEST(CollectionChromeFailureOutcome, TooSoonRenewalsWaitTwiceInARow) {
  PageFixture f;
  CollectionFailurePoint point;
  ChromePlanRun plan_run{"run", point, f.relogin};
  QuietSession session;
  bool drop = false;
  const PageReadPlan plan{failure_of(K::kLoginRequired), std::nullopt, false, HomeRenewal::kTooSoon};
  EXPECT_EQ(collection_chrome_failure_outcome(f.run, plan_run, session, plan, 0, 7, drop), kCollectionNetwork);
  EXPECT_EQ(collection_chrome_failure_outcome(f.run, plan_run, session, plan, 0, 7, drop), kCollectionNetwork);
  EXPECT_EQ(collection_chrome_failure_outcome(f.run, plan_run, session, plan, 0, 7, drop),
            kCollectionKreamLoginExpired);
}

TEST(CollectionChromeFailureOutcome, OtherFailures) {
  struct Case {
    ReadFailure failure;
    std::optional<std::string> preset;
    std::string_view code;
    bool drop;
  };
  const Case cases[] = {
      {failure_of(K::kLoginRequired), std::string(kCollectionKreamReloginStopped), kCollectionKreamReloginStopped,
       false},
      {failure_of(K::kRateLimited), std::nullopt, kCollectionRateLimited, false},
      {failure_of(K::kRateLimited, "other"), std::nullopt, kCollectionNeedsCheck, true},
      {failure_of(K::kDriverUnavailable), std::nullopt, kCollectionKreamBrowserClosed, true},
      {failure_of(K::kSessionRevoked), std::nullopt, kCollectionNeedsCheck, true},
      {failure_of(K::kPageNotKream), std::nullopt, kCollectionKreamPageLost, false},
      {failure_of(K::kTransport), std::nullopt, kCollectionNetwork, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(chrome_failure_code(c.failure.code));
    PageFixture f;
    CollectionFailurePoint point;
    ChromePlanRun plan_run{"run", point, f.relogin};
    QuietSession session;
    bool drop = false;
    PageReadPlan plan{c.failure, c.preset, false, std::nullopt};
    EXPECT_EQ(collection_chrome_failure_outcome(f.run, plan_run, session, plan, 0, 1, drop), c.code);
    EXPECT_EQ(drop, c.drop);
    EXPECT_EQ(point.stage, "identity_reverify");
  }
  // A rate limit without Retry-After records a two-second hold.
  PageFixture f;
  CollectionFailurePoint point;
  ChromePlanRun plan_run{"run", point, f.relogin};
  QuietSession session;
  bool drop = false;
  (void)collection_chrome_failure_outcome(f.run, plan_run, session,
                                          PageReadPlan{failure_of(K::kRateLimited), std::nullopt, false, std::nullopt},
                                          0, 1, drop);
  ASSERT_EQ(session.hints.size(), 1u);
  EXPECT_EQ(session.hints[0]->seconds, 2u);
}

}  // namespace
}  // namespace nivra::app
