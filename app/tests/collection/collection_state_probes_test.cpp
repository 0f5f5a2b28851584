// The collection state probes and the relogin tally under the collection lock: what
// each answers, and the fallback each gives when the lock is poisoned.
#include "collection/collection_state_probes.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "connection/connection_member.hpp"
#include "support/road_fixture.hpp"

namespace nivra::app {
namespace {

constexpr std::int64_t kNow = 1'800'000'000;

void poison(CollectionState& state) {
  (void)state.shared.with_lock(base::Error{"X", ""}, [](CollectionShared&) -> int { throw std::runtime_error("x"); });
  ASSERT_TRUE(state.shared.poisoned());
}

TEST(CollectionStateProbes, AnswersAndPoisonedFallbacks) {
  CollectionState state;
  EXPECT_FALSE(collection_running_get(state));
  {
    auto s = state.shared.lock_any();
    s->running = 4;
    s->refresh.current = 9;
  }
  EXPECT_TRUE(collection_running_get(state));
  EXPECT_FALSE(collection_state_moved(state, 9));
  EXPECT_TRUE(collection_state_moved(state, 8));
  collection_relogin_tally_apply(state, ReloginTallyOp::kBegin, 100);
  EXPECT_EQ(collection_relogin_tally_snapshot(state, "none"), (ReloginSnapshot{1, 0, "none"}));
  collection_relogin_tally_apply(state, ReloginTallyOp::kRollback, 0);
  EXPECT_EQ(collection_relogin_tally_snapshot(state, "none").attempts, 0u);

  poison(state);
  EXPECT_TRUE(collection_running_get(state));
  EXPECT_TRUE(collection_state_moved(state, 9));
  EXPECT_EQ(collection_relogin_tally_snapshot(state, "ok"), (ReloginSnapshot{0, 0, "ok"}));
  collection_state_barrier(state);  // a poisoned lock is taken and given back all the same
}

TEST(CollectionStateProbes, OutcomesCountAtTheCollectionClock) {
  struct Case {
    std::int64_t clock;
    std::string outcome;
    std::int64_t recorded_at;
    std::uint32_t successes;
  };
  const std::vector<Case> cases = {{kNow, "ok", kNow, 1}, {kNow, "failed", kNow, 0}, {-5, "ok", 0, 1}};
  for (const auto& c : cases) {
    CollectionState state;
    base::FakeWallClock wall{base::WallReading{c.clock, 0}};
    state.hooks.wall = &wall;
    EXPECT_EQ(collection_relogin_tally_outcome(state, c.outcome), (ReloginSnapshot{0, c.successes, c.outcome}));
    auto s = state.shared.lock_any();
    EXPECT_EQ(s->relogin_tally.last_time, c.recorded_at) << c.outcome << " " << c.clock;
    EXPECT_EQ(s->relogin_tally.last_outcome, c.outcome);
  }
}

TEST(CollectionStateProbes, RecentCheckHoldsForSixHundredSeconds) {
  struct Case {
    std::int64_t age;
    bool error;
    std::string workspace;
    std::int64_t clock;
    bool recent;
  };
  const std::vector<Case> cases = {
      {600, false, "lab-main", kNow, true}, {601, false, "lab-main", kNow, false}, {0, false, "lab-main", kNow, true},
      {-1, false, "lab-main", kNow, false}, {10, true, "lab-main", kNow, false},   {10, false, "lab-alt", kNow, false},
      {10, false, "lab-main", -1, false},
  };
  for (const auto& c : cases) {
    CollectionState state;
    base::FakeWallClock wall{base::WallReading{c.clock, 0}};
    state.hooks.wall = &wall;
    state.shared.lock_any()->refresh_record =
        CollectionRefreshRecord{c.workspace,
                                kNow - c.age,
                                std::nullopt,
                                std::nullopt,
                                c.error ? std::optional<std::string>("COLLECTION_NETWORK") : std::nullopt,
                                false};
    EXPECT_EQ(collection_recent_check(state, "lab-main"), c.recent) << c.age << " " << c.workspace << " " << c.clock;
  }
  CollectionState empty;
  EXPECT_FALSE(collection_recent_check(empty, "lab-main"));
}

TEST(CollectionStateProbes, ReloginPendingOnlyForItsOwnEpoch) {
  testing::RoadFixture road;
  ConnectionState& connection = *road.connection;
  {
    auto control = connection.collection_control.lock_any();
    control->relogin_epoch = 3;
    control->relogin_enabled = true;
  }
  EXPECT_TRUE(collection_relogin_pending(connection, 3));
  EXPECT_FALSE(collection_relogin_pending(connection, 2));
  connection.collection_control.lock_any()->relogin_cancel();
  EXPECT_FALSE(collection_relogin_pending(connection, 3));
  EXPECT_FALSE(collection_relogin_pending(connection, 4));
}

TEST(CollectionStateProbes, ProfilePairNeedsAMemberWithBothTexts) {
  testing::RoadFixture road;
  ConnectionState& connection = *road.connection;
  EXPECT_EQ(member_session_profile_pair(connection), std::nullopt);
  {
    auto sessions = connection.browser.lock_any();
    sessions->member = MemberSession{};
    sessions->member->member_hash = std::string(64, 'a');
  }
  EXPECT_EQ(member_session_profile_pair(connection), std::nullopt);  // no member-name digest
  connection.browser.lock_any()->member->member_name_hash = std::string(64, 'f');
  EXPECT_EQ(member_session_profile_pair(connection), std::pair(std::string(64, 'a'), std::string(64, 'f')));
}

}  // namespace
}  // namespace nivra::app
