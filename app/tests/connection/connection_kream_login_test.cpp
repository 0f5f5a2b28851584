// The marketplace sign-in through the connection commands, with real Chromium
// against the fake marketplace and vendor.
#include "connection/connection_chrome_login.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/chrome_test_support.hpp"
#include "support/fake_connection.hpp"
#include "connection/connection_binding.hpp"
#include "browser/connection_chrome.hpp"
#include "connection/connection_commands.hpp"
#include "fake_peers_process.hpp"
#include "platform/data_protection.hpp"

namespace nivra::app {
namespace {

using nivra::fakes::shared_fake_peers;
using testing::TempDir;

constexpr const char* kEmail = "seller@example.com";
constexpr const char* kPassword = "correct horse 1";

struct Signin {
  TempDir dir;
  std::shared_ptr<ConnectionState> state;
  Signin() {
    ::setenv("NIVRA_KREAM_TRACE_FILE", (dir.path / "trace.log").c_str(), 1);
    shared_fake_peers().scenario("api-me", "default");
    state = testing::fake_connection_state(dir.path);
  }
  ~Signin() {
    ::unsetenv("NIVRA_KREAM_TRACE_FILE");
    connection_disconnect_step(*state, state->work_lock->ticket_counter.load());
    shared_fake_peers().scenario("api-me", "default");
  }
  nlohmann::json run(std::string_view name, const nlohmann::json& payload) {
    auto reply = connection_command(state, name, payload.dump());
    return nlohmann::json::parse(reply ? *reply : connection_error_json(reply.error().code));
  }
  nlohmann::json member() {
    return run("connection_login", {{"workspace", "lab-main"}, {"username", "member01"}, {"password", "member-password"}});
  }
  nlohmann::json kream(std::string password, nlohmann::json remember = nullptr) {
    return run("connection_kream_login",
               {{"workspace", "lab-main"}, {"username", kEmail}, {"password", password}, {"remember", remember}});
  }
  static std::vector<std::filesystem::path> files_holding(const std::filesystem::path& root, std::string_view needle) {
    std::vector<std::filesystem::path> found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(
             root, std::filesystem::directory_options::skip_permission_denied)) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), {});
      if (bytes.find(needle) != std::string::npos) found.push_back(entry.path());
    }
    return found;
  }
  static int form_posts() {
    int n = 0;
    for (const auto& entry : shared_fake_peers().log())
      if (entry["method"] == "POST" && entry["target"].get<std::string>().starts_with("/login/email")) ++n;
    return n;
  }
};

TEST(KreamLogin, SignsInOnceThenReusesTheSessionAndRefusesAnotherAccount) {
  SKIP_WITHOUT_CHROMIUM();
  Signin s;
  std::atomic<int> put_away{0};
  s.state->browser_put_away = [&put_away] { ++put_away; };
  ASSERT_EQ(s.member()["phase"], "memberReady");
  EXPECT_EQ(put_away.load(), 0);
  shared_fake_peers().clear_log();
  const auto first = s.kream(kPassword, true);
  ASSERT_EQ(first["phase"], "identityVerified") << first.dump();
  // The browser went out of sight by the program's doing: the program's window is raised.
  EXPECT_EQ(put_away.load(), 1);
  EXPECT_EQ(s.run("connection_saved_account", {{"workspace", "lab-main"}, {"kind", "kream"}}),
            nlohmann::json({{"supported", true}, {"username", kEmail}, {"saved", true}, {"confirmed", true}}));
  EXPECT_TRUE(first["checkedAt"].is_number());
  EXPECT_TRUE(first["errorCode"].is_null());
  EXPECT_EQ(Signin::form_posts(), 1);
  ASSERT_TRUE(connection_admission_check(s.state, std::string_view("lab-main")));

  // A new member sign-in closes the browser; the next marketplace login finds
  // the profile still signed in to its own account and posts nothing.
  ASSERT_EQ(s.member()["phase"], "memberReady");
  shared_fake_peers().clear_log();
  const auto again = s.run("connection_kream_login",
                           {{"workspace", "lab-main"}, {"username", kEmail}, {"password", ""}, {"useSaved", true}});
  EXPECT_EQ(again["phase"], "identityVerified") << again.dump();
  EXPECT_EQ(Signin::form_posts(), 0);

  // The same profile signed in to another account is refused.
  ASSERT_EQ(s.member()["phase"], "memberReady");
  shared_fake_peers().scenario("api-me", "other-account");
  const auto other = s.kream(kPassword);
  EXPECT_EQ(other["errorCode"], "CHROME_IDENTITY_CHANGED") << other.dump();
  EXPECT_EQ(other["accountVerified"], false);

  // The password is nowhere the program wrote: store, journal, trace, browser
  // profile, diagnostics.
  EXPECT_TRUE(Signin::files_holding(s.dir.path, kPassword).empty());
  EXPECT_TRUE(std::filesystem::exists(s.dir.path / "trace.log"));
  EXPECT_EQ(s.run("connection_diagnostics", {{"workspace", "lab-main"}}).dump().find(kPassword), std::string::npos);

  // Disconnect leaves no browser of the profile behind.
  const auto bye = s.run("connection_disconnect", {{"workspace", "lab-main"}});
  EXPECT_EQ(bye["phase"], "cancelling");
  const auto settled = base::poll_sliced([&] { return s.state->status.lock_any()->phase == "disconnected"; },
                                         std::chrono::seconds(30), {}, std::chrono::milliseconds(20));
  EXPECT_EQ(settled, base::WaitEnd::done);
  EXPECT_TRUE(testing::browsers_under(s.dir.path).empty());
}

// The marketplace's own refusal of the password is a known outcome: the answer
// says to check the e-mail and password, and the next submission goes through.
TEST(KreamLogin, APasswordTheMarketplaceRefusesLetsTheUserSubmitAgain) {
  SKIP_WITHOUT_CHROMIUM();
  Signin s;
  ASSERT_EQ(s.member()["phase"], "memberReady");
  shared_fake_peers().clear_log();
  const auto wrong = s.kream("not the password");
  EXPECT_EQ(wrong["errorCode"], "CHROME_LOGIN_INPUT_INVALID") << wrong.dump();
  EXPECT_EQ(Signin::form_posts(), 1);

  shared_fake_peers().clear_log();
  const auto right = s.kream(kPassword);
  EXPECT_EQ(right["phase"], "identityVerified") << right.dump();
  EXPECT_TRUE(right["errorCode"].is_null());
  EXPECT_EQ(Signin::form_posts(), 1);
  const auto events = s.run("connection_diagnostics", {{"workspace", "lab-main"}});
  EXPECT_EQ(events.dump().find(kPassword), std::string::npos);
  EXPECT_EQ(events.dump().find("not the password"), std::string::npos);
}

}  // namespace
}  // namespace nivra::app

namespace nivra::app {
namespace {

TEST(KreamLogin, AClickWhoseReplyIsLostIsNeverRepeated) {
  SKIP_WITHOUT_CHROMIUM();
  Signin s;
  ASSERT_EQ(s.member()["phase"], "memberReady");
  shared_fake_peers().scenario("email-login", "stall-submit");
  shared_fake_peers().clear_log();
  const auto lost = s.kream(kPassword);
  shared_fake_peers().release();
  shared_fake_peers().scenario("email-login", "default");
  EXPECT_EQ(lost["errorCode"], "CHROME_LOGIN_SUBMISSION_UNKNOWN") << lost.dump();
  EXPECT_EQ(lost["phase"], "loginRequired");
  EXPECT_EQ(Signin::form_posts(), 1);

  shared_fake_peers().clear_log();
  const auto again = s.kream(kPassword);
  EXPECT_EQ(again["errorCode"], "CHROME_LOGIN_ALREADY_SUBMITTED") << again.dump();
  EXPECT_EQ(Signin::form_posts(), 0);
}

TEST(KreamLogin, ACancelMidLoginCommitsNothing) {
  SKIP_WITHOUT_CHROMIUM();
  Signin s;
  ASSERT_EQ(s.member()["phase"], "memberReady");
  nlohmann::json login;
  std::thread runner([&] { login = s.kream(kPassword); });
  // Cancel once the flow has reached the e-mail form.
  const auto reached = base::poll_sliced(
      [&] {
        auto ring = s.state->events.lock_any();
        for (const auto& e : ring->events)
          if (e.stage == ConnectionStage::email_field) return true;
        return false;
      },
      std::chrono::seconds(60), {}, std::chrono::milliseconds(10));
  ASSERT_EQ(reached, base::WaitEnd::done);
  const auto cancelled = s.run("connection_disconnect", {{"workspace", "lab-main"}});
  runner.join();
  EXPECT_EQ(login, nlohmann::json({{"code", "CONNECTION_CANCELLED"}}));
  const auto settled = base::poll_sliced([&] { return s.state->status.lock_any()->phase == "disconnected"; },
                                         std::chrono::seconds(30), {}, std::chrono::milliseconds(20));
  EXPECT_EQ(settled, base::WaitEnd::done);
  const auto status = s.run("connection_status", {{"workspace", "lab-main"}});
  EXPECT_EQ(status["authorityGeneration"], cancelled["authorityGeneration"].get<int>() + 1);
  EXPECT_EQ(status["memberVerified"], false);
  EXPECT_TRUE(testing::browsers_under(s.dir.path).empty());
}

}  // namespace
}  // namespace nivra::app

namespace nivra::app {
namespace {

// Plays the user on the Naver stand-in: waits for its page and presses its button.
void approve_on_naver(ConnectionState& state) {
  auto holder = state.browser.lock_any();
  ASSERT_TRUE(holder->driver);
  ChromeSession& session = *holder->driver;
  const auto on_naver = base::poll_sliced(
      [&] {
        auto url = webdriver_session_command(session, "GET", "/url", nullptr, {});
        return url && url->is_string() && url->get<std::string>().find("oauth2.0/authorize") != std::string::npos;
      },
      std::chrono::seconds(20), {}, std::chrono::milliseconds(50));
  ASSERT_EQ(on_naver, base::WaitEnd::done);
  const nlohmann::json find = {{"using", "css selector"}, {"value", "#approve"}};
  auto found = webdriver_session_command(session, "POST", "/element", &find, {});
  ASSERT_TRUE(found);
  const std::string id = (*found)["element-6066-11e4-a52e-4f735466cecf"];
  const nlohmann::json empty = nlohmann::json::object();
  ASSERT_TRUE(webdriver_session_command(session, "POST", "/element/" + id + "/click", &empty, {}));
}

TEST(KreamLogin, TheNaverRouteIsLeftToTheUserAndVerifiedAfterwards) {
  SKIP_WITHOUT_CHROMIUM();
  Signin s;
  std::atomic<int> put_away{0};
  s.state->browser_put_away = [&put_away] { ++put_away; };
  ASSERT_EQ(s.member()["phase"], "memberReady");
  const auto opened = s.run("connection_naver_open", {{"workspace", "lab-main"}});
  EXPECT_EQ(opened["phase"], "loginRequired") << opened.dump();
  EXPECT_TRUE(opened["errorCode"].is_null());
  // The window is the user's while they sign in there: the program keeps out of it.
  EXPECT_EQ(put_away.load(), 0);
  approve_on_naver(*s.state);
  const auto verified = s.run("connection_verify", {{"workspace", "lab-main"}});
  EXPECT_EQ(verified["phase"], "identityVerified") << verified.dump();
  EXPECT_EQ(put_away.load(), 1);
}

}  // namespace
}  // namespace nivra::app

namespace nivra::app {
namespace {

// The fake login page's variants, each through the command a user would run. The
// steps' own waits (the 7 s form wait, the 10 s binding wait) run on a clock that
// each of their sleeps moves on by ten times its length, so they end after a few
// polls.
TEST(KreamLogin, LoginPageVariants) {
  SKIP_WITHOUT_CHROMIUM();
  constexpr const char* kKream = "connection_kream_login";
  constexpr const char* kNaver = "connection_naver_open";
  const struct {
    const char* name;
    const char* page;
    const char* scenario;
    const char* command;
    const char* before;      // a command run first, or nullptr
    const char* phase;       // nullptr: not checked
    const char* error_code;  // nullptr: none
    int form_posts;
    bool naver_visited;
  } kCases[] = {
      {"an e-mail field of type text is found by its placeholder", "email-login", "text-input", kKream, nullptr,
       "identityVerified", nullptr, 1, false},
      {"a disabled button: the form wait ends and nothing is submitted", "email-login", "disabled-button", kKream,
       nullptr, nullptr, "CHROME_LOGIN_FORM_UNAVAILABLE", 0, false},
      {"fields no script bound: typing goes on after the binding wait", "email-login", "unbound", kKream, nullptr,
       "identityVerified", nullptr, 1, false},
      {"the Naver link is clicked for the user", "web-login", "default", kNaver, nullptr, "loginRequired", nullptr, 0,
       true},
      {"no Naver link: the login page is left to the user", "web-login", "no-naver-link", kNaver, nullptr,
       "loginRequired", nullptr, 0, false},
      {"a Naver link to another host is never clicked", "web-login", "bad-naver-target", kNaver, nullptr,
       "loginRequired", nullptr, 0, false},
      {"a freshly opened browser's blank page is off the marketplace", "web-login", "default", "connection_verify",
       "connection_chrome_open", nullptr, "CHROME_PAGE_NOT_KREAM", 0, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Signin s;
    auto clock = std::make_shared<base::FakeMonotonicClock>();
    LoginWaits waits;
    waits.clock = clock.get();
    waits.sleep = [clock](std::chrono::milliseconds d) {
      clock->advance(d * 10);
      std::this_thread::yield();
    };
    s.state->market_login = market_login_steps(s.state, waits);
    ASSERT_EQ(s.member()["phase"], "memberReady");
    if (c.before) {
      const auto before = s.run(c.before, {{"workspace", "lab-main"}});
      ASSERT_TRUE(before["errorCode"].is_null()) << before.dump();
    }
    shared_fake_peers().scenario(c.page, c.scenario);
    shared_fake_peers().clear_log();
    const auto reply = c.command == std::string_view(kKream) ? s.kream(kPassword)
                                                            : s.run(c.command, {{"workspace", "lab-main"}});
    shared_fake_peers().scenario(c.page, "default");
    if (c.phase) {
      EXPECT_EQ(reply["phase"], c.phase) << reply.dump();
    }
    EXPECT_EQ(reply["errorCode"], c.error_code ? nlohmann::json(c.error_code) : nlohmann::json()) << reply.dump();
    EXPECT_EQ(Signin::form_posts(), c.form_posts);
    bool naver = false;
    for (const auto& entry : shared_fake_peers().log())
      if (entry["target"].get<std::string>().starts_with("/oauth2.0/authorize")) naver = true;
    EXPECT_EQ(naver, c.naver_visited);
  }
}

}  // namespace
}  // namespace nivra::app
