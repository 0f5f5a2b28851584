#pragma once
// The application build: builds and runs the desktop application with the
// run options `main` chose, and returns the process's exit code.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "shell/entry.hpp"

namespace nivra::app {

namespace platform {
class Shell;
}

// What a test may add to a run; the program passes none.
struct AppRunHooks {
  std::chrono::milliseconds watchdog_delay{45000};
  std::vector<std::string> extra_user_scripts;  // after the program's own
  std::function<void(platform::Shell&)> on_page_loaded;
  std::function<void(platform::Shell&)> on_raised;  // a second start asked for the window
  std::function<void()> on_shutdown;                // the one-time shutdown started
};

// Builds the application for `options` and runs its event loop on the calling
// (main) thread until it exits; returns the exit code. In a self-check run the
// self-check directory is created (0700) with its "webview-profile" folder, and
// XDG_DATA_HOME, XDG_CONFIG_HOME and XDG_CACHE_HOME are pointed inside it before
// anything else starts, so nothing the window or the web view writes leaves it.
// A normal run started while another runs asks that one to raise its window
// and returns 0. Returns 1 when no window can be opened, 101 when the start
// fails: set-up ("Failed to setup app: " and the reason), the single-instance
// slot that cannot be claimed, or the context thread. Such a failure goes
// through the panic hook, so the normal run's crash log records it.
int app_run(const RunOptions& options, const AppRunHooks& hooks = {});

}  // namespace nivra::app
