// The relogin during a collection: its throttle, the check for marketplace writes
// still under way, one relogin against a scripted sign-in on fake clocks, and the
// retry thread's schedule.
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>

#include <unistd.h>

#include "collection/collection_failure_codes.hpp"
#include "collection/collection_relogin.hpp"
#include "collection/connection_collection.hpp"
#include "nivra-base/sqlite.hpp"

namespace nivra::app {
namespace {

using namespace std::chrono_literals;
using Kind = ReloginThrottle::Kind;

constexpr std::int64_t kT = 1'800'000'000;

TEST(ReloginThrottle, SpacingStrikesAndTheDailyLimit) {
  struct Case {
    std::string name;
    std::function<void(ReloginTally&)> before;
    std::int64_t at;
    ReloginThrottle expected;
    bool two_strikes_after;
  };
  auto success_at = [](std::int64_t t, std::uint32_t strikes) {
    return [t, strikes](ReloginTally& tally) {
      relogin_tally_begin(tally, t);
      relogin_tally_outcome(tally, "ok", t);
      tally.strikes = strikes;
    };
  };
  auto attempts = [](std::int64_t first, int count, std::int64_t step) {
    return [=](ReloginTally& tally) {
      for (int i = 0; i < count; ++i) {
        relogin_tally_begin(tally, first + i * step);
        relogin_tally_rollback(tally);
        tally.attempt_times.push_back(first + i * step);
        tally.attempt_count += 1;
      }
    };
  };
  const Case cases[] = {
      {"nothing before", [](ReloginTally&) {}, kT, {Kind::kGo, 0}, false},
      {"a success 1,799 s ago with a strike", success_at(kT, 1), kT + 1'799, {Kind::kCircuitOpen, 0}, true},
      {"a success 1,800 s ago with a strike", success_at(kT, 1), kT + 1'800, {Kind::kGo, 0}, false},
      {"an attempt 120 s ago", attempts(kT, 1, 0), kT + 120, {Kind::kTooSoon, 180}, false},
      {"14 attempts today", attempts(kT, 14, 400), kT + 14 * 400, {Kind::kDailyLimit, 0}, false},
      {"14 attempts, the first a day old", attempts(kT, 14, 400), kT + 86'400, {Kind::kGo, 0}, false},
      {"the two-strikes mark", [](ReloginTally& t) { t.two_strikes = true; }, kT, {Kind::kCircuitOpen, 0}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReloginTally tally;
    c.before(tally);
    EXPECT_EQ(relogin_throttle_decide(tally, c.at), c.expected);
    EXPECT_EQ(tally.two_strikes, c.two_strikes_after);
  }
}

TEST(ReloginTallyOutcomes, ALoginOnAnotherAccountStrikesAndBlocksAfterAStrike) {
  ReloginTally tally;
  relogin_tally_begin(tally, kT);
  relogin_tally_identity_changed(tally, kT);
  EXPECT_EQ(tally.last_outcome, "identity_changed");
  EXPECT_EQ(tally.strikes, 1u);
  EXPECT_FALSE(tally.two_strikes);
  relogin_tally_rollback(tally);  // the outcome dropped the undo copy
  EXPECT_EQ(tally.attempt_count, 1u);
  relogin_tally_identity_changed(tally, kT + 1);
  EXPECT_TRUE(tally.two_strikes);
  relogin_tally_ok(tally, kT + 2);
  EXPECT_EQ(tally.success_times, std::vector<std::int64_t>{kT + 2});
}

// ---- pending writes ----

class WritesPending : public ::testing::Test {
 protected:
  std::filesystem::path dir = std::filesystem::path(::testing::TempDir()) /
                              ("writes-" + std::to_string(::getpid()) + "-" +
                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
  void SetUp() override {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  void make(std::string_view name, std::string_view sql) {
    auto db = base::Db::open((dir / std::string(name)).string());
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE(db->exec_batch(sql).has_value());
  }
};

TEST_F(WritesPending, JournalsThatHoldNothingUnsettled) {
  EXPECT_FALSE(collection_writes_pending(dir));
  make("stock-cancels-v1.sqlite3", "SELECT 1;");  // application_id 0, no tables
  make("manual-bids-v1.sqlite3",
       "CREATE TABLE bid_intent(stage TEXT); INSERT INTO bid_intent VALUES('complete'),('prepared');");
  EXPECT_FALSE(collection_writes_pending(dir));
}

TEST_F(WritesPending, AnythingThatMayStillBeSendingBlocks) {
  struct Case {
    std::string name;
    std::string file;
    std::string sql;
  };
  const Case cases[] = {
      {"a bid being sent", "manual-bids-v1.sqlite3",
       "CREATE TABLE bid_intent(stage TEXT); INSERT INTO bid_intent VALUES('request_sending');"},
      {"a bid journal without its table", "manual-bids-v1.sqlite3", "CREATE TABLE other(x);"},
      {"a cancel being sent", "stock-cancels-v1.sqlite3",
       "PRAGMA application_id=1314083395; PRAGMA user_version=1; CREATE TABLE stock_cancel(stage TEXT);"
       "INSERT INTO stock_cancel VALUES('sending');"},
      {"a cancel journal of another version", "stock-cancels-v1.sqlite3",
       "PRAGMA application_id=1314083395; PRAGMA user_version=2; CREATE TABLE stock_cancel(stage TEXT);"},
      {"a foreign file in the cancel journal's place", "stock-cancels-v1.sqlite3", "PRAGMA application_id=7;"},
      {"an unmarked cancel journal with tables", "stock-cancels-v1.sqlite3", "CREATE TABLE stock_cancel(stage TEXT);"},
      {"an auto-bid store", "auto-bids-v2.sqlite3", "PRAGMA user_version=1;"},
      {"an ask registration journal", "manual-bid-registrations-v1.sqlite3", "PRAGMA user_version=1;"},
      {"a storage request journal", "stock-requests-v1.sqlite3", "PRAGMA user_version=1;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    make(c.file, c.sql);
    EXPECT_TRUE(collection_writes_pending(dir));
  }
  EXPECT_TRUE(collection_writes_pending(std::nullopt));
}

TEST_F(WritesPending, ASettledCancelJournalHoldsNothing) {
  make("stock-cancels-v1.sqlite3",
       "PRAGMA application_id=1314083395; PRAGMA user_version=1; CREATE TABLE stock_cancel(stage TEXT);"
       "INSERT INTO stock_cancel VALUES('prepared'),('canceled'),('rejected'),('not_sent');");
  EXPECT_FALSE(collection_writes_pending(dir));
}

// ---- one relogin ----

struct ReloginFixture {
  std::shared_ptr<ConnectionState> connection = connection_state_new("connection", "market.sqlite3", false);
  base::FakeWallClock wall{base::WallReading{kT, 0}};
  base::FakeMonotonicClock mono;
  std::deque<ReloginPlanAnswer> answers;
  int plans = 0;
  std::string bound = std::string(64, 'c');
  bool browser_closed = false;
  bool pending_writes = false;
  CollectionReloginWorld world;

  ReloginFixture() {
    CollectionState& state = collection_state(*connection);
    state.hooks.wall = &wall;
    state.hooks.mono = &mono;
    {
      auto shared = state.shared.lock_any();
      shared->relogin_account = std::string(64, 'c');
    }
    world.connection = connection;
    world.wall = &wall;
    world.mono = &mono;
    world.sleep = [this](std::chrono::milliseconds slice) {
      mono.advance(slice);
      wall.advance_ms(slice.count());
    };
    world.session_member = [] { return std::optional<std::string>(std::string(64, 'a')); };
    world.saved_account = [](std::string_view, std::string_view) { return true; };
    world.writes_pending = [this](std::string_view) { return pending_writes; };
    world.plan = [this](std::string_view, const std::optional<ReloginToken>&) {
      plans += 1;
      ReloginPlanAnswer next = answers.size() > 1 ? answers.front() : answers.back();
      if (answers.size() > 1) answers.pop_front();
      return next;
    };
    world.bound_account = [this] { return std::optional<std::string>(bound); };
    world.close_browser = [this] { browser_closed = true; };
  }
  ReloginTally tally() { return collection_state(*connection).shared.lock_any()->relogin_tally; }
  void failed_run() {
    auto shared = collection_state(*connection).shared.lock_any();
    CollectionStatus status = collection_status_idle("lab-main", false);
    status.phase = std::string(kPhaseFailed);
    status.error_code = std::string(kCollectionKreamLoginExpired);
    shared->status = status;
  }
  std::optional<std::string> run_code() { return collection_state(*connection).shared.lock_any()->status->error_code; }
};

ReloginPlanAnswer logged_in() { return ReloginPlanAnswer{std::nullopt, true, true}; }

TEST(CollectionRelogin, SignsInAgainOnTheProvenAccount) {
  ReloginFixture f;
  f.answers = {logged_in()};
  const ReloginResult result = collection_relogin(f.world, "lab-main", std::nullopt);
  EXPECT_EQ(result.outcome, ReloginOutcome::kRelogged);
  const ReloginTally tally = f.tally();
  EXPECT_EQ(tally.attempt_times, std::vector<std::int64_t>{kT});
  EXPECT_EQ(tally.success_times, std::vector<std::int64_t>{kT});
  EXPECT_EQ(tally.last_outcome, "ok");
}

TEST(CollectionRelogin, ASecondReloginWaitsForTheSpacingAThirdIsRefused) {
  ReloginFixture f;
  f.failed_run();
  f.answers = {logged_in()};
  ASSERT_EQ(collection_relogin(f.world, "lab-main", std::nullopt).outcome, ReloginOutcome::kRelogged);
  f.wall.advance_ms(60'000);
  const auto before = f.mono.now();
  ASSERT_EQ(collection_relogin(f.world, "lab-main", std::nullopt).outcome, ReloginOutcome::kRelogged);
  EXPECT_EQ(f.mono.now() - before, 241s);  // until 300 s after the first attempt, plus 1 s
  EXPECT_EQ(f.plans, 2);
  // The third, during the same spacing, would be the second success within 1,799 s
  // after a strike already counted: refused for good.
  EXPECT_EQ(collection_relogin(f.world, "lab-main", std::nullopt).outcome, ReloginOutcome::kStopped);
  EXPECT_EQ(f.plans, 2);
  EXPECT_EQ(f.run_code(), kCollectionKreamReloginStopped);
  EXPECT_TRUE(f.tally().two_strikes);
}

TEST(CollectionRelogin, TheFifteenthAttemptOfADayIsRefused) {
  ReloginFixture f;
  f.failed_run();
  f.answers = {ReloginPlanAnswer{"LOGIN_FAILED_SOMEHOW", false, false}};  // rolled back, stops
  {
    auto shared = collection_state(*f.connection).shared.lock_any();
    for (int i = 0; i < 14; ++i) shared->relogin_tally.attempt_times.push_back(kT - 80'000 + i * 400);
  }
  f.wall.advance_ms(400'000);
  EXPECT_EQ(collection_relogin(f.world, "lab-main", std::nullopt).outcome, ReloginOutcome::kStopped);
  EXPECT_EQ(f.plans, 0);
  EXPECT_EQ(f.run_code(), kCollectionKreamReloginStopped);
}

TEST(CollectionRelogin, OutcomesOfThePlan) {
  struct Case {
    std::string name;
    ReloginPlanAnswer answer;
    std::string bound;
    ReloginOutcome outcome;
    std::optional<std::string> passing_code;
    std::size_t attempts_kept;
    std::uint32_t strikes;
    bool closed;
    std::string run_code;
  };
  const std::string account(64, 'c');
  const std::string expired(kCollectionKreamLoginExpired), auth(kCollectionKreamAuthRequired);
  const Case cases[] = {
      {"vendor unreachable before the form", {"MEMBER_TRANSPORT", false, false}, account, ReloginOutcome::kPassing,
       "MEMBER_TRANSPORT", 0, 0, false, expired},
      {"busy", {"WORK_BUSY", false, false}, account, ReloginOutcome::kBusy, std::nullopt, 0, 0, false, expired},
      {"refused before the form", {"WRITE_PENDING", false, false}, account, ReloginOutcome::kStopped, std::nullopt, 0,
       0, false, expired},
      {"cancelled after the form", {"CHROME_CANCELLED", false, true}, account, ReloginOutcome::kStopped, std::nullopt,
       0, 0, false, expired},
      {"failed after the form", {"CHROME_LOGIN_REQUIRED", false, true}, account, ReloginOutcome::kStopped,
       std::nullopt, 1, 1, false, auth},
      {"landed on another account", logged_in(), std::string(64, 'f'), ReloginOutcome::kStopped, std::nullopt, 1, 1,
       true, auth},
      {"left to the user", {std::nullopt, false, true}, account, ReloginOutcome::kStopped, std::nullopt, 1, 1, false,
       auth},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReloginFixture f;
    f.failed_run();
    f.answers = {c.answer};
    f.bound = c.bound;
    const ReloginResult result = collection_relogin(f.world, "lab-main", std::nullopt);
    EXPECT_EQ(result.outcome, c.outcome);
    EXPECT_EQ(result.code, c.passing_code);
    const ReloginTally tally = f.tally();
    EXPECT_EQ(tally.attempt_times.size(), c.attempts_kept);
    EXPECT_EQ(tally.strikes, c.strikes);
    EXPECT_EQ(f.browser_closed, c.closed);
    EXPECT_EQ(f.run_code(), c.run_code);
  }
}

TEST(CollectionRelogin, NothingHappensWhileAWriteMayBeUnderWay) {
  ReloginFixture f;
  f.failed_run();
  f.pending_writes = true;
  f.answers = {logged_in()};
  EXPECT_EQ(collection_relogin(f.world, "lab-main", std::nullopt).outcome, ReloginOutcome::kStopped);
  EXPECT_EQ(f.plans, 0);
  EXPECT_EQ(f.run_code(), kCollectionKreamLoginExpired);  // no error code set
}

TEST(CollectionRelogin, ABusyConnectionIsTriedFortyOneTimesAboutAMinute) {
  ReloginFixture f;
  f.answers = {ReloginPlanAnswer{"WORK_BUSY", false, false}};
  const auto before = f.mono.now();
  EXPECT_EQ(collection_relogin(f.world, "lab-main", std::nullopt).outcome, ReloginOutcome::kBusy);
  EXPECT_EQ(f.plans, 41);
  EXPECT_EQ(f.mono.now() - before, 60s);
  EXPECT_TRUE(f.tally().attempt_times.empty());  // rolled back
}

// ---- the retry thread ----

TEST(CollectionReloginRetry, RetriesOnItsScheduleUntilTheLoginHolds) {
  ReloginFixture f;
  std::function<void()> task;
  f.connection->relogin_retry.spawn = [&task](std::function<void()> body) {
    task = std::move(body);
    return true;
  };
  std::vector<std::int64_t> plan_times;
  int pauses = 0;
  f.connection->relogin_retry.pause = [&] {
    pauses += 1;
    f.wall.advance_ms(500);
    f.mono.advance(500ms);
  };
  f.answers = {ReloginPlanAnswer{"MEMBER_TRANSPORT", false, false}, ReloginPlanAnswer{"MEMBER_TRANSPORT", false, false},
               logged_in()};
  f.world.plan = [&, inner = f.world.plan](std::string_view ws, const std::optional<ReloginToken>& token) {
    plan_times.push_back(f.wall.now().seconds - kT);
    EXPECT_TRUE(token.has_value());
    return inner(ws, token);
  };
  ASSERT_TRUE(collection_relogin_retry_start(f.world, "lab-main"));
  EXPECT_TRUE(collection_relogin_retry_start(f.world, "lab-main"));  // already scheduled
  ASSERT_TRUE(task);
  task();
  // 60 s, then 120 s after the first retry, then 300 s after the second.
  ASSERT_EQ(plan_times.size(), 3u);
  EXPECT_EQ(plan_times[0], 60);
  EXPECT_EQ(plan_times[1], 180);
  EXPECT_GE(plan_times[2], 480);
  EXPECT_LE(plan_times[2], 781);  // the spacing wait of at most 301 s comes on top
  auto control = f.connection->collection_control.lock_any();
  EXPECT_FALSE(control->relogin_enabled);
}

TEST(CollectionReloginRetry, ACancelledScheduleEndsTheThreadWithoutALogin) {
  ReloginFixture f;
  std::function<void()> task;
  f.connection->relogin_retry.spawn = [&task](std::function<void()> body) {
    task = std::move(body);
    return true;
  };
  f.connection->relogin_retry.pause = [] {};
  f.answers = {logged_in()};
  ASSERT_TRUE(collection_relogin_retry_start(f.world, "lab-main"));
  collection_relogin_reset(*f.connection);
  task();
  EXPECT_EQ(f.plans, 0);
}

TEST(CollectionReloginRetry, NothingIsScheduledWithoutARunsAccount) {
  ReloginFixture f;
  collection_relogin_clear(*f.connection);
  EXPECT_FALSE(collection_relogin_retry_start(f.world, "lab-main"));
}

}  // namespace
}  // namespace nivra::app
