// The refresh worker over a scripted engine: it starts after a complete run, checks
// every 300 s, gives way to a running collection, keeps a retryable failure as its
// refresh error, stops on a failure it cannot retry and retires when the connection it
// was started for goes. Time runs on fake clocks; the tests wait on the collection's
// condition variable, never on real time.
#include "collection/collection_refresh.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "collection/collection_failure_codes.hpp"
#include "collection/collection_run.hpp"
#include "collection/collection_state_probes.hpp"
#include "collection/connection_collection.hpp"
#include "connection/connection_binding.hpp"
#include "support/collection_run_support.hpp"
#include "support/road_fixture.hpp"

namespace nivra::app {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kNow = 1'800'000'000;

// One engine state per run or pass, all playing from one shared list of outcomes;
// once played out, every step is cancelled.
struct Script {
  std::mutex mutex;
  std::deque<CollectionStepOutcome> outcomes;
  std::atomic<int> runs{0};
  bool changed = false;
};

class ScriptedRun final : public CollectionEngineRun {
 public:
  explicit ScriptedRun(std::shared_ptr<Script> script) : script_(std::move(script)) {}
  CollectionStepOutcome run_window(CollectionStepContext&) override {
    std::lock_guard lock(script_->mutex);
    if (script_->outcomes.empty()) return CollectionStepOutcome::failure(kCollectionCancelled);
    auto next = script_->outcomes.front();
    script_->outcomes.pop_front();
    return next;
  }
  CollectionProgress progress() const override { return {}; }
  bool take_success_mark() override { return false; }
  CollectionReplayRecord replay() const override { return {}; }
  bool changed_data() const override { return script_->changed; }

 private:
  std::shared_ptr<Script> script_;
};

class ScriptedPort final : public CollectionWindowPort {
 public:
  std::unique_ptr<CollectionEngineRun> begin_run(bool) override {
    script->runs += 1;
    return std::make_unique<ScriptedRun>(script);
  }
  std::shared_ptr<Script> script = std::make_shared<Script>();
};

struct RefreshFixture {
  testing::RoadFixture road;
  base::FakeWallClock wall{base::WallReading{kNow, 0}};
  base::FakeMonotonicClock mono;
  std::shared_ptr<ScriptedPort> port = std::make_shared<ScriptedPort>();
  CollectionState* state = nullptr;
  std::optional<CheckedBinding> binding;
  std::mutex relogin_mutex;
  std::vector<std::string> relogins;
  testing::RunThreads threads;  // last: joined first

  RefreshFixture() {
    road.sign_in();
    testing::initial_sync_fresh(*road.connection, mono.now());
    state = &collection_state(*road.connection);
    state->hooks.wall = &wall;
    state->hooks.mono = &mono;
    state->hooks.engine = port;
    state->hooks.spawn = [this](std::string, std::function<void()> body) { return threads.spawn(std::move(body)); };
    state->hooks.step = std::make_shared<CollectionStepHooks>();
    state->hooks.step->rate_snapshot = [](std::string_view account) -> base::Result<market::RateSnapshot> {
      return market::RateSnapshot{std::string(account)};
    };
    std::weak_ptr<ConnectionState> weak = road.connection;
    state->hooks.refresh_start = [weak](const CheckedBinding& b) {
      if (auto held = weak.lock()) collection_refresh_start(held, b);
    };
    state->hooks.relogin_spawn = [this](std::string_view workspace) {
      std::lock_guard lock(relogin_mutex);
      relogins.emplace_back(workspace);
    };
    binding = connection_admission_check(road.connection, "lab-main").value();
  }
  ~RefreshFixture() { retire(); }

  // Ends the worker (a newer worker number retires the old one) so the threads join.
  void retire() {
    {
      auto s = state->shared.lock_any();
      s->refresh.current = s->refresh.sequence + 1000;
    }
    state->shared.notify_all();
    threads.join_all();
  }

  void script(std::initializer_list<CollectionStepOutcome> outcomes) {
    std::lock_guard lock(port->script->mutex);
    port->script->outcomes.insert(port->script->outcomes.end(), outcomes.begin(), outcomes.end());
  }
  void advance(std::chrono::seconds by) { testing::advance_clocks(*state, mono, wall, by); }
  template <class Ready>
  bool until_for(Ready ready, std::chrono::milliseconds most) {
    return testing::shared_until(*state, ready, most);
  }
  template <class Ready>
  bool until(Ready ready) {
    return until_for(ready, 10s);
  }
  std::optional<CollectionRefreshRecord> record() { return state->shared.lock_any()->refresh_record; }
  bool checked_at(std::int64_t at) {
    return until([&](const CollectionShared& s) {
      return s.refresh_record && s.refresh_record->last_checked_at == at && !s.refresh.reading;
    });
  }
  // The worker waits for its next wake, which it has already planned.
  bool worker_waiting() {
    return until([this](const CollectionShared& s) {
      return s.refresh.alive && !s.refresh.reading && s.refresh_record && !s.refresh_record->refreshing &&
             s.refresh_due && *s.refresh_due > mono.now();
    });
  }

  // A run that completes; the worker starts at its end.
  void complete_a_run() {
    script({CollectionStepOutcome::success(2)});
    ASSERT_TRUE(collection_run_start(road.connection, "lab-main", *binding).has_value());
    ASSERT_TRUE(until([](const CollectionShared& s) { return !s.running && s.refresh.alive; }));
  }
};

TEST(CollectionRefresh, AQuietAccountIsCheckedEveryThreeHundredSeconds) {
  RefreshFixture f;
  f.complete_a_run();
  auto first = f.record().value();
  EXPECT_EQ(first.workspace, "lab-main");
  EXPECT_EQ(first.last_checked_at, kNow);
  EXPECT_EQ(first.next_check_at, kNow + 300);
  EXPECT_EQ(first.data_changed_at, kNow);
  // The status shows the record.
  auto shown = collection_status_for_workspace(*f.road.connection, "lab-main").value();
  EXPECT_EQ(shown.next_check_at, kNow + 300);

  for (std::int64_t pass = 1; pass <= 2; ++pass) {
    f.script({CollectionStepOutcome::success(3)});
    ASSERT_TRUE(f.worker_waiting());
    f.advance(300s);
    ASSERT_TRUE(f.checked_at(kNow + 300 * pass)) << pass;
    auto r = f.record().value();
    EXPECT_EQ(r.next_check_at, kNow + 300 * (pass + 1));
    EXPECT_EQ(r.data_changed_at, kNow);  // nothing changed
    EXPECT_EQ(r.refresh_error_code, std::nullopt);
    EXPECT_FALSE(r.refreshing);
  }
  EXPECT_FALSE(collection_refresh_stale(*f.road.connection, "lab-main"));
}

TEST(CollectionRefresh, APassPausesFiveSecondsBetweenStepsAndRecordsChangedData) {
  RefreshFixture f;
  f.complete_a_run();
  f.port->script->changed = true;
  f.script({CollectionStepOutcome::success(0), CollectionStepOutcome::success(3)});
  ASSERT_TRUE(f.worker_waiting());
  f.advance(300s);
  // The second step comes only after five seconds of the pass's own pause.
  auto checked_again = [](const CollectionShared& s) {
    return s.refresh_record && s.refresh_record->last_checked_at != kNow && !s.refresh.reading;
  };
  for (int i = 0; i < 30 && !f.until_for(checked_again, 100ms); ++i) f.advance(1s);
  const auto r = f.record().value();
  ASSERT_TRUE(r.last_checked_at.has_value());
  EXPECT_GE(*r.last_checked_at, kNow + 305);
  EXPECT_EQ(r.data_changed_at, r.last_checked_at);
  EXPECT_EQ(r.next_check_at, *r.last_checked_at + 300);
}

TEST(CollectionRefresh, ARunningCollectionMakesThePassWaitThirtySeconds) {
  RefreshFixture f;
  f.complete_a_run();
  f.advance(100s);
  // A manual run pauses at its budget and stays registered.
  f.script({CollectionStepOutcome::success(0)});
  auto manual = collection_run_start(f.road.connection, "lab-main", *f.binding);
  ASSERT_TRUE(manual.has_value());
  ASSERT_TRUE(f.until([](const CollectionShared& s) { return s.status && s.status->phase == "pausedBudget"; }));
  const int runs = f.port->script->runs.load();
  f.advance(200s);
  ASSERT_TRUE(f.until(
      [](const CollectionShared& s) { return s.refresh_record && s.refresh_record->next_check_at == kNow + 330; }));
  auto r = f.record().value();
  EXPECT_EQ(r.refresh_error_code, std::nullopt);
  EXPECT_EQ(r.last_checked_at, kNow);
  EXPECT_EQ(f.port->script->runs.load(), runs);  // no pass began
  ASSERT_TRUE(collection_cancel_run(*f.road.connection, "lab-main", *manual->id).has_value());
  ASSERT_TRUE(f.until([](const CollectionShared& s) { return !s.running; }));
}

TEST(CollectionRefresh, FailedPassesKeepTheirCodeOrStopTheWorker) {
  struct Case {
    std::string_view code;
    bool goes_on;
    bool relogin;
  };
  const std::vector<Case> cases = {
      {kCollectionNetwork, true, false},
      {"COLLECTION_LEDGER_CONFLICT", true, false},
      {"COLLECTION_STALE", false, false},
      {kCollectionKreamBrowserClosed, false, true},
  };
  for (const auto& c : cases) {
    RefreshFixture f;
    f.complete_a_run();
    f.script({CollectionStepOutcome::failure(c.code)});
    ASSERT_TRUE(f.worker_waiting()) << c.code;
    f.advance(300s);
    ASSERT_TRUE(f.until([](const CollectionShared& s) {
      return s.refresh_record && s.refresh_record->refresh_error_code && !s.refresh.reading;
    })) << c.code;
    if (c.goes_on) {
      ASSERT_TRUE(f.worker_waiting()) << c.code;
      auto r = f.record().value();
      EXPECT_EQ(r.refresh_error_code, c.code);
      ASSERT_TRUE(r.next_check_at.has_value()) << c.code;
      EXPECT_GT(*r.next_check_at, kNow + 300) << c.code;
    } else {
      ASSERT_TRUE(f.until([](const CollectionShared& s) { return !s.refresh.alive; })) << c.code;
      auto r = f.record().value();
      EXPECT_EQ(r.refresh_error_code, c.code);
      EXPECT_EQ(r.next_check_at, std::nullopt) << c.code;
      EXPECT_FALSE(r.refreshing);
    }
    f.retire();
    std::lock_guard lock(f.relogin_mutex);
    EXPECT_EQ(f.relogins, c.relogin ? std::vector<std::string>{"lab-main"} : std::vector<std::string>{}) << c.code;
  }
}

TEST(CollectionRefresh, ASignOutRetiresTheWorkerAndRemovesTheRecord) {
  RefreshFixture f;
  f.complete_a_run();
  ASSERT_TRUE(f.worker_waiting());
  connection_state_invalidate(*f.road.connection, "lab-main", f.binding->authority_generation,
                              "COLLECTION_KREAM_LOGIN_EXPIRED");
  f.advance(0s);
  ASSERT_TRUE(f.until([](const CollectionShared& s) { return !s.refresh.alive && !s.refresh_record; }));
  f.threads.join_all();
  auto shown = collection_status_for_workspace(*f.road.connection, "lab-main").value();
  EXPECT_EQ(shown.last_checked_at, std::nullopt);
  EXPECT_EQ(shown.next_check_at, std::nullopt);
}

TEST(CollectionRefresh, ADueFullReadStartsAFullRunFirst) {
  RefreshFixture f;
  f.complete_a_run();
  ASSERT_TRUE(f.worker_waiting());
  const int runs = f.port->script->runs.load();
  f.script({CollectionStepOutcome::success(2)});
  f.advance(86'401s);
  // The full run completes and its end records a fresh check.
  ASSERT_TRUE(f.checked_at(kNow + 86'401));
  EXPECT_EQ(f.port->script->runs.load(), runs + 1);
  auto status = collection_status_for_workspace(*f.road.connection, "lab-main").value();
  EXPECT_EQ(status.phase, "complete");
}

TEST(CollectionRefresh, StaleOnlyWhileAWorkerLivesAndTheCheckIsOld) {
  struct Case {
    std::int64_t age;
    bool alive;
    bool error;
    std::string workspace;
    bool stale;
  };
  const std::vector<Case> cases = {
      {306, true, false, "lab-main", true},   {305, true, false, "lab-main", false},
      {306, false, false, "lab-main", false}, {306, true, true, "lab-main", false},
      {306, true, false, "lab-alt", false},
  };
  for (const auto& c : cases) {
    testing::RoadFixture road;
    base::FakeWallClock wall{base::WallReading{kNow, 0}};
    CollectionState& state = collection_state(*road.connection);
    state.hooks.wall = &wall;
    {
      auto s = state.shared.lock_any();
      s->refresh.alive = c.alive;
      s->refresh_record =
          CollectionRefreshRecord{c.workspace,
                                  kNow - c.age,
                                  std::nullopt,
                                  std::nullopt,
                                  c.error ? std::optional<std::string>("COLLECTION_NETWORK") : std::nullopt,
                                  false};
    }
    EXPECT_EQ(collection_refresh_stale(*road.connection, "lab-main"), c.stale) << c.age << " " << c.workspace;
  }
}

TEST(CollectionRefresh, RetryableCodes) {
  for (std::string_view code : {"COLLECTION_NETWORK", "COLLECTION_INTERNAL", "COLLECTION_CANCELLED",
                                "COLLECTION_CHECKPOINT_CONFLICT", "COLLECTION_TRAVERSAL_UNPROVEN"})
    EXPECT_TRUE(collection_code_refresh_retryable(code)) << code;
  for (std::string_view code :
       {"COLLECTION_CONNECTION_REQUIRED", "COLLECTION_STALE", "COLLECTION_KREAM_LOGIN_EXPIRED",
        "COLLECTION_KREAM_AUTH_REQUIRED", "COLLECTION_KREAM_BROWSER_CLOSED", "REFRESH_YIELDED", "WORK_BUSY", ""})
    EXPECT_FALSE(collection_code_refresh_retryable(code)) << code;
}

}  // namespace
}  // namespace nivra::app
