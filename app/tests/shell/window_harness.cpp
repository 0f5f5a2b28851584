// A test-only start of the desktop application with the knobs the window-layer
// tests need: a short watchdog, an extra page script, and in the normal run a
// report of what the window shows, of a second start and of the shutdown.
// Never installed.
//
//   nivra-window-harness SWITCH DIR [--watchdog-ms N] [--call-first-target-early]
//   nivra-window-harness --normal-run [--crash-log]
//
// The normal run prints "snapshot-colours N" once the front end is drawn, then
// "ready"; on a request of a second start it prints "raised" and closes the
// window twice; each shutdown start prints "shutdown". With --crash-log the
// crash log is installed first, as the program's own normal run does.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "shell/crash_log.hpp"
#include "shell/entry.hpp"
#include "shell/lib.hpp"
#include "platform/shell.hpp"

using namespace nivra::app;

namespace {

// Calls the first command of the gate list once before the gate page does.
constexpr const char* kCallFirstTargetEarly = R"JS(
(() => {
  const gate = window.__NF_NATIVE_AUTH_GATE__;
  if (gate && gate.commands.length > 0)
    window.__NIVRA__.invoke(gate.commands[0], { payload: {} }).catch(() => {});
})();
)JS";

int distinct_colours(const platform::Snapshot& shot) {
  std::set<std::uint32_t> colours(shot.argb.begin(), shot.argb.end());
  return static_cast<int>(colours.size());
}

// Takes pictures until one shows more than one colour (at most 100 tries).
void watch_until_drawn(platform::Shell& shell, int tries_left) {
  shell.snapshot([&shell, tries_left](const nivra::base::Result<platform::Snapshot>& shot) {
    const int colours = shot ? distinct_colours(*shot) : 0;
    if (colours > 1 || tries_left <= 0) {
      std::printf("snapshot-colours %d\nready\n", colours);
      std::fflush(stdout);
      return;
    }
    std::thread([&shell, tries_left] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      shell.post([&shell, tries_left] { watch_until_drawn(shell, tries_left - 1); });
    }).detach();
  });
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  AppRunHooks hooks;
  if ((args.size() == 2 || (args.size() == 3 && args[2] == "--crash-log")) && args[1] == "--normal-run") {
    if (args.size() == 3) crash_log_install();
    auto drawn = std::make_shared<std::atomic<bool>>(false);
    hooks.on_page_loaded = [drawn](platform::Shell& shell) {
      if (!drawn->exchange(true)) watch_until_drawn(shell, 100);
    };
    hooks.on_raised = [](platform::Shell& shell) {
      std::printf("raised\n");
      std::fflush(stdout);
      shell.request_close();
      shell.request_close();
    };
    hooks.on_shutdown = [] {
      std::printf("shutdown\n");
      std::fflush(stdout);
    };
    return app_run(RunOptions{}, hooks);
  }
  if (args.size() < 3) {
    std::fprintf(stderr, "usage: nivra-window-harness SWITCH DIR [--watchdog-ms N] [--call-first-target-early]\n");
    return 2;
  }
  EntryChoice choice = entry_choose({args[0], args[1], args[2]});
  if (choice.mode != EntryMode::app_selfcheck) {
    std::fputs(choice.message.c_str(), stderr);
    return 2;
  }
  for (std::size_t i = 3; i < args.size(); ++i) {
    if (args[i] == "--watchdog-ms" && i + 1 < args.size()) {
      hooks.watchdog_delay = std::chrono::milliseconds(std::stoll(args[++i]));
    } else if (args[i] == "--call-first-target-early") {
      hooks.extra_user_scripts.emplace_back(kCallFirstTargetEarly);
    } else {
      std::fprintf(stderr, "unknown option %s\n", args[i].c_str());
      return 2;
    }
  }
  return app_run(choice.options, hooks);
}
