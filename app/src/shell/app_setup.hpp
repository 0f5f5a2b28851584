#pragma once
// The set-up hook: decides where the program's data lives, registers the
// managed states in their fixed order, starts the optional workers and
// finishes the self-check arrangements (gate observer, watchdog). Also the
// handler of a close request of the main window. Subsystems that are not part
// of this build are skipped behind their services below.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "shell/app_control.hpp"
#include "command/dispatch.hpp"
#include "shell/entry.hpp"
#include "nivra-base/error.hpp"

namespace nivra::app {

// What the application build hands the set-up hook.
struct SetupContext {
  bool held_main_window = false;  // gate and preflight runs: the window is built hidden with its script
  std::optional<std::filesystem::path> selfcheck_dir;
  std::optional<std::filesystem::path> result_folder;
  bool core_preflight_check = false;
  bool local_ui_check = false;
  bool auth_gate_check = false;
  bool webview_selfcheck = false;
  bool ordinary_deny_check = false;
  bool has_result_folder = false;
  bool hide_main_window = false;
};

// The set-up context of a run with `options`.
SetupContext setup_context_from(const RunOptions& options);

// The long-lived optional workers. Each is started when present (normal run
// only); a failure writes its code on standard error and start-up goes on.
struct SetupServices {
  std::function<base::Status()> status_publisher;  // NIVRA_MCP_PUBLISHER_UNAVAILABLE
  std::function<base::Status()> companion_pipe;    // NIVRAPLUS_PIPE_UNAVAILABLE
  std::function<base::Status()> auto_backup;       // AUTO_BACKUP_WORKER_UNAVAILABLE
  std::chrono::milliseconds watchdog_delay = std::chrono::milliseconds(45000);
};

// Runs the set-up steps for `context` and fills `road` (its states, and in the
// ordinary-deny run its observer and conclusion); `road.app` must hold `app`.
// Returns the error that must stop start-up: the data folder cannot be made or
// resolved, "internal-check WebView profile is not isolated" when the web view
// profile lies elsewhere than <selfcheck_dir>/webview-profile, or "failed to
// spawn thread" when the watchdog cannot start.
base::Status app_setup(const SetupContext& context, const std::shared_ptr<AppControl>& app, CommandRoad& road,
                       const SetupServices& services = {});

// A close request of the main window: the window stays, and the first request
// starts the one-time connection shutdown, which ends the application with
// code 0. Returns true only for the request that started it.
bool main_window_close_requested(const ManagedStates& states, const std::shared_ptr<AppControl>& app);

}  // namespace nivra::app
