// The automatic relogin retry: a marketplace sign-in from the saved account that
// failed for a passing reason is tried again by the retry thread once its time has
// come, and backs off while the failure stays. The browser start fails for real (a
// browser that reports a version and a driver that ends at once), the member signs
// in against the fake vendor; the clock, the poll wait and the thread are fakes.
#include "connection/connection_relogin_retry.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "connection/connection_commands.hpp"
#include "connection/saved_account.hpp"
#include "fake_peers_process.hpp"
#include "platform/data_protection.hpp"
#include "support/chrome_test_support.hpp"

namespace nivra::app {
namespace {

namespace fs = std::filesystem;
using nivra::fakes::shared_fake_peers;

constexpr std::int64_t kStart = 1'800'000'000;  // epoch seconds of the fake clock

void write_script(const fs::path& file, const std::string& body) {
  std::ofstream(file) << "#!/bin/sh\n" << body;
  ::chmod(file.c_str(), 0700);
}

struct Retry {
  testing::TempDir dir;
  std::shared_ptr<ConnectionState> state;
  nivra::base::FakeWallClock clock{{kStart, 0}};
  std::vector<std::function<void()>> threads;  // the retry threads, run by the test
  std::function<void()> on_pause;

  Retry() {
    state = connection_state_new(dir.path / "data" / "connection", dir.path / "data" / "market.sqlite3", false);
    auto& fake = shared_fake_peers();
    state->member_settings = MemberSettings{fake.origin("vendor"), fake.ca_file()};
    state->sealer = platform::data_protection_user(dir.path / "keys" / "seal-key");
    // A browser that reports its version and a driver of the same build that ends
    // before it reports a port: every browser start fails with CHROME_DRIVER_START.
    write_script(dir.path / "chrome", "echo 'Chromium 156.0.8078.149'\n");
    write_script(dir.path / "chromedriver",
                 "if [ \"$1\" = --version ]; then echo 'ChromeDriver 156.0.8078.149'; exit 0; fi\nexit 1\n");
    state->launch_options.browser_candidates = {dir.path / "chrome"};
    state->launch_options.driver_candidates = {dir.path / "chromedriver"};
    state->relogin_retry.wall = &clock;
    state->relogin_retry.pause = [this] {
      clock.advance_ms(500);
      if (on_pause) on_pause();
    };
    state->relogin_retry.spawn = [this](std::function<void()> task) {
      threads.push_back(std::move(task));
      return true;
    };
  }
  ~Retry() { connection_disconnect_step(*state, state->work_lock->ticket_counter.load()); }

  nlohmann::json run(std::string_view name, const nlohmann::json& payload) {
    auto reply = connection_command(state, name, payload.dump());
    return nlohmann::json::parse(reply ? *reply : connection_error_json(reply.error().code));
  }
  nlohmann::json status() { return run("connection_status", {{"workspace", "lab-main"}}); }
  std::string member() { return *state->browser.lock_any()->member->member_hash; }
  void save_kream_account() {
    ASSERT_TRUE(saved_account_write(*state->sealer, state->connection_dir / std::string(kSavedAccountsFile),
                                    "kream:lab-main:" + member(), {"seller@example.com", "saved-pass"}));
  }
  nlohmann::json kream_login(bool use_saved) {
    return run("connection_kream_login", {{"workspace", "lab-main"},
                                          {"username", "seller@example.com"},
                                          {"password", use_saved ? "" : "typed-pass"},
                                          {"useSaved", use_saved}});
  }
  CollectionControl control() { return *state->collection_control.lock_any(); }
};

TEST(ReloginRetry, APassingFailureIsTriedAgainWhenItsTimeComesAndBacksOff) {
  Retry r;
  ASSERT_EQ(r.run("connection_login", {{"workspace", "lab-main"}, {"username", "member01"},
                                        {"password", "member-password"}})["phase"],
            "memberReady");
  r.save_kream_account();

  // Typed credentials arm no retry.
  const auto typed = r.kream_login(false);
  EXPECT_EQ(typed["errorCode"], "CHROME_DRIVER_START") << typed;
  EXPECT_FALSE(typed.contains("autoRetryAt"));
  EXPECT_TRUE(r.threads.empty());

  const auto saved = r.kream_login(true);
  EXPECT_EQ(saved["errorCode"], "CHROME_DRIVER_START") << saved;
  EXPECT_EQ(saved["memberVerified"], true);
  EXPECT_EQ(saved["autoRetryAt"], kStart + 60);
  ASSERT_EQ(r.threads.size(), 1u);
  const auto generation = saved["generation"].get<std::uint64_t>();

  // The thread polls until the time has come, signs in from the saved account
  // (the browser start fails again) and schedules the next try 120 s on.
  std::optional<nlohmann::json> after_first;
  int polls = 0;
  r.on_pause = [&] {
    ++polls;
    if (after_first || r.control().relogin_retry_count != 1) return;
    after_first = r.status();
    connection_relogin_retry_stop(*r.state, false);  // the user steps in: the thread ends
  };
  r.threads[0]();
  ASSERT_TRUE(after_first);
  EXPECT_EQ(polls, 121);  // 120 polls of 500 ms to the retry time, then the one that sees the new schedule
  EXPECT_EQ((*after_first)["errorCode"], "CHROME_DRIVER_START");
  EXPECT_GT((*after_first)["generation"].get<std::uint64_t>(), generation) << "the attempt committed its status";
  EXPECT_EQ((*after_first)["autoRetryAt"], kStart + 60 + 120);
  EXPECT_FALSE(r.status().contains("autoRetryAt"));
}

TEST(ReloginRetry, NothingIsScheduledAfterShutdownOrARequiredReloginOrWithoutASavedAccount) {
  Retry r;
  EXPECT_FALSE(connection_relogin_retry_start(r.state, "lab-main")) << "no member";
  ASSERT_EQ(r.run("connection_login", {{"workspace", "lab-main"}, {"username", "member01"},
                                        {"password", "member-password"}})["phase"],
            "memberReady");
  EXPECT_FALSE(connection_relogin_retry_start(r.state, "lab-main")) << "no saved marketplace account";
  r.save_kream_account();
  r.state->relogin_required.store(true);
  EXPECT_FALSE(connection_relogin_retry_start(r.state, "lab-main"));
  r.state->relogin_required.store(false);
  EXPECT_TRUE(connection_relogin_retry_start(r.state, "lab-main"));
  EXPECT_TRUE(connection_relogin_retry_start(r.state, "lab-main")) << "already scheduled: unchanged";
  EXPECT_EQ(r.threads.size(), 1u);

  // A thread that cannot start leaves nothing scheduled.
  connection_relogin_retry_stop(*r.state, true);
  r.state->relogin_retry.spawn = [](std::function<void()>) { return false; };
  EXPECT_FALSE(connection_relogin_retry_start(r.state, "lab-main"));
  EXPECT_FALSE(r.control().relogin_enabled);

  // Shutdown: nothing new is scheduled, and a pending retry's thread ends at its next poll.
  r.state->relogin_retry.spawn = [&r](std::function<void()> task) {
    r.threads.push_back(std::move(task));
    return true;
  };
  ASSERT_TRUE(connection_relogin_retry_start(r.state, "lab-main"));
  r.state->shutdown_started.store(true);
  EXPECT_FALSE(connection_relogin_retry_start(r.state, "lab-alt"));
  int polls = 0;
  r.on_pause = [&] { ++polls; };
  r.threads.back()();
  EXPECT_EQ(polls, 1);
}

}  // namespace
}  // namespace nivra::app
