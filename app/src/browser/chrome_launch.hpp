#pragma once
// Launching the controlled browser: find an installed Chromium or Chrome, get a
// chromedriver of the same major.minor.build (the installed one, else one from
// Chrome for Testing, see chrome_provision), start it contained (own process
// group, forked from the spawner thread, port chosen by the driver), and open a
// WebDriver session on a persistent profile under <connection>/profiles/.
// Each start leaves a launch record under <connection>/run/ for the start-up
// sweep (chrome_orphans) and removes it on close.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "browser/chrome_session.hpp"
#include "nivra-base/error.hpp"
#include "browser/origins.hpp"

namespace nivra::app {

// Asked between the launch steps; true ends the launch with CHROME_CANCELLED.
using ChromeCancelTest = std::function<bool()>;

// Whether the test says stop; an exception inside it counts as stop.
bool chrome_launch_cancelled(const ChromeCancelTest& cancel) noexcept;

struct ChromeLaunchOptions {
  // Tried in order; the first that exists and reports a version is used.
  std::vector<std::filesystem::path> browser_candidates;
  // Installed drivers, used when their version matches the browser's build.
  std::vector<std::filesystem::path> driver_candidates;
  OriginTable origins;  // the Chrome-for-Testing index, and in tests the fake's CA and pin
  // Added after the program's own browser arguments (tests: headless flags).
  std::vector<std::string> extra_browser_args;
};

// The candidates of this platform and the given origin table.
ChromeLaunchOptions chrome_launch_options(const OriginTable& origins);

struct ChromeVersion {
  std::string full;   // "156.0.8078.149"
  std::string build;  // "156.0.8078"
};

// The first dotted four-part version in a `--version` output; none otherwise.
std::optional<ChromeVersion> chrome_version_parse(std::string_view output);

struct BrowserFound {
  std::filesystem::path path;
  ChromeVersion version;
};

// The first candidate that exists: CHROME_NOT_FOUND when none does,
// CHROME_VERSION_INVALID when the one found reports no version.
base::Result<BrowserFound> chrome_find_browser(const std::vector<std::filesystem::path>& candidates);

// The folder of a persistent profile: <connection>/profiles/<name>. The name
// must be one plain path segment of A-Z a-z 0-9 . _ - (not "." or "..");
// CHROME_STORAGE otherwise.
base::Result<std::filesystem::path> chrome_profile_dir(const std::filesystem::path& connection_dir,
                                                       std::string_view profile_name);

// Launches the browser on the persistent profile `profile_name`: finds the
// browser, provisions the driver, starts it, opens the session and shows about:blank.
// Fails with the failing step's kind, or CHROME_CANCELLED when `cancel` said
// stop; nothing of a failed launch keeps running.
base::Result<std::unique_ptr<ChromeSession>> chrome_launch(const std::filesystem::path& connection_dir,
                                                           std::string_view profile_name,
                                                           const ChromeCancelTest& cancel,
                                                           const ChromeLaunchOptions& options);

}  // namespace nivra::app
