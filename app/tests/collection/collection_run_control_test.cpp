// Run control end to end with a scripted engine: start, pause and resume, idle
// expiry, cancel, automatic rate waits. Time runs on fake clocks; the tests wait
// on the collection's condition variable, never on real time.
#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "collection/collection_commands.hpp"
#include "collection/collection_failure_codes.hpp"
#include "collection/collection_run.hpp"
#include "collection/connection_collection.hpp"
#include "connection/connection_binding.hpp"
#include "support/chrome_test_support.hpp"
#include "support/collection_run_support.hpp"
#include "support/road_fixture.hpp"

#include <fstream>
#include <sstream>

namespace nivra::app {
namespace {

using namespace std::chrono_literals;

// Plays a fixed list of outcomes; once played out, every step is cancelled.
class ScriptedEngine final : public CollectionEngineRun {
 public:
  explicit ScriptedEngine(std::shared_ptr<std::deque<CollectionStepOutcome>> script) : script_(std::move(script)) {}
  CollectionStepOutcome run_window(CollectionStepContext& context) override {
    steps += 1;
    last_generation = context.generation;
    std::lock_guard lock(mutex_);
    if (script_->empty()) return CollectionStepOutcome::failure(kCollectionCancelled);
    auto next = script_->front();
    script_->pop_front();
    return next;
  }
  CollectionProgress progress() const override {
    CollectionProgress p;
    p.pages_stored = 3;
    p.list_gets = 2;
    p.detail_gets = 1;
    p.category = "selling_bidding";
    return p;
  }
  bool take_success_mark() override { return false; }
  std::optional<CollectionFailureRecord> assemble_diagnostic_record(std::string_view point,
                                                                    std::string_view code) override {
    CollectionFailureRecord record;
    record.failure_point = std::string(point);
    record.error_code = std::string(code);
    return record;
  }
  CollectionReplayRecord replay() const override { return {}; }
  std::atomic<int> steps{0};
  std::atomic<std::uint64_t> last_generation{0};

 private:
  std::mutex mutex_;
  std::shared_ptr<std::deque<CollectionStepOutcome>> script_;
};

class ScriptedPort final : public CollectionWindowPort {
 public:
  std::unique_ptr<CollectionEngineRun> begin_run(bool) override {
    return std::make_unique<ScriptedEngine>(script);
  }
  std::shared_ptr<std::deque<CollectionStepOutcome>> script = std::make_shared<std::deque<CollectionStepOutcome>>();
};

constexpr std::int64_t kNow = 1'800'000'000;

using testing::RunThreads;

struct RunFixture {
  testing::RoadFixture road;
  base::FakeWallClock wall{base::WallReading{kNow, 0}};
  base::FakeMonotonicClock mono;
  std::shared_ptr<ScriptedPort> port = std::make_shared<ScriptedPort>();
  CollectionState* state = nullptr;
  std::optional<CheckedBinding> binding;
  RunThreads threads;  // last: joined first

  // `first_sync`: no fresh initial sync, so the run holds history and a complete
  // run starts its follow-up run.
  explicit RunFixture(std::chrono::nanoseconds slice = 100ms, bool first_sync = false) {
    road.sign_in();
    if (!first_sync) testing::initial_sync_fresh(*road.connection, mono.now());
    state = &collection_state(*road.connection);
    state->hooks.wall = &wall;
    state->hooks.mono = &mono;
    state->hooks.engine = port;
    state->hooks.run_slice = slice;
    state->hooks.spawn = [this](std::string, std::function<void()> body) { return threads.spawn(std::move(body)); };
    state->hooks.step = std::make_shared<CollectionStepHooks>();
    state->hooks.step->rate_snapshot = [](std::string_view account) -> base::Result<market::RateSnapshot> {
      return market::RateSnapshot{std::string(account)};
    };
    auto issued = connection_admission_check(road.connection, "lab-main");
    EXPECT_TRUE(issued.has_value());
    if (issued) binding = *issued;
  }

  void script(std::initializer_list<CollectionStepOutcome> outcomes) {
    port->script->insert(port->script->end(), outcomes.begin(), outcomes.end());
  }

  // Moves both clocks on and wakes the run thread.
  void advance(std::chrono::seconds by) { testing::advance_clocks(*state, mono, wall, by); }

  // Waits (on the condition variable, 10 s at most) until `ready` holds.
  template <class Ready>
  bool until(Ready ready) {
    return testing::shared_until(*state, ready, 10s);
  }
  bool phase_is(std::string_view phase) {
    return until([&](const CollectionShared& s) { return s.status && s.status->phase == phase; });
  }
  bool run_ended() {
    return until([](const CollectionShared& s) { return !s.running.has_value(); });
  }
  CollectionStatus stored() { return *state->shared.lock_any()->status; }

  CollectionStatus start() {
    auto first = collection_run_start(road.connection, "lab-main", *binding);
    EXPECT_TRUE(first.has_value()) << (first ? "" : first.error().code);
    return first ? *first : CollectionStatus{};
  }
};

TEST(CollectionRunControl, StartRegistersTheRunAndASecondStartIsBusy) {
  RunFixture f(100ms, true);
  f.script({CollectionStepOutcome::success(0)});
  const CollectionStatus first = f.start();
  EXPECT_EQ(first.phase, "verifying");
  ASSERT_TRUE(first.id.has_value());
  EXPECT_TRUE(collection_run_id_check(*first.id).has_value());
  EXPECT_NE(first.generation, 0u);
  EXPECT_TRUE(first.history_hold);  // no fresh initial sync: a first sync holds history
  ASSERT_TRUE(f.phase_is("pausedBudget"));

  auto again = collection_run_start(f.road.connection, "lab-main", *f.binding);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().code, "WORK_BUSY");
  ASSERT_TRUE(collection_cancel_run(*f.road.connection, "lab-main", *first.id).has_value());
  ASSERT_TRUE(f.run_ended());
}

TEST(CollectionRunControl, BudgetPauseThenResumeWithinTheIdleTimeContinues) {
  RunFixture f;
  f.script({CollectionStepOutcome::success(0), CollectionStepOutcome::success(2)});
  const CollectionStatus first = f.start();
  ASSERT_TRUE(f.phase_is("pausedBudget"));
  const CollectionStatus paused = f.stored();
  EXPECT_TRUE(paused.can_resume);
  EXPECT_EQ(paused.idle_expires_at, kNow + 300);
  EXPECT_EQ(paused.error_code, "COLLECTION_BUDGET_PAUSED");
  EXPECT_EQ(paused.pages_stored, 3u);
  EXPECT_EQ(paused.targets_used, 3u);

  f.advance(299s);
  auto resumed = collection_resume_run(*f.road.connection, "lab-main", *first.id);
  ASSERT_TRUE(resumed.has_value()) << resumed.error().code;
  EXPECT_EQ(resumed->phase, "verifying");
  EXPECT_FALSE(resumed->can_resume);
  ASSERT_TRUE(f.run_ended());
  const CollectionStatus done = f.stored();
  EXPECT_EQ(done.phase, "complete");
  EXPECT_EQ(done.coverage_mode, "verifiedTraversal");
  EXPECT_TRUE(done.cursor_closed && done.active_ready && done.applied && done.published);
  EXPECT_EQ(done.error_code, std::nullopt);
  EXPECT_EQ(collection_status_fault(done, "lab-main"), std::nullopt);
}

TEST(CollectionRunControl, APauseWithoutResumeExpiresAfterThreeHundredSeconds) {
  RunFixture f;
  f.script({CollectionStepOutcome::success(0)});
  const CollectionStatus first = f.start();
  ASSERT_TRUE(f.phase_is("pausedBudget"));
  f.advance(300s);
  ASSERT_TRUE(f.run_ended());
  const CollectionStatus ended = f.stored();
  EXPECT_EQ(ended.phase, "failed");
  EXPECT_EQ(ended.error_code, "COLLECTION_IDLE_EXPIRED");
  EXPECT_FALSE(ended.can_resume);
  EXPECT_EQ(ended.idle_expires_at, std::nullopt);
  // The run is over: nothing is paused any more.
  EXPECT_EQ(collection_resume_run(*f.road.connection, "lab-main", *first.id).error().code, "WORK_BUSY");
  // The lease came back: a new run may start.
  f.script({CollectionStepOutcome::success(0)});
  const CollectionStatus next = f.start();
  ASSERT_TRUE(f.until([&](const CollectionShared& s) {
    return s.status && s.status->id == next.id && s.status->phase == kPhasePausedBudget;
  }));
  ASSERT_TRUE(collection_cancel_run(*f.road.connection, "lab-main", *next.id).has_value());
  ASSERT_TRUE(f.run_ended());
}

TEST(CollectionRunControl, CancelAnswersAtOnceAndTheThreadEndsOnTheWakeUp) {
  // A run slice far longer than the test's wait: only the cancel's wake-up can end the pause in time.
  RunFixture f(std::chrono::hours(1));
  f.script({CollectionStepOutcome::success(0)});
  const CollectionStatus first = f.start();
  ASSERT_TRUE(f.phase_is("pausedBudget"));
  const auto before = f.mono.now();

  auto cancelled = collection_cancel_run(*f.road.connection, "lab-main", *first.id);
  ASSERT_TRUE(cancelled.has_value()) << cancelled.error().code;
  EXPECT_EQ(cancelled->phase, "cancelling");
  EXPECT_FALSE(cancelled->can_resume);
  EXPECT_EQ(cancelled->error_code, "COLLECTION_CANCELLED");
  ASSERT_TRUE(f.run_ended());
  EXPECT_EQ(f.mono.now(), before);  // no fake time had to pass
  EXPECT_EQ(f.stored().phase, "cancelled");
  EXPECT_EQ(f.stored().error_code, "COLLECTION_CANCELLED");
  // The generation moved on: the same cancel again is refused.
  EXPECT_EQ(collection_cancel_run(*f.road.connection, "lab-main", *first.id).error().code, "COLLECTION_CANCELLED");
}

TEST(CollectionRunControl, RateLimitedStepWaitsThenContinuesByItself) {
  RunFixture f;
  f.script({CollectionStepOutcome::failure(kCollectionRateLimited), CollectionStepOutcome::success(2)});
  f.start();
  ASSERT_TRUE(f.phase_is("waitingRate"));
  const CollectionStatus waiting = f.stored();
  EXPECT_EQ(waiting.error_code, "COLLECTION_RATE_LIMITED");
  EXPECT_EQ(waiting.idle_expires_at, kNow + 181);
  EXPECT_FALSE(waiting.can_resume);
  f.advance(181s);
  ASSERT_TRUE(f.run_ended());
  EXPECT_EQ(f.stored().phase, "complete");
}

TEST(CollectionRunControl, StepOutcomesBecomePhases) {
  const struct {
    CollectionStepOutcome outcome;
    const char* phase;
    std::optional<std::string> code;
  } kCases[] = {
      {CollectionStepOutcome::failure(kCollectionStale), "failed", "COLLECTION_STALE"},
      {CollectionStepOutcome::failure(kCollectionReplayConflict), "needsCheck", "COLLECTION_REPLAY_CONFLICT"},
      {CollectionStepOutcome::failure(kCollectionPageNeedsCheck), "needsCheck", "COLLECTION_PAGE_NEEDS_CHECK"},
      {CollectionStepOutcome::success(1), "needsCheck", "COLLECTION_TOTAL_BASIS_UNPROVEN"},
      {CollectionStepOutcome::success(3), "needsCheck", "COLLECTION_TOTAL_BASIS_UNPROVEN"},
  };
  for (const auto& c : kCases) {
    RunFixture f(100ms, true);
    // A first sync reads the active lists only: its replay conflict without a
    // replay record gets no automatic retry.
    f.script({c.outcome});
    f.start();
    ASSERT_TRUE(f.run_ended()) << c.phase;
    EXPECT_EQ(f.stored().phase, c.phase);
    EXPECT_EQ(f.stored().error_code, c.code);
    EXPECT_EQ(collection_status_fault(f.stored(), "lab-main"), std::nullopt) << c.phase;
  }
}

TEST(CollectionRunControl, FirstSyncCompletionStartsTheFollowUpRun) {
  RunFixture f(100ms, true);
  f.script({CollectionStepOutcome::success(2), CollectionStepOutcome::success(0)});
  const CollectionStatus first = f.start();
  EXPECT_TRUE(first.history_hold);
  // The follow-up run pauses at its budget: a new id, follow-up flag set, hold still set.
  ASSERT_TRUE(f.until([&](const CollectionShared& s) {
    return s.status && s.status->id != first.id && s.status->phase == kPhasePausedBudget;
  }));
  const CollectionStatus follow = f.stored();
  EXPECT_TRUE(follow.history_follow_up);
  EXPECT_TRUE(collection_history_hold_get(*f.state));
  auto cancelled = collection_cancel_run(*f.road.connection, "lab-main", *follow.id);
  ASSERT_TRUE(cancelled.has_value());
  ASSERT_TRUE(f.run_ended());
}

TEST(CollectionRunControl, ResumeAndCancelRefusals) {
  RunFixture f;
  f.script({CollectionStepOutcome::success(0)});
  const CollectionStatus first = f.start();
  ASSERT_TRUE(f.phase_is("pausedBudget"));
  const std::string other = "0f8fad5b-d9cb-469f-a165-70867728950e";
  EXPECT_EQ(collection_resume_run(*f.road.connection, "lab-main", other).error().code, "COLLECTION_NOT_FOUND");
  EXPECT_EQ(collection_resume_run(*f.road.connection, "lab-alt", *first.id).error().code, "COLLECTION_NOT_FOUND");
  EXPECT_EQ(collection_cancel_run(*f.road.connection, "lab-main", other).error().code, "COLLECTION_NOT_FOUND");
  // The idle deadline is exclusive: at 300 seconds the pause is over for a resume.
  f.mono.advance(1s);  // the run thread stays paused: its clock is far from 300 s
  f.wall.advance_ms(300'000);
  EXPECT_EQ(collection_resume_run(*f.road.connection, "lab-main", *first.id).error().code,
            "COLLECTION_IDLE_EXPIRED");
  ASSERT_TRUE(collection_cancel_run(*f.road.connection, "lab-main", *first.id).has_value());
  ASSERT_TRUE(f.run_ended());
}

TEST(CollectionRunControl, AFailedStepWritesTheDiagnosticFileAndACancelLeavesIt) {
  testing::TempDir dir;
  RunFixture f;
  f.road.connection->market_store_path = dir.path / "market.sqlite3";
  const auto file = dir.path / "collection-diagnostic-last.json";
  auto read = [&] {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  };
  f.script({CollectionStepOutcome::failure(kCollectionStale)});
  f.start();
  ASSERT_TRUE(f.run_ended());
  const std::string written = read();
  EXPECT_NE(written.find("\"COLLECTION_STALE\""), std::string::npos) << written;
  EXPECT_NE(written.find("\"outside_engine_step\""), std::string::npos) << written;

  f.script({CollectionStepOutcome::failure(kCollectionCancelled)});
  f.start();
  ASSERT_TRUE(f.run_ended());
  EXPECT_EQ(f.stored().phase, "cancelled");
  EXPECT_EQ(read(), written);
}

TEST(CollectionRunControl, StatusOfAWorkspaceWithoutARunIsIdleWithTheHold) {
  RunFixture f;
  collection_history_hold_set(*f.state, true);
  auto idle = collection_status_for_workspace(*f.road.connection, "lab-alt");
  ASSERT_TRUE(idle.has_value());
  EXPECT_EQ(idle->phase, "idle");
  EXPECT_EQ(idle->id, std::nullopt);
  EXPECT_EQ(idle->generation, 0u);
  EXPECT_TRUE(idle->history_hold);
  EXPECT_EQ(collection_status_for_workspace(*f.road.connection, "LAB-MAIN").error().code, "SCOPE_MISMATCH");
}

TEST(CollectionRunControl, PoisonedCollectionLockNeverCrashes) {
  RunFixture f;
  testing::break_lock(f.state->shared);
  EXPECT_EQ(collection_status_for_workspace(*f.road.connection, "lab-main").error().code, "COLLECTION_INTERNAL");
  EXPECT_EQ(collection_run_start(f.road.connection, "lab-main", *f.binding).error().code, "COLLECTION_INTERNAL");
  EXPECT_TRUE(collection_refresh_reading(*f.road.connection));
  EXPECT_FALSE(collection_history_hold_get(*f.state));
  EXPECT_FALSE(collection_history_hold_set(*f.state, true));
}

TEST(CollectionRunControl, PublicationRefusesAStatusThatConflictsWithTheStoredOne) {
  CollectionStatus stored = collection_status_idle("lab-main", false);
  const std::optional<std::string> none;
  const std::optional<std::string> network = "COLLECTION_NETWORK";
  const std::optional<std::string> cancelled = "COLLECTION_CANCELLED";
  EXPECT_FALSE(collection_status_conflicts(none, "lab-main", stored));
  EXPECT_FALSE(collection_status_conflicts(network, "lab-main", stored));
  EXPECT_TRUE(collection_status_conflicts(none, "lab-alt", stored));
  // A pause or a rate wait is followed by the run's next status.
  stored.error_code = "COLLECTION_RATE_LIMITED";
  EXPECT_FALSE(collection_status_conflicts(none, "lab-main", stored));
  EXPECT_FALSE(collection_status_conflicts(network, "lab-main", stored));
  // A cancel's mark stays.
  stored.error_code = cancelled;
  EXPECT_TRUE(collection_status_conflicts(none, "lab-main", stored));
  EXPECT_TRUE(collection_status_conflicts(network, "lab-main", stored));
  EXPECT_FALSE(collection_status_conflicts(cancelled, "lab-main", stored));
}

TEST(CollectionRunControl, RefreshCheckIsRecordedOnlyForTheRunningWorker) {
  CollectionState state;
  {
    auto s = state.shared.lock_any();
    s->refresh.current = 7;  // the running worker's number
    s->refresh_record = CollectionRefreshRecord{"lab-main", 100, 400, 50, std::string("COLLECTION_NETWORK"), true};
  }
  collection_refresh_record_checked(state, 6, {200, true, 500});
  EXPECT_EQ(state.shared.lock_any()->refresh_record->last_checked_at, 100);
  // No check time, data changed: only the next check moves.
  collection_refresh_record_checked(state, 7, {std::nullopt, true, 600});
  auto r = *state.shared.lock_any()->refresh_record;
  EXPECT_EQ(r.last_checked_at, 100);
  EXPECT_EQ(r.data_changed_at, 50);
  EXPECT_EQ(r.next_check_at, 600);
  EXPECT_FALSE(r.refreshing);
  EXPECT_EQ(r.refresh_error_code, std::nullopt);
  collection_refresh_record_checked(state, 7, {300, true, std::nullopt});
  r = *state.shared.lock_any()->refresh_record;
  EXPECT_EQ(r.last_checked_at, 300);
  EXPECT_EQ(r.data_changed_at, 300);
  EXPECT_EQ(r.next_check_at, std::nullopt);
}

}  // namespace
}  // namespace nivra::app

namespace nivra::app {
namespace {

TEST(CollectionRunControl, ReloginResetEndsThePendingRetryAndClearForgetsTheAccount) {
  testing::RoadFixture road;
  {
    auto control = road.connection->collection_control.lock_any();
    control->relogin_enabled = true;
    control->relogin_retry_at = 123;
    control->relogin_epoch = 4;
  }
  collection_state(*road.connection).shared.lock_any()->relogin_account = std::string(64, 'c');
  collection_relogin_reset(*road.connection);
  {
    auto control = road.connection->collection_control.lock_any();
    EXPECT_FALSE(control->relogin_enabled);
    EXPECT_EQ(control->relogin_retry_at, std::nullopt);
    EXPECT_EQ(control->relogin_epoch, 5u);
  }
  EXPECT_TRUE(collection_state(*road.connection).shared.lock_any()->relogin_account.has_value());
  collection_relogin_clear(*road.connection);
  EXPECT_EQ(road.connection->collection_control.lock_any()->relogin_epoch, 6u);
  EXPECT_FALSE(collection_state(*road.connection).shared.lock_any()->relogin_account.has_value());
}

}  // namespace
}  // namespace nivra::app
