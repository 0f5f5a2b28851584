#include "shell/entry.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "selfcheck/owned_worker_release_probe_0429.hpp"

using namespace nivra::app;

namespace {
std::filesystem::path scratch() {
  auto dir = std::filesystem::temp_directory_path() / ("nivra-entry-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}
}  // namespace

TEST(Entry, ArgumentGrammar) {
  const auto tmp = scratch();
  const std::string fresh = (tmp / "new").string();
  std::filesystem::create_symlink(tmp / "nowhere", tmp / "dangling");
  const std::string dangling = (tmp / "dangling").string();
  const std::string usage = "Usage: nivra-stoneleaf --selfcheck-native-webview <new-absolute-isolated-directory>\n";
  const struct {
    std::vector<std::string> args;
    EntryMode mode;
    int code;
    std::string message;
  } kCases[] = {
      {{}, EntryMode::normal, 0, ""},
      {{"chrome-extension://"}, EntryMode::host, 0, ""},
      {{"chrome-extension:/"}, EntryMode::normal, 0, ""},
      {{"--SELFCHECK"}, EntryMode::normal, 0, ""},
      {{"--selfcheck "}, EntryMode::normal, 0, ""},
      {{"--selfcheck", "x"}, EntryMode::native_roundtrip, 0, ""},
      {{"--selfcheck-native-webview"}, EntryMode::exit_now, 2, usage},
      {{"--selfcheck-native-webview", "rel/dir"}, EntryMode::exit_now, 2, std::string(kWebviewDirMessage)},
      {{"--selfcheck-native-webview", tmp.string()}, EntryMode::exit_now, 2, std::string(kWebviewDirMessage)},
      {{"--selfcheck-native-webview", dangling}, EntryMode::exit_now, 2, std::string(kWebviewDirMessage)},
      {{"--selfcheck-core-preflight", fresh, "extra"}, EntryMode::exit_now, 2, ""},
      {{"--selfcheck-native-auth-gate", fresh, "extra"}, EntryMode::app_selfcheck, 0, ""},
      {{"--selfcheck-owned-worker-panic-release"}, EntryMode::exit_now, 2, ""},
      {{"--selfcheck-owned-worker-panic-release", dangling}, EntryMode::exit_now, 2, ""},
      {{"--selfcheck-owned-worker-panic-release", fresh, "x"}, EntryMode::exit_now, 2, ""},
      {{"--selfcheck-owned-worker-panic-release", fresh}, EntryMode::owned_worker_release, 0, ""},
  };
  for (const auto& c : kCases) {
    std::vector<std::string> argv{"nivra-stoneleaf"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const EntryChoice choice = entry_choose(argv);
    const std::string label = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(choice.mode, c.mode) << label;
    EXPECT_EQ(choice.exit_code, c.code) << label;
    EXPECT_EQ(choice.message, c.message) << label;
  }
  EXPECT_TRUE(std::filesystem::is_symlink(tmp / "dangling"));
  EXPECT_FALSE(std::filesystem::exists(tmp / "nowhere"));  // nothing followed the link

  const EntryChoice gate = entry_choose({"p", "--selfcheck-native-auth-gate", fresh});
  EXPECT_TRUE(gate.options.auth_gate_check && gate.options.hidden && !gate.options.webview_selfcheck);
  EXPECT_EQ(gate.options.selfcheck_dir, std::filesystem::path(fresh));
  const EntryChoice visible = entry_choose({"p", "--selfcheck-native-webview-visible", fresh});
  EXPECT_TRUE(visible.options.webview_selfcheck && !visible.options.hidden);
  std::filesystem::remove_all(tmp);
}

TEST(OwnedWorkerRelease, ReportOnceThenRefusesTheSameDirectory) {
  const auto tmp = scratch();
  const auto dir = tmp / "probe";
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  const bool ok = owned_worker_release_selfcheck(dir);
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(ok);
  EXPECT_EQ(out, "OWNED_WORKER_RELEASE_PROBE_REACHED_0429\n");
  EXPECT_NE(err.find("ORDINARY_RELEASE_FORWARD_CONTROL_0429"), std::string::npos);
  EXPECT_EQ(err.find("OWNED_PRIVATE_RELEASE_MARKER_0429"), std::string::npos);  // marked panics stay silent
  std::ifstream in(dir / kOwnedWorkerReportName);
  const std::string report((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(report.find(R"("ok":true)"), std::string::npos) << report;
  EXPECT_NE(report.find(R"("markedRaiiDrops":[1,1],"payloadFirstDrops":1,"payloadLastDrops":0,"unknownJoinPayloads":0})"),
            std::string::npos)
      << report;
  EXPECT_FALSE(owned_worker_release_selfcheck(dir));
  std::filesystem::remove_all(tmp);
}
