#include "shell/entry.hpp"

#include <sys/stat.h>

#include <cerrno>

namespace nivra::app {

namespace {

struct SelfcheckSwitch {
  std::string_view name;
  RunOptions options;
};

RunOptions with_flags(bool webview, bool hidden, bool gate, bool deny, bool preflight, bool local_ui) {
  RunOptions o;
  o.webview_selfcheck = webview;
  o.hidden = hidden;
  o.auth_gate_check = gate;
  o.ordinary_deny_check = deny;
  o.core_preflight_check = preflight;
  o.local_ui_check = local_ui;
  return o;
}

const SelfcheckSwitch* find_selfcheck_switch(std::string_view arg) {
  static const SelfcheckSwitch kSwitches[] = {
      {"--local-ui-check", with_flags(false, false, false, false, false, true)},
      {"--selfcheck-native-webview", with_flags(true, true, false, false, false, false)},
      {"--selfcheck-native-webview-visible", with_flags(true, false, false, false, false, false)},
      {"--selfcheck-core-preflight", with_flags(true, true, false, false, true, false)},
      {"--selfcheck-native-auth-gate", with_flags(false, true, true, false, false, false)},
      {"--selfcheck-native-ordinary-deny", with_flags(false, true, false, true, false, false)},
  };
  for (const auto& s : kSwitches)
    if (s.name == arg) return &s;
  return nullptr;
}

EntryChoice exit_with(int code, std::string message = {}) {
  EntryChoice c;
  c.mode = EntryMode::exit_now;
  c.exit_code = code;
  c.message = std::move(message);
  return c;
}

}  // namespace

bool new_absolute_directory(const std::string& path) {
  if (path.empty() || path[0] != '/') return false;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return false;
  return errno == ENOENT;
}

EntryChoice entry_choose(const std::vector<std::string>& argv) {
  EntryChoice choice;
  if (argv.size() < 2) return choice;
  const std::string& first = argv[1];

  if (first.size() >= 19 && first.starts_with("chrome-extension://")) {
    choice.mode = EntryMode::host;
    choice.origin = first;
    return choice;
  }
  if (first == "--selfcheck") {
    choice.mode = EntryMode::native_roundtrip;
    choice.rest.assign(argv.begin() + 2, argv.end());
    return choice;
  }
  if (first == "--selfcheck-owned-worker-panic-release") {
    if (argv.size() != 3 || !new_absolute_directory(argv[2])) return exit_with(2);
    choice.mode = EntryMode::owned_worker_release;
    choice.dir = argv[2];
    return choice;
  }
  if (const SelfcheckSwitch* s = find_selfcheck_switch(first)) {
    if (argv.size() < 3)
      return exit_with(2, "Usage: nivra-stoneleaf " + first + " <new-absolute-isolated-directory>\n");
    if (!new_absolute_directory(argv[2])) return exit_with(2, std::string(kWebviewDirMessage));
    if (first == "--selfcheck-core-preflight" && argv.size() > 3) return exit_with(2);
    choice.mode = EntryMode::app_selfcheck;
    choice.options = s->options;
    choice.options.selfcheck_dir = std::filesystem::path(argv[2]);
    return choice;
  }
  return choice;  // the normal run ignores any other argument
}

}  // namespace nivra::app
