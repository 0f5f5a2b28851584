// The controlled browser with the real Debian Chromium and chromedriver, headless,
// against the local fake services: contained launch, navigation and cookies,
// close, cancellation, and the start-up sweep of a crashed run's leftovers.
#include "browser/chrome_launch.hpp"

#include <arpa/inet.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <fstream>
#include <set>
#include <nlohmann/json.hpp>
#include <thread>

#include "browser/chrome_failure.hpp"
#include "browser/chrome_orphans.hpp"
#include "support/chrome_test_support.hpp"
#include "browser/connection_chrome.hpp"
#include "fake_peers_process.hpp"

extern char** environ;

namespace na = nivra::app;
namespace nt = nivra::app::testing;
using nlohmann::json;
using nt::kind_of;
using namespace std::chrono_literals;

namespace {

constexpr const char* kHelperVariable = "NIVRA_TEST_CHROME_HELPER_DIR";

na::OriginTable fake_origins() {
  auto table = na::origin_table_from_settings_file(nivra::fakes::shared_fake_peers().settings_file());
  EXPECT_TRUE(table) << table.error().message;
  return *table;
}

// Whether a process (of uid and gid 65534 when `other_user`, else of ours) opens
// a TCP connection to 127.0.0.1:port.
bool connects(int port, bool other_user) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (other_user && (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
                       ::setresuid(65534, 65534, 65534) != 0))
      ::_exit(2);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    ::_exit(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 2) << "cannot become uid 65534";
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int port_of_url(const std::string& url) { return std::stoi(url.substr(url.rfind(':') + 1)); }

TEST(ChromeLaunch, SignedInSessionsDriverAndDevToolsAreOutOfReachOfOtherProcesses) {
  SKIP_WITHOUT_CHROMIUM();
  nt::TempDir data;
  auto origins = fake_origins();
  auto launched = na::chrome_launch(data.path / "connection", "kream-main", {}, nt::headless_options(origins));
  ASSERT_TRUE(launched) << launched.error().code << " " << launched.error().message;
  auto& session = **launched;
  json go{{"url", origins.web_origin + "/login/naver/callback?code=c1"}};
  ASSERT_TRUE(na::webdriver_session_command(session, "POST", "/url", &go, {}));

  std::ifstream active(session.profile_dir() / "DevToolsActivePort");
  int devtools_port = 0;
  active >> devtools_port;
  ASSERT_GT(devtools_port, 0) << "the browser wrote no DevTools port";
  int driver_port = port_of_url(session.driver_base_url());

  // The probe itself works: another user reaches an ordinary loopback listener.
  int control = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(control, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(control, 4), 0);
  ::getsockname(control, reinterpret_cast<sockaddr*>(&a), &len);
  bool root = ::geteuid() == 0;
  EXPECT_TRUE(connects(ntohs(a.sin_port), root));
  ::close(control);

  // Neither port is reachable from outside the browser's own network: not by
  // another user, not even by a process of ours.
  for (int port : {driver_port, devtools_port}) {
    if (root) EXPECT_FALSE(connects(port, true)) << port;
    EXPECT_FALSE(connects(port, false)) << port;
  }

  // The driver's network holds loopback and, where the kernel offers a virtual
  // link pair, that pair (which lets the browser count itself online) and nothing else.
  std::ifstream dev("/proc/" + std::to_string(session.driver_group()) + "/net/dev");
  std::set<std::string> links;
  for (std::string line; std::getline(dev, line);)
    if (auto colon = line.find(':'); colon != std::string::npos) {
      auto name = line.substr(0, colon);
      name.erase(0, name.find_first_not_of(' '));
      links.insert(name);
    }
  EXPECT_TRUE(links.contains("lo"));
  for (const auto& link : links) EXPECT_TRUE(link == "lo" || link == "nivra0" || link == "nivra1") << link;
  if (links.contains("nivra0")) {
    json script{{"script", "return navigator.onLine;"}, {"args", json::array()}};
    EXPECT_EQ(*na::webdriver_session_command(session, "POST", "/execute/sync", &script, {}), true);
  }

  // The session still works: the marketplace answers and its cookies are there.
  EXPECT_EQ(*na::webdriver_session_command(session, "GET", "/url", nullptr, {}), origins.web_origin + "/");
  auto cookies = na::webdriver_session_command(session, "GET", "/cookie", nullptr, {});
  ASSERT_TRUE(cookies && cookies->is_array());
  std::map<std::string, std::string> by_name;
  for (const auto& c : *cookies) by_name[c["name"]] = c["value"];
  EXPECT_EQ(by_name["_token.local.p-2"], nivra::fakes::shared_fake_peers().settings()["accounts"]["kream"]["token"]);
  na::chrome_session_close(session);
}

TEST(ChromeLaunch, LaunchedFromAJoinedThreadNavigatesReadsCookiesAndClosesWholly) {
  SKIP_WITHOUT_CHROMIUM();
  nt::TempDir data;
  auto origins = fake_origins();
  auto options = nt::headless_options(origins);
  auto connection = data.path / "connection";

  // The launching thread ends before the session is used; the driver must not
  // die with it.
  std::unique_ptr<na::ChromeSession> session;
  std::optional<nivra::base::Error> failure;
  auto launched_at = std::chrono::steady_clock::now();
  std::thread launcher([&] {
    auto s = na::chrome_launch(connection, "kream-main", {}, options);
    if (s) session = std::move(*s);
    else failure = s.error();
  });
  launcher.join();
  ASSERT_TRUE(session) << failure->code << " " << failure->message;
  EXPECT_EQ(session->profile_dir(), connection / "profiles" / "kream-main");
  EXPECT_EQ(session->profile_name(), "kream-main");
  EXPECT_EQ(session->driver_hash().size(), 64u);
  pid_t group = session->driver_group();
  ASSERT_GT(group, 1);
  EXPECT_TRUE(std::filesystem::exists(na::chrome_launch_record_path(connection, group)));

  auto url = na::webdriver_session_command(*session, "GET", "/url", nullptr, {});
  ASSERT_TRUE(url) << url.error().code;
  EXPECT_EQ(*url, "about:blank");
  // Every browser process on the profile lives in the driver's group.
  auto browsers = nt::browsers_under(session->profile_dir());
  ASSERT_FALSE(browsers.empty());
  for (const auto& p : browsers) EXPECT_EQ(p.pgid, group) << p.pid;

  // The fake's callback sets the marketplace cookies and sends the tab home.
  json go{{"url", origins.web_origin + "/login/naver/callback?code=c1"}};
  ASSERT_TRUE(na::webdriver_session_command(*session, "POST", "/url", &go, {}));
  EXPECT_EQ(*na::webdriver_session_command(*session, "GET", "/url", nullptr, {}), origins.web_origin + "/");
  auto cookies = na::webdriver_session_command(*session, "GET", "/cookie", nullptr, {});
  ASSERT_TRUE(cookies && cookies->is_array()) << (cookies ? cookies->dump() : cookies.error().code);
  std::map<std::string, std::string> by_name;
  for (const auto& c : *cookies) by_name[c["name"]] = c["value"];
  auto account = nivra::fakes::shared_fake_peers().settings()["accounts"]["kream"];
  EXPECT_EQ(by_name["_token.local.p-2"], account["token"]);
  EXPECT_EQ(by_name["webDid"], account["deviceId"]);

  // Ten seconds after the launch the driver still runs.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(launched_at + 10s - std::chrono::steady_clock::now());
  EXPECT_TRUE(nt::still_running_after(group, std::max(left, 1ms)));

  std::vector<pid_t> pids = {group};
  for (const auto& p : nt::browsers_under(session->profile_dir())) pids.push_back(p.pid);
  auto closing = std::chrono::steady_clock::now();
  na::chrome_session_close(*session);
  EXPECT_TRUE(nt::wait_all_ended(
      pids, std::chrono::duration_cast<std::chrono::milliseconds>(5s - (std::chrono::steady_clock::now() - closing))));
  EXPECT_FALSE(nivra::app::platform::group_has_live_members(group));
  EXPECT_FALSE(std::filesystem::exists(na::chrome_launch_record_path(connection, group)));
  EXPECT_TRUE(session->closed());
  EXPECT_EQ(kind_of(na::webdriver_session_command(*session, "GET", "/url", nullptr, {})),
            na::ChromeFailureKind::kSessionRevoked);
  na::chrome_session_close(*session);  // again: nothing happens
}

TEST(ChromeLaunch, CancelledLaunchLeavesNothingRunning) {
  SKIP_WITHOUT_CHROMIUM();
  nt::TempDir data;
  auto options = nt::headless_options(na::production_origins());
  auto connection = data.path / "connection";
  // Asked at the start, after finding the browser, after the driver, before
  // opening the session, then by the session request's gate: from the fourth
  // question on the driver runs.
  for (int stop_at : {1, 4, 5, 6}) {
    SCOPED_TRACE(stop_at);
    int asked = 0;
    auto r = na::chrome_launch(connection, "kream-main", [&] { return ++asked >= stop_at; }, options);
    EXPECT_EQ(kind_of(r), na::ChromeFailureKind::kCancelled);
    EXPECT_TRUE(nt::browsers_under(connection).empty());
    EXPECT_TRUE(!std::filesystem::exists(connection / "run") || std::filesystem::is_empty(connection / "run"));
  }
}

TEST(ChromeLaunch, MissingBrowserAndBadProfileNames) {
  nt::TempDir data;
  auto options = nt::headless_options(na::production_origins());
  options.browser_candidates = {data.path / "no-such-chrome"};
  EXPECT_EQ(kind_of(na::chrome_launch(data.path, "p", {}, options)), na::ChromeFailureKind::kNotFound);
  // A program that exists but reports no version.
  options.browser_candidates = {"/bin/true"};
  EXPECT_EQ(kind_of(na::chrome_launch(data.path, "p", {}, options)), na::ChromeFailureKind::kVersionInvalid);
  for (std::string name : {"", ".", "..", "../x", "a/b", "a b"})
    EXPECT_EQ(kind_of(na::chrome_profile_dir(data.path, name)), na::ChromeFailureKind::kStorage) << name;
  EXPECT_EQ(*na::chrome_profile_dir(data.path, "kream-1.a_b"), data.path / "profiles" / "kream-1.a_b");

  EXPECT_EQ(na::chrome_version_parse("Chromium 156.0.8078.149 built on Debian GNU/Linux 12 (bookworm)")->full,
            "156.0.8078.149");
  EXPECT_EQ(na::chrome_version_parse("ChromeDriver 156.0.8078.149 (9f3b-refs/branch-heads/8078@{#2633})")->build,
            "156.0.8078");
  EXPECT_FALSE(na::chrome_version_parse("Chromium 156.0.8078 built"));
  EXPECT_FALSE(na::chrome_version_parse("1.2.3.4.5"));
}

// Run only as the helper process of the sweep test: launches, reports the
// driver's group on fd 3, and waits to be killed.
TEST(ChromeLaunchHelper, LaunchesAndWaits) {
  const char* dir = std::getenv(kHelperVariable);
  if (dir == nullptr) GTEST_SKIP() << "runs only as the sweep test's helper";
  auto session = na::chrome_launch(dir, "kream-main", {}, nt::headless_options(na::production_origins()));
  std::string line = session ? std::to_string((*session)->driver_group()) + "\n" : "0\n";
  ASSERT_EQ(::write(3, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  char c;
  while (::read(STDIN_FILENO, &c, 1) > 0) {
  }
}

TEST(ChromeOrphans, SweepEndsACrashedRunsBrowserAndSparesOthers) {
  SKIP_WITHOUT_CHROMIUM();
  nt::TempDir data;
  auto connection = data.path / "connection";
  nivra::app::platform::become_child_subreaper();

  // A browser of someone else's profile, in a group of its own.
  auto outside = nivra::app::platform::start_contained(
      {"/usr/lib/chromium/chromium",
       [&] {
         auto args = nt::headless_args();
         args.push_back("--no-sandbox");
         args.push_back("--user-data-dir=" + (data.path / "outside").string());
         args.push_back("about:blank");
         return args;
       }(),
       data.path / "outside.out"});
  ASSERT_TRUE(outside) << outside.error().message;

  // The helper: this test program again, running only the helper case.
  int report[2], input[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, report[1], 3);
  posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
  std::string exe = std::filesystem::read_symlink("/proc/self/exe");
  std::string filter = "--gtest_filter=ChromeLaunchHelper.LaunchesAndWaits";
  std::string env_entry = std::string(kHelperVariable) + "=" + connection.string();
  std::vector<char*> env;
  for (char** e = environ; *e; ++e) env.push_back(*e);
  env.push_back(env_entry.data());
  env.push_back(nullptr);
  char* argv[] = {exe.data(), filter.data(), nullptr};
  pid_t helper = 0;
  ASSERT_EQ(::posix_spawn(&helper, exe.c_str(), &actions, nullptr, argv, env.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(report[1]);
  ::close(input[0]);
  pollfd p{report[0], POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 60000), 1) << "the helper did not report";
  char buf[32] = {};
  ASSERT_GT(::read(report[0], buf, sizeof buf - 1), 0);
  ::close(report[0]);
  pid_t group = std::atoi(buf);
  ASSERT_GT(group, 1) << "the helper's launch failed";

  ::kill(helper, SIGKILL);
  ::waitpid(helper, nullptr, 0);
  ::close(input[1]);
  // The killed run leaves its browser behind, still in the driver's group.
  auto left = nt::browsers_under(connection / "profiles");
  ASSERT_FALSE(left.empty()) << "the helper's browser died with it; nothing to sweep";
  for (const auto& b : left) EXPECT_EQ(b.pgid, group);

  EXPECT_GE(na::chrome_orphans_sweep(connection), 1);
  std::vector<pid_t> pids;
  for (const auto& b : left) pids.push_back(b.pid);
  EXPECT_TRUE(nt::wait_all_ended(pids, 5s));
  EXPECT_TRUE(nt::browsers_under(connection / "profiles").empty());
  EXPECT_FALSE(std::filesystem::exists(na::chrome_launch_record_path(connection, group)));
  // The other profile's browser is untouched.
  EXPECT_FALSE(nt::browsers_under(data.path / "outside").empty());
  EXPECT_TRUE((*outside)->leader_running());
  (*outside)->stop(2s, 2s);
}

}  // namespace
