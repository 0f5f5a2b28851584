// The real window: opens the shell on the embedded front end under a display
// (ctest starts it under xvfb-run when available; skipped without a display), waits
// for the page to report through the bridge, checks the bridge, events, the page
// policy and a snapshot, then closes through the held close.
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "shell/app_context.hpp"
#include "shell/asset_table.hpp"
#include "platform/shell.hpp"

namespace fs = std::filesystem;
using namespace nivra::app;
using nivra::base::Result;

namespace {

// Runs in the page at document start, after the bridge: once React has rendered,
// probes the bridge and the policy and reports with "page_ready".
constexpr const char* kProbeScript = R"JS(
(() => {
  const bridge = window.__NIVRA__;
  const settle = (p) => p.then((value) => ({ value }), (error) => ({ error }));
  const whenRendered = () => new Promise((resolve) => {
    const tick = () => (document.getElementById('root')?.childElementCount ?? 0) > 0 ? resolve() : setTimeout(tick, 20);
    tick();
  });
  window.addEventListener('DOMContentLoaded', async () => {
    await whenRendered();
    const inline = document.createElement('script');
    inline.textContent = 'window.__inlineRan = true;';
    document.body.appendChild(inline);
    const echo = await settle(bridge.invoke('probe_echo', { payload: { text: '재고', n: [1, 2] } }));
    const busy = await settle(bridge.invoke('probe_busy', { payload: {} }));
    const none = await settle(bridge.invoke('probe_none'));
    let frozen = false;
    try { window.__NIVRA__ = null; frozen = window.__NIVRA__ === bridge; } catch (e) { frozen = true; }
    bridge.listen('nivra-test-event', (e) => bridge.invoke('event_seen', { payload: e.payload }));
    await bridge.invoke('page_ready', { payload: {
      native: bridge.native === true,
      echo: echo.value ?? null,
      busyCode: busy.error && Object.prototype.hasOwnProperty.call(busy.error, 'code') ? busy.error.code : null,
      busyMessage: busy.error ? busy.error.message : null,
      busyPlain: busy.error ? Object.getPrototypeOf(busy.error) === Object.prototype : false,
      noneValue: none.value === null,
      frozen,
      market: bridge.market,
      marketFrozen: Object.isFrozen(bridge.market),
      inlineRan: window.__inlineRan === true,
      secure: window.isSecureContext === true,
      origin: location.origin,
    } });
  });
})();
)JS";

int distinct_colours(const platform::Snapshot& shot) {
  std::set<std::uint32_t> colours;
  for (std::uint32_t pixel : shot.argb) colours.insert(pixel);
  return static_cast<int>(colours.size());
}

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no display (ctest runs this under xvfb-run when present)";
    if (asset_list().empty()) GTEST_SKIP() << "front end not built";
    root_ = fs::temp_directory_path() / ("nivra-window-test-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "home");
    // Everything the web view writes stays in this test's own folder.
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root_ / "home/cache").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root_ / "home/data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "home/config").c_str(), 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
  }
  void TearDown() override {
    if (!root_.empty()) fs::remove_all(root_);
  }
  fs::path root_;
};

TEST_F(WindowTest, OpensTheEmbeddedFrontEndAndAnswersThroughTheBridge) {
  platform::Shell* shell_ptr = nullptr;
  struct Seen {
    std::string name, label, body;
  };
  std::vector<Seen> calls;
  nlohmann::json report;
  std::optional<nlohmann::json> event_payload;
  int snapshot_colours = 0;
  int close_requests = 0;

  const auto& w = main_window_config();
  platform::ShellOptions options;
  options.label = std::string(w.label);
  options.title = std::string(w.title);
  options.width = w.width;
  options.height = w.height;
  options.min_width = w.min_width;
  options.min_height = w.min_height;
  options.maximized = false;
  options.start_uri = std::string(kAppOrigin) + "/" + std::string(w.page);
  options.serve = [](std::string_view path) { return serve_asset(path, "https://image.localhost:4443"); };
  options.market = {"kream.localhost:4443", "image.localhost:4443"};
  options.user_scripts = {kProbeScript};
  options.data_dir = root_ / "profile/data";
  options.cache_dir = root_ / "profile/cache";
  options.throttle_hidden_page_timers = false;
  options.download_dir = root_ / "downloads";
  options.on_close_requested = [&] {
    ++close_requests;
    shell_ptr->exit(0);
  };
  options.invoke = [&](Call call) {
    calls.push_back({call.command, call.label, call.body});
    auto& shell = *shell_ptr;
    const auto body = nlohmann::json::parse(call.body);
    const std::string payload = body.contains("payload") ? body["payload"].dump() : "null";
    if (call.command == "probe_echo") {
      call.responder.reply("{\"echo\":" + payload + "}");
    } else if (call.command == "probe_busy") {
      // Answered later from another thread, as command bodies on the pool do.
      std::thread([call = std::move(call)]() mutable {
        call.responder.reject(R"({"code":"WORK_BUSY","message":"잠시 뒤 다시 시도해 주세요."})");
      }).detach();
    } else if (call.command == "probe_none") {
      call.responder.reply("null");
    } else if (call.command == "page_ready") {
      report = body["payload"];
      call.responder.reply("null");
      shell.emit("nivra-test-event", R"({"seq":7})");
    } else if (call.command == "event_seen") {
      event_payload = body["payload"];
      call.responder.reply("null");
      shell.snapshot([&shell, &snapshot_colours](const Result<platform::Snapshot>& shot) {
        if (shot.has_value()) snapshot_colours = distinct_colours(shot.value());
        shell.request_close();
      });
    } else {
      call.responder.reject("\"unknown command\"");
    }
  };

  auto opened = platform::shell_open(std::move(options));
  ASSERT_TRUE(opened.has_value()) << opened.error().code << ": " << opened.error().message;
  auto shell = std::move(*opened);
  shell_ptr = shell.get();

  // A bounded wait: if the page never reports, the loop is ended with code 2.
  std::mutex m;
  std::condition_variable cv;
  bool finished = false;
  std::thread watchdog([&] {
    std::unique_lock lock(m);
    if (!cv.wait_for(lock, std::chrono::seconds(60), [&] { return finished; })) shell_ptr->exit(2);
  });
  const int code = shell->run();
  {
    std::lock_guard lock(m);
    finished = true;
  }
  cv.notify_all();
  watchdog.join();

  ASSERT_EQ(code, 0) << "the page did not report in time";
  EXPECT_TRUE(shell->uri().starts_with("nivra://app/")) << shell->uri();
  for (const auto& c : calls) EXPECT_EQ(c.label, "main") << c.name;
  // The front end makes calls of its own as it starts; look only at the probe's.
  std::vector<Seen> probe_calls;
  for (const auto& c : calls)
    if (c.name.starts_with("probe_")) probe_calls.push_back(c);
  ASSERT_GE(probe_calls.size(), 3u);
  EXPECT_EQ(probe_calls[0].body, R"({"payload":{"text":"재고","n":[1,2]}})");
  EXPECT_EQ(probe_calls[2].name, "probe_none");
  EXPECT_EQ(probe_calls[2].body, "{}");

  EXPECT_EQ(report["native"], true);
  EXPECT_EQ(report["echo"], nlohmann::json::parse(R"({"echo":{"text":"재고","n":[1,2]}})"));
  EXPECT_EQ(report["busyCode"], "WORK_BUSY");
  EXPECT_EQ(report["busyMessage"], "잠시 뒤 다시 시도해 주세요.");
  EXPECT_EQ(report["busyPlain"], true);
  EXPECT_EQ(report["noneValue"], true);
  EXPECT_EQ(report["frozen"], true);
  // The marketplace hosts the page checks addresses against, as the shell was given them.
  EXPECT_EQ(report["market"], nlohmann::json({{"webHost", "kream.localhost:4443"}, {"imageHost", "image.localhost:4443"}}));
  EXPECT_EQ(report["marketFrozen"], true);
  EXPECT_EQ(report["inlineRan"], false) << "the page policy must stop inline scripts";
  EXPECT_EQ(report["secure"], true);
  EXPECT_EQ(report["origin"], "nivra://app");
  ASSERT_TRUE(event_payload.has_value());
  EXPECT_EQ((*event_payload)["seq"], 7);
  EXPECT_GT(snapshot_colours, 1) << "the snapshot is blank";
  EXPECT_EQ(close_requests, 1);
}

}  // namespace
