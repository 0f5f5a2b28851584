#pragma once
// The web view self-check runs: the result folder with its one conclusion, the
// result file writer, the selfcheck_report and selfcheck_progress commands,
// the watchdog that ends a run that never reports, and the ordinary-deny
// conclusion. Whoever concludes first (report, conclusion or watchdog) writes
// the result file and chooses the exit code; nobody writes after that, so the
// exit code always matches the file.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "shell/app_control.hpp"
#include "command/auth_gate.hpp"
#include "nivra-base/clock.hpp"

namespace nivra::app {

struct CorePreflightState;

inline constexpr std::string_view kResultFileName = "webview-result.json";
inline constexpr std::string_view kProgressFileName = "webview-progress.json";
inline constexpr std::size_t kResultFileLimitBytes = 1000000;
inline constexpr std::chrono::milliseconds kWatchdogDelay{45000};
inline constexpr std::string_view kResultOverLimitText =
    R"({"ok":false,"details":{"error":"Selfcheck report exceeded 1MB"}})";
// Run in the plain web view self-check runs on every page load: reloads the page
// once with the query member that starts the front end's self-check.
inline constexpr std::string_view kSelfcheckReloadScript =
    "if (!new URLSearchParams(location.search).has('nativeSelfcheck')) location.search='?nativeSelfcheck=1';";

// The `mode` state: the result folder of a self-check run (none in other runs).
class WebviewSelfcheck {
 public:
  explicit WebviewSelfcheck(std::optional<std::filesystem::path> result_folder)
      : result_folder_(std::move(result_folder)) {}
  const std::optional<std::filesystem::path>& result_folder() const { return result_folder_; }

  // Runs `finish` under the conclusion lock unless the run has concluded.
  // `finish` writes the result and returns the exit code that concludes the
  // run, or nothing to leave the run going. Returns that exit code, or nothing
  // when the run had concluded already or `finish` left it going.
  std::optional<int> conclude(const std::function<std::optional<int>()>& finish);
  bool concluded() const;

 private:
  std::optional<std::filesystem::path> result_folder_;
  mutable std::mutex mutex_;
  bool concluded_ = false;
};

// Writes `value` as pretty JSON (two spaces, keys in byte order, no final line
// break) into a new file `file`, never replacing one. INVALID_INPUT over
// 1,000,000 bytes; STORAGE_ERROR when it cannot be written (or exists).
base::Status selfcheck_result_write_new(const std::filesystem::path& file, const nlohmann::json& value);

// The selfcheck_report command: reads the strict payload {ok, details}, adds
// the native facts (gate probe check in the auth gate run, web view address,
// visibility and focus, profile folder, message-move counts), writes the
// result file (replacing a file an earlier failed attempt left) and asks the
// application to exit with 0 (ok) or 1. Replies "null", or an error
// {code, message}: INVALID_INPUT outside a self-check run or for a bad
// payload, STORAGE_ERROR when a read or the write fails or the run has
// concluded already, the binding's error when `auth` is bound and stale.
base::Result<std::string> selfcheck_report(const CommandAuth& auth, AppControl& app, WebviewSelfcheck& mode,
                                           AuthGateState& gate, std::string_view payload_json);

// The selfcheck_progress command: reads the strict payload {stage} (1-64 ASCII
// letters, digits, "-" and "_") and replaces webview-progress.json with
// {"stage":..,"utcEpochMs":..}. A stage beginning "core-preflight-" first goes
// to the store-preflight self-check (`preflight`, null when there is none) and
// its error is the reply. Replies "null", or INVALID_INPUT (no result folder,
// bad payload or stage), STORAGE_ERROR (clock before the epoch, write failed).
base::Result<std::string> selfcheck_progress(const CommandAuth& auth, WebviewSelfcheck& mode,
                                             CorePreflightState* preflight, std::string_view payload_json,
                                             const base::WallClock& clock = base::system_wall_clock());

// What the watchdog does when its wait is over: unless the run has concluded
// or a result file exists, writes the timeout result and exits with code 1
// (whether or not the write succeeded).
void selfcheck_watchdog_fire(AppControl& app, WebviewSelfcheck& mode);

// Starts the watchdog on a detached thread: waits `delay`, then fires. False
// when the thread cannot be started.
bool selfcheck_watchdog_spawn(std::shared_ptr<AppControl> app, std::shared_ptr<WebviewSelfcheck> mode,
                              std::chrono::milliseconds delay = kWatchdogDelay);

// The ordinary-deny conclusion, given the observer's verdict (the summary as
// compact JSON when it passed, empty when it failed): checks the main web view
// (on the program's origin, hidden, unfocused) and the profile folder, writes
// the passed or failed result (create-new) and exits with 0 only when the
// passed result was written.
void ordinary_deny_conclude(AppControl& app, WebviewSelfcheck& mode, const std::string& verdict);

struct CommandHandler;
// The handlers of this module's commands, for the road's joined lookup.
std::span<const CommandHandler> selfcheck_handlers();

}  // namespace nivra::app
