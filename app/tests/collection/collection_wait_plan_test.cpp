#include "collection/collection_wait_plan.hpp"

#include <gtest/gtest.h>

namespace nivra::app {
namespace {

constexpr std::int64_t kNow = 1'800'000'000;

struct Case {
  const char* what;
  std::string code;
  std::uint32_t granted_before = 0;
  std::string failure_class;
  market::RateSnapshot rate;
  std::optional<std::int64_t> wait;  // none: no retry
  bool rate_record = false;
};

TEST(CollectionWaitPlan, Table) {
  base::FakeWallClock wall({kNow, 0});
  auto rate_of = [](const market::RateSnapshot& snapshot) {
    return [snapshot](std::string_view) -> base::Result<market::RateSnapshot> { return snapshot; };
  };
  market::RateSnapshot none;
  market::RateSnapshot known;
  known.known_until = kNow + 600;
  market::RateSnapshot long_known;
  long_known.known_until = kNow + 4'000;
  market::RateSnapshot unknown;
  unknown.unknown_recheck_at = kNow + 900;
  market::RateSnapshot past;
  past.known_until = kNow - 10;
  market::RateSnapshot indefinite;
  indefinite.indefinite = true;
  const Case kCases[] = {
      {"network, transport", "COLLECTION_NETWORK", 0, "transport", none, 181},
      {"network, 5xx", "COLLECTION_NETWORK", 0, "5xx", none, 301},
      {"sixth failure", "COLLECTION_NETWORK", 5, "", none, std::nullopt},
      {"fifth failure still retried", "COLLECTION_NETWORK", 4, "", none, 181},
      {"replay", "COLLECTION_REPLAY_CONFLICT", 0, "", none, 181},
      {"rate, first", "COLLECTION_RATE_LIMITED", 0, "", none, 181},
      {"rate, two granted before", "COLLECTION_RATE_LIMITED", 2, "", none, 721},
      {"rate, fifth uses the cap", "COLLECTION_RATE_LIMITED", 4, "", none, 1'801},
      {"rate, known hold", "COLLECTION_RATE_LIMITED", 0, "", known, 601},
      {"rate, known hold past", "COLLECTION_RATE_LIMITED", 3, "", past, 1'441},
      {"rate, unknown recheck beyond the base", "COLLECTION_RATE_LIMITED", 0, "", unknown, 901, true},
      {"rate, known hold too long", "COLLECTION_RATE_LIMITED", 0, "", long_known, std::nullopt},
      {"rate, indefinite", "COLLECTION_RATE_LIMITED", 0, "", indefinite, std::nullopt},
      {"other code", "COLLECTION_STALE", 0, "", none, std::nullopt},
  };
  for (const Case& c : kCases) {
    WaitPlanRun run;
    run.auto_retry_count = c.granted_before;
    run.account_digest = std::string(64, 'c');
    run.failure_class = c.failure_class;
    auto grant = collection_wait_plan(run, c.code, rate_of(c.rate), wall);
    ASSERT_EQ(grant.has_value(), c.wait.has_value()) << c.what;
    if (!grant) {
      EXPECT_EQ(run.auto_retry_count, c.granted_before) << c.what;
      continue;
    }
    EXPECT_EQ(grant->wait_seconds, *c.wait) << c.what;
    EXPECT_EQ(grant->rate_record, c.rate_record) << c.what;
    EXPECT_EQ(grant->auto_retry_count, c.granted_before + 1) << c.what;
    EXPECT_EQ(run.auto_retry_count, c.granted_before + 1) << c.what;
  }
}

TEST(CollectionWaitPlan, RateLimitNeedsAnAccountAndItsRateState) {
  base::FakeWallClock wall({kNow, 0});
  WaitPlanRun run;
  EXPECT_FALSE(collection_wait_plan(run, "COLLECTION_RATE_LIMITED",
                                    [](std::string_view) -> base::Result<market::RateSnapshot> { return {}; }, wall));
  run.account_digest = std::string(64, 'c');
  EXPECT_FALSE(collection_wait_plan(
      run, "COLLECTION_RATE_LIMITED",
      [](std::string_view) -> base::Result<market::RateSnapshot> {
        return std::unexpected(base::Error{"IMAGE_INTERNAL", ""});
      },
      wall));
  base::FakeWallClock broken({-5, 0});
  EXPECT_FALSE(collection_wait_plan(
      run, "COLLECTION_RATE_LIMITED",
      [](std::string_view) -> base::Result<market::RateSnapshot> { return market::RateSnapshot{}; }, broken));
  EXPECT_EQ(run.auto_retry_count, 0u);
}

TEST(CollectionWaitPlan, ReplayConflictLimits) {
  base::FakeWallClock wall({kNow, 0});
  const struct {
    const char* what;
    bool active_only;
    CollectionReplayRecord replay;
    bool granted;
  } kCases[] = {
      {"within limits", false, {false, 14, {4, 4}}, true},
      {"run counter over", false, {true, 15, {}}, false},
      {"one key over", false, {true, 3, {1, 5}}, false},
      {"active-only without a record", true, {false, 1, {}}, false},
      {"active-only with a record", true, {true, 1, {1}}, true},
  };
  for (const auto& c : kCases) {
    WaitPlanRun run;
    run.active_only = c.active_only;
    run.replay = c.replay;
    EXPECT_EQ(collection_wait_plan(run, "COLLECTION_REPLAY_CONFLICT", {}, wall).has_value(), c.granted) << c.what;
  }
}

TEST(CollectionWaitPlan, OverrideReplacesOneWaitAndIsConsumedWithTheExpiryMark) {
  base::FakeWallClock wall({kNow, 0});
  WaitPlanRun run;
  run.retry_delay_override = 42;
  run.expiry_wait_mark = 1234;
  auto first = collection_wait_plan(run, "COLLECTION_NETWORK", {}, wall);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->wait_seconds, 42);
  EXPECT_EQ(first->expiry_wait_mark, 1234);
  EXPECT_EQ(run.retry_delay_override, std::nullopt);
  EXPECT_EQ(run.expiry_wait_mark, std::nullopt);
  auto second = collection_wait_plan(run, "COLLECTION_NETWORK", {}, wall);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->wait_seconds, 181);
  EXPECT_EQ(second->expiry_wait_mark, std::nullopt);
  // A refused plan keeps the override for a later grant.
  run.retry_delay_override = 7;
  EXPECT_FALSE(collection_wait_plan(run, "COLLECTION_STALE", {}, wall));
  EXPECT_EQ(run.retry_delay_override, 7);
}

}  // namespace
}  // namespace nivra::app
