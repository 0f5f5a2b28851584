#pragma once
// The command-line modes of the program: the first argument picks the
// companion host, a self-check bound to a new isolated directory, or the
// normal run. Comparisons are on the raw argument bytes.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nivra::app {

// What `main` hands to the application build.
struct RunOptions {
  std::optional<std::filesystem::path> selfcheck_dir;  // absent in the normal run
  bool webview_selfcheck = false;
  bool hidden = true;
  bool auth_gate_check = false;
  bool ordinary_deny_check = false;
  bool core_preflight_check = false;
  bool local_ui_check = false;
  friend bool operator==(const RunOptions&, const RunOptions&) = default;
};

enum class EntryMode { normal, host, native_roundtrip, owned_worker_release, app_selfcheck, exit_now };

// The outcome of reading the arguments.
struct EntryChoice {
  EntryMode mode = EntryMode::normal;
  RunOptions options;                      // normal run and application self-checks
  std::string origin;                      // host mode: the whole first argument
  std::filesystem::path dir;               // owned-worker release check
  std::vector<std::string> rest;           // "--selfcheck": the arguments behind it
  int exit_code = 0;                       // exit_now
  std::string message;                     // exit_now: text for standard error, with its line break
};

inline constexpr std::string_view kWebviewDirMessage = "Internal WebView check requires a new absolute directory.\n";

// Reads argv as main receives it (argv[0] is the program).
EntryChoice entry_choose(const std::vector<std::string>& argv);

// True when `path` is absolute and nothing exists under that name: the name
// itself is looked at without following a link, so an existing or dangling
// symbolic link is refused; any error other than not-found refuses too.
bool new_absolute_directory(const std::string& path);

}  // namespace nivra::app
