// The member check's backoff on a fake clock, the judgement of browser failures and
// the Chrome failure plan against a scripted session.
#include <gtest/gtest.h>

#include <deque>

#include "collection/collection_failure_codes.hpp"
#include "collection/collection_member_recheck.hpp"
#include "collection/collection_run.hpp"

namespace nivra::app {
namespace {

using namespace std::chrono_literals;
using K = ChromeFailureKind;

ReadFailure failure_of(K code, ReadStage stage = ReadStage::kTarget, ReadClass cls = ReadClass::kNone,
                       std::string account = "run") {
  ReadFailure f;
  f.code = code;
  f.stage = stage;
  f.read_class = cls;
  f.account = std::move(account);
  return f;
}

TEST(ChromeFailureJudgement, ClassifiesEveryKindOfFailure) {
  struct Case {
    ReadFailure failure;
    bool transient;
    bool closes;
    std::string_view code;
  };
  const Case cases[] = {
      {failure_of(K::kInvalidResponse, ReadStage::kDecode, ReadClass::kUnparsable), true, false,
       kCollectionInvalidPage},
      {failure_of(K::kInvalidResponse, ReadStage::kTarget, ReadClass::k5xx), false, true, kCollectionNeedsCheck},
      {failure_of(K::kLoginRequired), false, false, kCollectionKreamLoginExpired},
      {failure_of(K::kPageNotKream), true, false, kCollectionKreamPageLost},
      {failure_of(K::kRateLimited), true, false, kCollectionRateLimited},
      {failure_of(K::kTransport), true, false, kCollectionNetwork},
      {failure_of(K::kServerUnavailable), true, false, kCollectionNetwork},
      {failure_of(K::kDriverUnavailable), false, true, kCollectionKreamBrowserClosed},
      {failure_of(K::kCancelled), false, true, kCollectionCancelled},
      {failure_of(K::kAuthRejected), false, true, kCollectionNeedsCheck},
      {failure_of(K::kLoginFormUnavailable), false, false, kCollectionNeedsCheck},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(chrome_failure_code(c.failure.code));
    EXPECT_EQ(chrome_failure_is_transient(c.failure), c.transient);
    EXPECT_EQ(chrome_failure_closes_browser(c.failure), c.closes);
    EXPECT_EQ(chrome_failure_collection_code(c.failure), c.code);
  }
}

// A vendor service that answers from a script, each fetch taking `fetch_time`.
struct ScriptedMember {
  base::FakeMonotonicClock clock;
  std::deque<MemberFetchOutcome> replies;
  std::vector<std::chrono::nanoseconds> fetch_at;
  std::chrono::seconds fetch_time{0};
  std::optional<MemberIdentity> kept = MemberIdentity{"m", "n", 1};
  bool cleared = false;
  bool current = true;
  std::optional<std::chrono::nanoseconds> cancel_at;  // the run stops being current then

  MemberBackoffPort port() {
    MemberBackoffPort p;
    p.clock = &clock;
    p.fetch = [this] {
      fetch_at.push_back(clock.now().time_since_epoch() - start);
      kept.reset();
      clock.advance(fetch_time);
      MemberFetchOutcome next = replies.size() > 1 ? replies.front() : replies.back();
      if (replies.size() > 1) replies.pop_front();
      return next;
    };
    p.kept = [this] { return kept; };
    p.restore = [this](const MemberIdentity& id) { kept = id; };
    p.clear_session = [this] { cleared = true; };
    p.current = [this] {
      if (cancel_at && clock.now().time_since_epoch() - start >= *cancel_at) current = false;
      return current;
    };
    p.sleep = [this](std::chrono::milliseconds slice) { clock.advance(slice); };
    return p;
  }
  std::chrono::nanoseconds start = clock.now().time_since_epoch();
};

MemberFetchOutcome fails(std::string code, bool timed_out = false, bool unproven = false) {
  return MemberFetchOutcome{std::unexpected(base::Error{std::move(code), ""}), timed_out, unproven};
}
MemberFetchOutcome succeeds() { return MemberFetchOutcome{MemberIdentity{"m", "n", 2}}; }

TEST(CollectionMemberCheck, RetriesPassingTroubleOnItsSchedule) {
  ScriptedMember member;
  member.replies = {fails("MEMBER_SERVER_UNAVAILABLE"), fails("MEMBER_SERVER_UNAVAILABLE"),
                    fails("MEMBER_SERVER_UNAVAILABLE"), fails("MEMBER_SERVER_UNAVAILABLE"), succeeds()};
  CollectionFailurePoint point;
  const MemberCheckResult result = collection_member_check(member.port(), point);
  ASSERT_TRUE(result.profile);
  EXPECT_EQ(result.profile->verified_at, 2);
  EXPECT_EQ(member.fetch_at, (std::vector<std::chrono::nanoseconds>{0s, 2s, 6s, 14s, 30s}));
  EXPECT_TRUE(point.stage.empty());
}

TEST(CollectionMemberCheck, GivesUpAfterSixRetriesAndPutsTheProfileBack) {
  ScriptedMember member;
  member.replies = {fails("MEMBER_RATE_LIMITED")};
  CollectionFailurePoint point;
  const MemberCheckResult result = collection_member_check(member.port(), point);
  EXPECT_EQ(result.code, kCollectionNetwork);
  EXPECT_FALSE(result.member_session_lost);
  EXPECT_EQ(member.fetch_at, (std::vector<std::chrono::nanoseconds>{0s, 2s, 6s, 14s, 30s, 46s, 62s}));
  EXPECT_EQ(point.stage, "member_check");
  EXPECT_EQ(point.failure_class, "member_429");
  ASSERT_TRUE(member.kept);
  EXPECT_EQ(member.kept->verified_at, 1);
}

TEST(CollectionMemberCheck, StopsBeforeAWaitThatWouldPassTheBudget) {
  ScriptedMember member;
  member.fetch_time = 15s;
  member.replies = {fails("MEMBER_TRANSPORT", true)};
  CollectionFailurePoint point;
  const MemberCheckResult result = collection_member_check(member.port(), point);
  EXPECT_EQ(result.code, kCollectionNetwork);
  // 0, 15+2, 32+4, 51+8, 74+16: the next 16 s wait would end past 105 s.
  EXPECT_EQ(member.fetch_at, (std::vector<std::chrono::nanoseconds>{0s, 17s, 36s, 59s, 90s}));
  EXPECT_EQ(point.failure_class, "member_timeout");
}

TEST(CollectionMemberCheck, RejectionsEndAtOnce) {
  struct Case {
    MemberFetchOutcome reply;
    bool lost;
  };
  const Case cases[] = {{fails("MEMBER_AUTH_REJECTED"), true},
                        {fails("MEMBER_IDENTITY_CHANGED"), true},
                        {fails("MEMBER_SESSION_REVOKED"), true},
                        {fails("MEMBER_INVALID_INPUT"), false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply.result.error().code);
    ScriptedMember member;
    member.replies = {c.reply};
    CollectionFailurePoint point;
    const MemberCheckResult result = collection_member_check(member.port(), point);
    EXPECT_EQ(result.code, kCollectionConnectionRequired);
    EXPECT_EQ(result.member_session_lost, c.lost);
    EXPECT_EQ(member.fetch_at.size(), 1u);
    EXPECT_EQ(point.failure_class, "member_rejected");
    EXPECT_FALSE(member.kept);  // nothing put back
  }
}

TEST(CollectionMemberCheck, AnUnprovenProfileIsRetriedThenTheSessionIsCleared) {
  ScriptedMember member;
  member.replies = {fails("MEMBER_INVALID_RESPONSE", false, true)};
  CollectionFailurePoint point;
  const MemberCheckResult result = collection_member_check(member.port(), point);
  EXPECT_EQ(member.fetch_at.size(), 7u);
  EXPECT_TRUE(member.cleared);
  EXPECT_EQ(result.code, kCollectionConnectionRequired);
  EXPECT_TRUE(result.member_session_lost);
}

TEST(CollectionMemberCheck, ACancelDuringAWaitEndsItWithinOneSlice) {
  ScriptedMember member;
  member.replies = {fails("MEMBER_SERVER_UNAVAILABLE")};
  member.cancel_at = 20s;  // during the 16 s wait that began at 14 s
  CollectionFailurePoint point;
  const auto before = member.clock.now();
  const MemberCheckResult result = collection_member_check(member.port(), point);
  EXPECT_EQ(result.code, kCollectionCancelled);
  EXPECT_LE(member.clock.now() - before, 20s + 50ms);
  EXPECT_EQ(member.fetch_at.size(), 4u);
}

// A browser session the plan can be watched on.
class ScriptedPlanSession final : public ChromePlanSession {
 public:
  std::optional<RefreshState> credential_state() override { return credential; }
  std::optional<CookieObservation> last_cookies() override { return cookies; }
  bool run_member_current() override { return member_current; }
  void bind_run_identity() override { binds += 1; }
  base::Status rate_retry_at(const std::optional<RetryAfter>& hint) override {
    rate_hints.push_back(hint);
    if (rate_error) return std::unexpected(base::Error{*rate_error, ""});
    return {};
  }
  std::optional<RefreshState> credential;
  std::optional<CookieObservation> cookies;
  bool member_current = true;
  int binds = 0;
  std::vector<std::optional<RetryAfter>> rate_hints;
  std::optional<std::string> rate_error;
};

struct PlanRun {
  CollectionFailurePoint point;
  CollectionReloginRecord relogin;
  ChromePlanRun run{"run", point, relogin};
};

TEST(ChromeFailurePlan, TwoLostLoginsInARowPassSoftlyTheThirdExpires) {
  ScriptedPlanSession session;
  PlanRun r;
  for (std::uint32_t soft = 0; soft < 3; ++soft) {
    r.run.soft_retries = soft;
    r.run.soft_retry_requested = false;
    const std::string code = collection_chrome_failure_plan(r.run, session, failure_of(K::kLoginRequired));
    if (soft < 2) {
      EXPECT_EQ(code, kCollectionBudgetPaused);
      EXPECT_TRUE(r.run.soft_retry_requested);
    } else {
      EXPECT_EQ(code, kCollectionKreamLoginExpired);
      EXPECT_FALSE(r.run.soft_retry_requested);
    }
  }
  EXPECT_EQ(session.binds, 2);
  EXPECT_EQ(r.relogin.chrome_code, "CHROME_LOGIN_REQUIRED");
}

TEST(ChromeFailurePlan, RecordsTheCookiesOfALostLogin) {
  ScriptedPlanSession session;
  CookieObservation kept;
  kept.refresh_token_present = true;
  session.cookies = kept;
  session.credential = RefreshState::kLifeUnknown;
  PlanRun r;
  r.run.soft_retries = 2;
  (void)collection_chrome_failure_plan(r.run, session, failure_of(K::kLoginRequired));
  EXPECT_EQ(r.relogin.token_cookie, "absent");
  EXPECT_EQ(r.relogin.refresh_cookie, "present");
  EXPECT_EQ(r.relogin.device_cookie, "absent");
  EXPECT_EQ(r.relogin.credential_state, "rejected_life_unknown");
}

TEST(ChromeFailurePlan, RateLimits) {
  struct Case {
    std::string account;
    std::optional<std::string> rate_error;
    std::string_view code;
    bool lost;
    std::size_t recorded;
  };
  const Case cases[] = {
      {"run", std::nullopt, kCollectionRateLimited, false, 1},
      {"other", std::nullopt, kCollectionNeedsCheck, true, 0},
      {"run", "ACCOUNT_MISMATCH", kCollectionNeedsCheck, true, 1},
      {"run", "IMAGE_INTERNAL", kCollectionStorageUncertain, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.account + c.rate_error.value_or(""));
    ScriptedPlanSession session;
    session.rate_error = c.rate_error;
    PlanRun r;
    EXPECT_EQ(collection_chrome_failure_plan(r.run, session, failure_of(K::kRateLimited, ReadStage::kTarget,
                                                                       ReadClass::k429, c.account)),
              c.code);
    EXPECT_EQ(r.run.browser_session_lost, c.lost);
    EXPECT_EQ(session.rate_hints.size(), c.recorded);
  }
}

TEST(ChromeFailurePlan, AClosedBrowserIsDroppedAndAReplyShapeKeepsIt) {
  ScriptedPlanSession session;
  PlanRun closed;
  EXPECT_EQ(collection_chrome_failure_plan(closed.run, session, failure_of(K::kDriverUnavailable)),
            kCollectionKreamBrowserClosed);
  EXPECT_TRUE(closed.run.browser_session_lost);
  PlanRun shape;
  EXPECT_EQ(collection_chrome_failure_plan(shape.run, session,
                                           failure_of(K::kInvalidResponse, ReadStage::kDecode, ReadClass::kUnparsable)),
            kCollectionInvalidPage);
  EXPECT_FALSE(shape.run.browser_session_lost);
  EXPECT_EQ(shape.point.stage, "decode");
  EXPECT_EQ(shape.point.failure_class, "unparsable");
  EXPECT_EQ(session.binds, 1);  // the transient reply-shape failure binds again
}

}  // namespace
}  // namespace nivra::app
