// One step of a run, driven directly: the session checks before the engine, the
// collection-step flag around the engine call, the boundary check after it, and
// the soft-retry rule.
#include <gtest/gtest.h>

#include <functional>

#include "collection/collection_failure_codes.hpp"
#include "collection/collection_run.hpp"
#include "connection/connection_binding.hpp"
#include "market_read/request_clock.hpp"
#include "support/road_fixture.hpp"

namespace nivra::app {
namespace {

constexpr std::int64_t kNow = 1'800'000'000;

// Runs `body` as the engine's window.
class LambdaEngine final : public CollectionEngineRun {
 public:
  explicit LambdaEngine(std::function<CollectionStepOutcome(CollectionStepContext&)> body) : body_(std::move(body)) {}
  CollectionStepOutcome run_window(CollectionStepContext& context) override { return body_(context); }
  CollectionProgress progress() const override { return {}; }
  bool take_success_mark() override { return false; }
  CollectionReplayRecord replay() const override { return {}; }

 private:
  std::function<CollectionStepOutcome(CollectionStepContext&)> body_;
};

struct StepFixture {
  testing::RoadFixture road;
  base::FakeWallClock wall{base::WallReading{kNow, 0}};
  base::FakeMonotonicClock mono;
  CollectionRun run;

  StepFixture() {
    road.sign_in();
    CollectionState& state = collection_state(*road.connection);
    state.hooks.wall = &wall;
    state.hooks.mono = &mono;
    run.workspace = "lab-main";
    run.id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    run.binding = connection_admission_check(road.connection, "lab-main").value();
    run.lease = connection_work_lock_acquire(road.connection->work_lock, std::chrono::nanoseconds(0));
    run.generation = run.lease.ticket();
  }
  void engine(std::function<CollectionStepOutcome(CollectionStepContext&)> body) {
    run.engine = std::make_unique<LambdaEngine>(std::move(body));
  }
  CollectionStepOutcome step() { return collection_step(*road.connection, run); }
};

TEST(CollectionStep, ChecksBeforeTheEngine) {
  const struct {
    const char* what;
    void (*change)(StepFixture&);
    const char* code;
  } kCases[] = {
      {"no session", [](StepFixture& f) { f.road.connection->holder_backed_for_tests.reset(); },
       "COLLECTION_CONNECTION_REQUIRED"},
      {"clock before the epoch", [](StepFixture& f) { f.wall.set({-1, 0}); }, "COLLECTION_CLOCK_INVALID"},
      {"generation moved on", [](StepFixture& f) { f.road.connection->work_lock->ticket_counter.fetch_add(1); },
       "COLLECTION_CANCELLED"},
      {"poisoned session lock", [](StepFixture& f) { testing::break_lock(f.road.connection->browser); },
       "COLLECTION_INTERNAL"},
      {"no engine", [](StepFixture& f) { f.run.engine.reset(); }, "COLLECTION_INTERNAL"},
  };
  for (const auto& c : kCases) {
    StepFixture f;
    bool called = false;
    f.engine([&](CollectionStepContext&) {
      called = true;
      return CollectionStepOutcome::success(2);
    });
    c.change(f);
    EXPECT_EQ(f.step(), CollectionStepOutcome::failure(c.code)) << c.what;
    EXPECT_FALSE(called) << c.what;
  }
}

TEST(CollectionStep, TheCollectionFlagIsSetOnlyWhileTheStepRuns) {
  StepFixture f;
  bool during = false;
  bool thread_mark = false;
  f.engine([&](CollectionStepContext& context) {
    during = collection_active().load();
    thread_mark = read_scope().collection;
    EXPECT_EQ(context.stage, "window");
    return CollectionStepOutcome::success(0);
  });
  ASSERT_FALSE(collection_active().load());
  EXPECT_EQ(f.step(), CollectionStepOutcome::success(0));
  EXPECT_TRUE(during);
  EXPECT_TRUE(thread_mark);
  EXPECT_FALSE(collection_active().load());
  EXPECT_FALSE(read_scope().collection);
  EXPECT_EQ(f.run.stage, "boundary");
  EXPECT_EQ(f.run.last_check_at, kNow);
}

TEST(CollectionStep, BoundaryCheckAfterASuccessfulWindow) {
  // The engine's pending code comes first.
  {
    StepFixture f;
    f.engine([](CollectionStepContext& context) {
      context.pending_code = "COLLECTION_PAGE_LIMIT";
      return CollectionStepOutcome::success(2);
    });
    EXPECT_EQ(f.step(), CollectionStepOutcome::failure("COLLECTION_PAGE_LIMIT"));
  }
  // A cancel during the window ends the step at the boundary.
  {
    StepFixture f;
    f.engine([&f](CollectionStepContext&) {
      f.road.connection->work_lock->ticket_counter.fetch_add(1);
      return CollectionStepOutcome::success(2);
    });
    EXPECT_EQ(f.step(), CollectionStepOutcome::failure("COLLECTION_CANCELLED"));
  }
  // A boundary time earlier than the run's last one is a broken clock.
  {
    StepFixture f;
    f.engine([](CollectionStepContext&) { return CollectionStepOutcome::success(0); });
    f.run.last_check_at = kNow + 5;
    EXPECT_EQ(f.step(), CollectionStepOutcome::failure("COLLECTION_CLOCK_INVALID"));
  }
}

TEST(CollectionStep, SoftRetryTurnsASpentBudgetIntoAPauseAndCounts) {
  StepFixture f;
  int round = 0;
  f.engine([&round](CollectionStepContext& context) {
    round += 1;
    if (round <= 2) {
      context.soft_retry_requested = true;
      return CollectionStepOutcome::failure(kCollectionBudgetPaused);
    }
    if (round == 3) return CollectionStepOutcome::failure(kCollectionBudgetPaused);  // no mark: stays a failure
    return CollectionStepOutcome::success(0);
  });
  EXPECT_EQ(f.step(), CollectionStepOutcome::success(0));
  EXPECT_EQ(f.step(), CollectionStepOutcome::success(0));
  EXPECT_EQ(f.run.soft_retries, 2u);
  EXPECT_EQ(f.step(), CollectionStepOutcome::failure(kCollectionBudgetPaused));
  EXPECT_EQ(f.run.soft_retries, 2u);
  EXPECT_EQ(f.step(), CollectionStepOutcome::success(0));
  EXPECT_EQ(f.run.soft_retries, 0u);
}

TEST(CollectionStep, AThrowingEngineFailsTheStepWithoutPoisoningTheSessions) {
  StepFixture f;
  f.engine([](CollectionStepContext&) -> CollectionStepOutcome { throw std::runtime_error("engine fault"); });
  EXPECT_EQ(f.step(), CollectionStepOutcome::failure(kCollectionInternal));
  EXPECT_FALSE(f.road.connection->browser.poisoned());
  EXPECT_FALSE(collection_active().load());
}

}  // namespace
}  // namespace nivra::app
