// Relogin during a collection, with real Chromium and chromedriver against the fake
// marketplace and vendor: the member signs in, the marketplace account is signed in
// with a saved password, and a run whose engine is scripted goes through the real
// member check and page checks before every step. Between steps the test signs the
// browser out (the access-token cookie removed); the run's clocks are fakes.
#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "browser/connection_chrome.hpp"
#include "collection/collection_browser_checks.hpp"
#include "collection/collection_failure_codes.hpp"
#include "collection/collection_run.hpp"
#include "collection/connection_collection.hpp"
#include "connection/connection_binding.hpp"
#include "connection/connection_commands.hpp"
#include "fake_peers_process.hpp"
#include "support/chrome_test_support.hpp"
#include "support/collection_run_support.hpp"
#include "support/fake_connection.hpp"

namespace nivra::app {
namespace {

using namespace std::chrono_literals;
using nivra::fakes::shared_fake_peers;

// Every step fails with a passing network trouble (an automatic retry follows)
// until the script says otherwise.
class ScriptedEngine final : public CollectionEngineRun {
 public:
  explicit ScriptedEngine(std::shared_ptr<std::deque<CollectionStepOutcome>> script) : script_(std::move(script)) {}
  CollectionStepOutcome run_window(CollectionStepContext&) override {
    std::lock_guard lock(mutex_);
    if (script_->empty()) return CollectionStepOutcome::failure(kCollectionNetwork);
    auto next = script_->front();
    script_->pop_front();
    return next;
  }
  CollectionProgress progress() const override { return {}; }
  bool take_success_mark() override { return false; }
  CollectionReplayRecord replay() const override { return {}; }
  std::optional<CollectionFailureRecord> assemble_diagnostic_record(std::string_view point,
                                                                    std::string_view code) override {
    CollectionFailureRecord record;
    record.failure_point = std::string(point);
    record.error_code = std::string(code);
    return record;
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<std::deque<CollectionStepOutcome>> script_;
};

class ScriptedPort final : public CollectionWindowPort {
 public:
  std::unique_ptr<CollectionEngineRun> begin_run(bool) override { return std::make_unique<ScriptedEngine>(script); }
  std::shared_ptr<std::deque<CollectionStepOutcome>> script = std::make_shared<std::deque<CollectionStepOutcome>>();
};

struct ReloginRun {
  testing::TempDir dir;
  std::shared_ptr<ConnectionState> connection;
  base::FakeWallClock wall{base::WallReading{base::system_wall_clock().now().seconds, 0}};
  base::FakeMonotonicClock mono;
  std::shared_ptr<ScriptedPort> port = std::make_shared<ScriptedPort>();
  CollectionState* state = nullptr;
  testing::RunThreads threads;  // last: joined first

  ReloginRun() {
    ::setenv("NIVRA_KREAM_TRACE_FILE", (dir.path / "trace.log").c_str(), 1);
    shared_fake_peers().scenario("api-me", "default");
    connection = testing::fake_connection_state(dir.path);
    // The data folder holds no journal of marketplace writes.
    connection_state_set_data_dir(*connection, dir.path / "data");
    state = &collection_state(*connection);
    state->hooks.wall = &wall;
    state->hooks.mono = &mono;
    state->hooks.engine = port;
    state->hooks.spawn = [this](std::string, std::function<void()> body) { return threads.spawn(std::move(body)); };
    state->hooks.step = std::make_shared<CollectionStepHooks>();
    collection_browser_check_hooks(*state->hooks.step);
    state->hooks.step->rate_snapshot = [](std::string_view account) -> base::Result<market::RateSnapshot> {
      return market::RateSnapshot{std::string(account)};
    };
  }
  ~ReloginRun() {
    connection->shutdown_started.store(true);
    connection->work_lock->ticket_counter.fetch_add(1);
    { auto held = state->shared.lock_any(); }
    state->shared.notify_all();
    threads.join_all();
    connection_disconnect_step(*connection, connection->work_lock->ticket_counter.load());
    ::unsetenv("NIVRA_KREAM_TRACE_FILE");
  }

  nlohmann::json command(std::string_view name, const nlohmann::json& payload) {
    auto reply = connection_command(connection, name, payload.dump());
    return nlohmann::json::parse(reply ? *reply : connection_error_json(reply.error().code));
  }
  // The member, then the marketplace account with its password saved.
  bool sign_in() {
    if (command("connection_login", {{"workspace", "lab-main"}, {"username", "member01"}, {"password", "member-password"}})
            ["phase"] != "memberReady")
      return false;
    const auto kream = command("connection_kream_login", {{"workspace", "lab-main"},
                                                          {"username", "seller@example.com"},
                                                          {"password", "correct horse 1"},
                                                          {"remember", true}});
    if (kream["phase"] != "identityVerified") return false;
    testing::initial_sync_fresh(*connection, mono.now());
    return true;
  }
  bool start() {
    auto binding = connection_admission_check(connection, std::string_view("lab-main"));
    if (!binding) return false;
    return collection_run_start(connection, "lab-main", *binding).has_value();
  }
  // The browser forgets its sign-in: the access token is gone.
  void sign_out() {
    auto holder = connection->browser.lock_any();
    ASSERT_TRUE(holder->driver);
    ASSERT_TRUE(webdriver_session_command(*holder->driver, "DELETE", "/cookie/_token.local.p-2", nullptr, {}));
  }
  void advance(std::chrono::seconds by) { testing::advance_clocks(*state, mono, wall, by); }
  template <class Ready>
  bool until(Ready ready) {
    return testing::shared_until(*state, ready, 120s);
  }
  bool ended() {
    return until([](const CollectionShared& s) { return !s.running; });
  }
  CollectionStatus status() { return *state->shared.lock_any()->status; }
  // The diagnostic file's failure point and stage, for a failure message.
  std::string failure_point() {
    std::ifstream in(dir.path / "data" / "collection-diagnostic-last.json");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  ReloginTally tally() { return state->shared.lock_any()->relogin_tally; }
  static int form_posts() {
    int n = 0;
    for (const auto& entry : shared_fake_peers().log())
      if (entry["method"] == "POST" && entry["target"].get<std::string>().starts_with("/login/email")) ++n;
    return n;
  }
};

TEST(CollectionReloginBrowser, AnExpiredLoginRelogsInWithTheSavedAccountAndTheRunGoesOn) {
  SKIP_WITHOUT_CHROMIUM();
  ReloginRun r;
  ASSERT_TRUE(r.sign_in());
  r.port->script->push_back(CollectionStepOutcome::failure(kCollectionNetwork));
  r.port->script->push_back(CollectionStepOutcome::success(2));
  shared_fake_peers().clear_log();
  ASSERT_TRUE(r.start());
  ASSERT_TRUE(r.until([](const CollectionShared& s) { return s.status && s.status->phase == kPhaseWaitingRate; }));
  EXPECT_EQ(ReloginRun::form_posts(), 0);

  r.sign_out();
  r.advance(182s);
  ASSERT_TRUE(r.ended());
  const CollectionStatus status = r.status();
  EXPECT_EQ(status.phase, kPhaseComplete) << status.error_code.value_or("");
  EXPECT_EQ(ReloginRun::form_posts(), 1);
  const ReloginTally tally = r.tally();
  EXPECT_EQ(tally.success_count, 1u);
  EXPECT_EQ(tally.last_outcome, "ok");
}

TEST(CollectionReloginBrowser, ReloginsUntilTheLimitThenStopsAndTheDiagnosticFileSaysSo) {
  SKIP_WITHOUT_CHROMIUM();
  ReloginRun r;
  ASSERT_TRUE(r.sign_in());
  shared_fake_peers().clear_log();
  ASSERT_TRUE(r.start());
  // Every step fails for a passing reason and is retried after a wait; before each
  // retry the browser is signed out again. Relogins hold one step each: the second
  // waits out the 300 s spacing, and a third within 1,799 s of a success is refused.
  std::optional<std::int64_t> last_deadline;
  for (int wait = 0; wait < 8; ++wait) {
    // The next automatic wait (its deadline is new), or the end of the run.
    ASSERT_TRUE(r.until([&](const CollectionShared& s) {
      return !s.running || (s.status && s.status->phase == kPhaseWaitingRate && s.status->idle_expires_at &&
                            s.status->idle_expires_at != last_deadline);
    }));
    if (!r.state->shared.lock_any()->running) break;
    last_deadline = r.status().idle_expires_at;
    r.sign_out();
    r.advance(std::chrono::seconds(*last_deadline - r.wall.now().seconds + 1));
  }
  ASSERT_TRUE(r.ended());
  const CollectionStatus status = r.status();
  EXPECT_EQ(status.error_code, kCollectionKreamReloginStopped) << r.failure_point();
  EXPECT_EQ(ReloginRun::form_posts(), 2);
  const ReloginTally tally = r.tally();
  EXPECT_EQ(tally.success_count, 2u);
  EXPECT_TRUE(tally.two_strikes);

  std::ifstream in(r.dir.path / "data" / "collection-diagnostic-last.json");
  ASSERT_TRUE(in.good());
  const auto record = nlohmann::json::parse(in);
  EXPECT_EQ(record["errorCode"], kCollectionKreamReloginStopped);
  EXPECT_EQ(record["relogin"]["attempts"], 2);
  EXPECT_EQ(record["relogin"]["ok"], 2);
  EXPECT_EQ(record["relogin"]["lastResult"], "circuit_open");
}

}  // namespace
}  // namespace nivra::app
