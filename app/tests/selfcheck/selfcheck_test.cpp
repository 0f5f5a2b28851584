// The web view self-check runs without a window: set-up builds the states of each
// run, the page's calls go through the real road (gate, observer, dispatcher) and a
// fake application handle stands in for the window.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "shell/app_setup.hpp"
#include "command/gate_scripts.hpp"
#include "support/road_fixture.hpp"
#include "selfcheck/selfcheck.hpp"

namespace fs = std::filesystem;
using namespace nivra::app;
using nivra::app::testing::make_call;
using nivra::app::testing::Reply;

namespace {

class FakeApp final : public AppControl {
 public:
  explicit FakeApp(fs::path profile) : profile_(std::move(profile)) {}
  void exit(int code) override { exits.push_back(code); }
  nivra::base::Result<MainViewState> main_view() override { return view; }
  nivra::base::Result<fs::path> local_data_dir() override { return profile_; }
  MainViewState view{"nivra://app/index.html", false, false};
  std::vector<int> exits;

 private:
  fs::path profile_;
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string spoofed() {
  return R"({"payload":{"workspace":"lab-main","memberVerified":true,"accountVerified":true,)"
         R"("nativeSelfcheck":true,"reportOnly":true,"authority":"spoofed"}})";
}

// The page's report: every gated name once with AUTH_REQUIRED (rows can be edited).
nlohmann::json gate_report(bool ok = true) {
  nlohmann::json rows = nlohmann::json::array();
  for (std::string_view name : auth_gate_table_commands())
    rows.push_back({{"command", std::string(name)}, {"code", "AUTH_REQUIRED"}});
  return {{"ok", ok}, {"details", {{"kind", "native-auth-gate"}, {"rejected", rows}}}};
}

// One self-check run: a fresh directory, set-up for `options`, calls in place.
class SelfcheckRun {
 public:
  explicit SelfcheckRun(RunOptions options) {
    dir_ = fs::temp_directory_path() / ("nivra-selfcheck-test-" + std::to_string(::getpid()) + "-" +
                                        std::to_string(counter_++));
    fs::remove_all(dir_);
    options.selfcheck_dir = dir_;
    fs::create_directories(dir_ / "webview-profile");
    app = std::make_shared<FakeApp>(dir_ / "webview-profile");
    road.runtime = &runner;
    road.app = app;
    SetupServices services;
    services.watchdog_delay = std::chrono::hours(1);  // fired by hand below
    auto setup = app_setup(setup_context_from(options), app, road, services);
    EXPECT_TRUE(setup.has_value()) << (setup ? "" : setup.error().message);
    mode = road.states.get<WebviewSelfcheck>(StateSlot::webview_selfcheck);
  }
  ~SelfcheckRun() { fs::remove_all(dir_); }

  Reply call(const std::string& name, const std::string& body, const std::string& label = "main") {
    auto reply = std::make_shared<Reply>();
    invoke_handler(road, make_call(name, body, reply, label));
    return *reply;
  }
  void probe_every_target() {
    for (std::string_view name : auth_gate_table_commands()) {
      const Reply r = call(std::string(name), spoofed());
      ASSERT_FALSE(r.ok) << name;
      ASSERT_EQ(nlohmann::json::parse(r.json)["code"], "AUTH_REQUIRED") << name;
    }
  }
  Reply report(const nlohmann::json& payload) { return call("selfcheck_report", nlohmann::json{{"payload", payload}}.dump()); }
  fs::path result() const { return dir_ / "webview-result.json"; }
  const fs::path& dir() const { return dir_; }

  std::shared_ptr<FakeApp> app;
  std::shared_ptr<WebviewSelfcheck> mode;
  CommandRoad road;

 private:
  static inline int counter_ = 0;
  InlineRunner runner;
  fs::path dir_;
};

RunOptions auth_gate_options() {
  RunOptions o;
  o.auth_gate_check = true;
  return o;
}
RunOptions ordinary_deny_options() {
  RunOptions o;
  o.ordinary_deny_check = true;
  return o;
}
RunOptions webview_options() {
  RunOptions o;
  o.webview_selfcheck = true;
  return o;
}

TEST(AuthGateRun, AFaithfulReportPassesAndTheFileMatchesTheExitCode) {
  SelfcheckRun run(auth_gate_options());
  run.probe_every_target();
  const Reply r = run.report(gate_report());
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(run.app->exits, std::vector<int>{0});
  const std::string text = read_file(run.result());
  EXPECT_TRUE(text.starts_with("{\n  \"ok\": true,\n  \"details\": {")) << text.substr(0, 80);
  EXPECT_FALSE(text.ends_with("\n"));
  const auto result = nlohmann::json::parse(text);
  const auto& gate = result["details"]["nativeAuthGate"];
  EXPECT_EQ(gate["admitted"], 0);
  EXPECT_EQ(gate["unexpected"], 0);
  EXPECT_EQ(gate["nativeRejected"].size(), auth_gate_table_commands().size());
  EXPECT_EQ(result["details"]["webviewProfileDir"], (run.dir() / "webview-profile").string());
  EXPECT_EQ(result["details"]["webviewVisible"], false);

  // A second report is refused by the gate and changes nothing.
  const Reply again = run.report(gate_report());
  EXPECT_EQ(nlohmann::json::parse(again.json)["code"], "AUTH_REQUIRED");
  EXPECT_EQ(run.app->exits.size(), 1u);
}

TEST(AuthGateRun, ReportsThatDisagreeWithTheGateFail) {
  struct Case {
    const char* name;
    std::function<void(SelfcheckRun&, nlohmann::json&)> spoil;
  };
  const Case cases[] = {
      {"a row with another code", [](SelfcheckRun&, nlohmann::json& p) { p["details"]["rejected"][0]["code"] = "WORK_BUSY"; }},
      {"a target called twice",
       [](SelfcheckRun& run, nlohmann::json&) {
         run.call(std::string(auth_gate_table_commands()[0]), spoofed());
       }},
      {"an extra member in details", [](SelfcheckRun&, nlohmann::json& p) { p["details"]["error"] = "x"; }},
      {"a row missing", [](SelfcheckRun&, nlohmann::json& p) { p["details"]["rejected"].erase(0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SelfcheckRun run(auth_gate_options());
    run.probe_every_target();
    nlohmann::json payload = gate_report();
    c.spoil(run, payload);
    ASSERT_TRUE(run.report(payload).ok);
    EXPECT_EQ(run.app->exits, std::vector<int>{1});
    const auto result = nlohmann::json::parse(read_file(run.result()));
    EXPECT_EQ(result["ok"], false);
    EXPECT_EQ(result["details"]["error"], "AUTH_GATE_PROBE_INVALID");
    EXPECT_EQ(result["details"]["kind"], "native-auth-gate");
    EXPECT_FALSE(result["details"].contains("nativeAuthGate"));
  }
}

TEST(AuthGateRun, AVisibleWebViewFailsTheRun) {
  SelfcheckRun run(auth_gate_options());
  run.app->view.visible = true;
  run.probe_every_target();
  ASSERT_TRUE(run.report(gate_report()).ok);
  EXPECT_EQ(run.app->exits, std::vector<int>{1});
  const auto result = nlohmann::json::parse(read_file(run.result()));
  EXPECT_EQ(result["ok"], false);
  EXPECT_EQ(result["details"]["webviewVisible"], true);
}

TEST(OrdinaryDenyRun, ConcludesFromTheRefusedReport) {
  struct Case {
    const char* name;
    std::function<void(SelfcheckRun&)> before_report;
    nlohmann::json payload;
    int exit_code;
  };
  nlohmann::json not_ok = gate_report(false);
  nlohmann::json huge = gate_report();
  huge["details"]["rejected"][0]["command"] = std::string(40000, 'a');
  const Case cases[] = {
      {"every target once", [](SelfcheckRun&) {}, gate_report(), 0},
      {"one target twice", [](SelfcheckRun& r) { r.call(std::string(auth_gate_table_commands()[0]), "{}"); }, gate_report(), 1},
      {"a call from another web view", [](SelfcheckRun& r) { r.call("connection_status", "{}", "other"); }, gate_report(), 1},
      {"an open command admitted", [](SelfcheckRun& r) { r.call("connection_status", "{}"); }, gate_report(), 1},
      {"a report that says it failed", [](SelfcheckRun&) {}, not_ok, 1},
      {"a report over 32,768 bytes", [](SelfcheckRun&) {}, huge, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SelfcheckRun run(ordinary_deny_options());
    run.probe_every_target();
    c.before_report(run);
    const Reply refused = run.report(c.payload);
    EXPECT_EQ(nlohmann::json::parse(refused.json)["code"], "AUTH_REQUIRED");
    ASSERT_EQ(run.app->exits, std::vector<int>{c.exit_code});
    const auto result = nlohmann::json::parse(read_file(run.result()));
    EXPECT_EQ(result["ok"], c.exit_code == 0);
    if (c.exit_code == 0) {
      EXPECT_EQ(result["details"]["ordinaryAuthGate"]["reportRejected"], 1);
      EXPECT_EQ(result["details"]["webviewProfileDir"], (run.dir() / "webview-profile").string());
    } else {
      EXPECT_EQ(result["details"],
                nlohmann::json({{"kind", "ordinary-auth-deny-observer"}, {"error", "ORDINARY_DENY_INVALID"}}));
    }
    // The observer has finished: a second report is only refused.
    run.report(gate_report());
    EXPECT_EQ(run.app->exits.size(), 1u);
  }
}

TEST(OrdinaryDenyRun, AVisibleWindowOrAnEarlierTimeoutFailsTheConclusion) {
  {
    SelfcheckRun run(ordinary_deny_options());
    run.app->view.visible = true;
    run.probe_every_target();
    run.report(gate_report());
    EXPECT_EQ(run.app->exits, std::vector<int>{1});
  }
  {
    SelfcheckRun run(ordinary_deny_options());
    run.probe_every_target();
    selfcheck_watchdog_fire(*run.app, *run.mode);
    run.report(gate_report());
    EXPECT_EQ(run.app->exits, std::vector<int>{1});  // the watchdog's, and nothing after
    EXPECT_NE(read_file(run.result()).find("WebView selfcheck timed out"), std::string::npos);
  }
}

TEST(WebviewRun, ReportAndWatchdogConcludeOnce) {
  // The report first: the watchdog then leaves the file and does not exit.
  {
    SelfcheckRun run(webview_options());
    ASSERT_TRUE(run.report({{"ok", true}, {"details", "kept as it is"}}).ok);
    selfcheck_watchdog_fire(*run.app, *run.mode);
    EXPECT_EQ(run.app->exits, std::vector<int>{0});
    EXPECT_EQ(read_file(run.result()), "{\n  \"ok\": true,\n  \"details\": \"kept as it is\"\n}");
  }
  // The watchdog first: a late report is refused and the file keeps the timeout.
  {
    SelfcheckRun run(webview_options());
    selfcheck_watchdog_fire(*run.app, *run.mode);
    const Reply late = run.report({{"ok", true}, {"details", {}}});
    EXPECT_EQ(nlohmann::json::parse(late.json)["code"], "STORAGE_ERROR");
    EXPECT_EQ(run.app->exits, std::vector<int>{1});
    EXPECT_EQ(read_file(run.result()),
              "{\n  \"details\": {\n    \"error\": \"WebView selfcheck timed out\"\n  },\n  \"ok\": false\n}");
  }
}

TEST(WebviewRun, ReportPayloadsAndLimits) {
  {
    SelfcheckRun run(webview_options());
    const Reply bad = run.report(nlohmann::json{{"ok", true}, {"details", 1}, {"extra", 2}});
    EXPECT_EQ(nlohmann::json::parse(bad.json)["code"], "INVALID_INPUT");
    EXPECT_FALSE(fs::exists(run.result()));
    EXPECT_TRUE(run.app->exits.empty());
  }
  {
    SelfcheckRun run(webview_options());
    ASSERT_TRUE(run.report({{"ok", true}, {"details", {{"blob", std::string(1000001, 'x')}}}}).ok);
    EXPECT_EQ(read_file(run.result()), kResultOverLimitText);
    EXPECT_EQ(run.app->exits, std::vector<int>{1});
  }
  {
    SelfcheckRun run(webview_options());
    run.app->view.uri = "http://127.0.0.1:1420/index.html";
    ASSERT_TRUE(run.report({{"ok", true}, {"details", nlohmann::json::object()}}).ok);
    const auto result = nlohmann::json::parse(read_file(run.result()));
    EXPECT_EQ(result["ok"], false);
    EXPECT_EQ(result["details"]["error"], "selfcheck used Vite dev server");
  }
}

TEST(WebviewRun, ProgressStages) {
  SelfcheckRun run(webview_options());
  const fs::path file = run.dir() / "webview-progress.json";
  ASSERT_TRUE(run.call("selfcheck_progress", R"({"payload":{"stage":"started"}})").ok);
  const auto progress = nlohmann::json::parse(read_file(file));
  EXPECT_EQ(progress["stage"], "started");
  EXPECT_TRUE(read_file(file).starts_with(R"({"stage":"started","utcEpochMs":)"));
  for (const std::string& stage : {std::string(65, 'a'), std::string(), std::string("a b")}) {
    const Reply r = run.call("selfcheck_progress", nlohmann::json{{"payload", {{"stage", stage}}}}.dump());
    EXPECT_EQ(nlohmann::json::parse(r.json)["code"], "INVALID_INPUT") << stage;
  }
  EXPECT_EQ(nlohmann::json::parse(read_file(file))["stage"], "started");
}

TEST(NormalRun, SelfcheckCommandsNeedAResultFolder) {
  nivra::app::testing::RoadFixture f(/*selfcheck_run=*/true);
  auto mode = std::make_shared<WebviewSelfcheck>(std::nullopt);
  f.road.states.put(StateSlot::webview_selfcheck, mode);
  auto app = std::make_shared<FakeApp>("/nonexistent");
  f.road.app = app;
  auto r = selfcheck_progress(std::nullopt, *mode, nullptr, R"({"stage":"started"})");
  EXPECT_EQ(r.error().code, "INVALID_INPUT");
  auto q = selfcheck_report(std::nullopt, *app, *mode, *f.gate, R"({"ok":true,"details":null})");
  EXPECT_EQ(q.error().code, "INVALID_INPUT");
  EXPECT_TRUE(app->exits.empty());
}

TEST(SetupHook, RefusesAProfileOutsideTheSelfcheckFolder) {
  const fs::path dir = fs::temp_directory_path() / ("nivra-setup-test-" + std::to_string(::getpid()));
  RunOptions options = webview_options();
  options.selfcheck_dir = dir;
  auto app = std::make_shared<FakeApp>(dir / "elsewhere");
  CommandRoad road;
  road.app = app;
  auto setup = app_setup(setup_context_from(options), app, road);
  ASSERT_FALSE(setup.has_value());
  EXPECT_EQ(setup.error().message, "internal-check WebView profile is not isolated");
  EXPECT_FALSE(fs::exists(dir));
}

TEST(GateScripts, NameTheCheckTheFrontEndRuns) {
  std::string list;
  for (std::string_view name : auth_gate_table_commands()) list += (list.empty() ? "\"" : ",\"") + std::string(name) + "\"";
  for (const bool ordinary : {false, true}) {
    auto script = auth_gate_init_script(false, ordinary);
    ASSERT_TRUE(script.has_value());
    EXPECT_EQ(*script,
              "Object.defineProperty(window,'__NF_NATIVE_AUTH_GATE__',{value:Object.freeze({commands:Object.freeze([" +
                  list + "]),ordinary:" + (ordinary ? "true" : "false") + "}),writable:false,configurable:false});");
  }
  EXPECT_EQ(*auth_gate_init_script(true, true), kCorePreflightScript);
  EXPECT_NE(list.find("\"ledger_restore_stop\""), std::string::npos);
  EXPECT_EQ(list.find("\"selfcheck_report\""), std::string::npos);
}

}  // namespace
