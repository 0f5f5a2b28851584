#pragma once
// What the browser tests share: the skip when Chromium is absent, launch options
// for a headless browser against the fake services, and waits on processes that
// end as soon as the processes do (pidfd), never on a timer alone.
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "browser/chrome_failure.hpp"
#include "browser/chrome_launch.hpp"
#include "browser/chrome_session.hpp"
#include "browser/origins.hpp"
#include "platform/contained_process.hpp"

namespace nivra::app::testing {

inline constexpr const char* kChromium = "/usr/bin/chromium";

inline bool chromium_present() { return ::access(kChromium, X_OK) == 0; }

#define SKIP_WITHOUT_CHROMIUM()                  \
  if (!::nivra::app::testing::chromium_present()) \
  GTEST_SKIP() << ::nivra::app::testing::kChromium << " is not installed; browser tests skipped"

// The failure kind of a result; none for a success or another code.
inline std::optional<ChromeFailureKind> kind_of(const auto& result) {
  return result ? std::nullopt : chrome_failure_kind(result.error());
}

inline std::vector<std::string> headless_args() {
  return {"--headless", "--disable-gpu", "--disable-background-networking", "--disable-component-update",
          "--no-first-run", "--disable-sync"};
}

inline ChromeLaunchOptions headless_options(const OriginTable& origins) {
  auto options = chrome_launch_options(origins);
  options.browser_candidates = {kChromium};
  options.extra_browser_args = headless_args();
  return options;
}

// A fresh folder under the temp dir, removed by the destructor.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    char tmpl[] = "/tmp/nivra-chrome-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// One headless browser for a whole test suite, launched against the fake services
// whose settings file is given. No session when Chromium is absent or the launch
// failed (`error` then says why).
struct SuiteBrowser {
  explicit SuiteBrowser(const std::filesystem::path& settings_file)
      : origins(*origin_table_from_settings_file(settings_file)) {
    if (!chromium_present()) return;
    auto launched = chrome_launch(data.path / "connection", "kream-main", {}, headless_options(origins));
    if (launched) session = std::move(*launched);
    else error = launched.error();
  }
  OriginTable origins;
  TempDir data;
  std::unique_ptr<ChromeSession> session;
  std::optional<base::Error> error;
};

// Live (non-zombie) processes whose --user-data-dir lies under `root`.
inline std::vector<platform::ProcessInfo> browsers_under(const std::filesystem::path& root) {
  std::vector<platform::ProcessInfo> found;
  std::string prefix = "--user-data-dir=" + root.string();
  for (auto& p : platform::list_processes()) {
    if (p.state == 'Z') continue;
    for (const auto& arg : p.cmdline)
      if (arg.starts_with(prefix)) {
        found.push_back(p);
        break;
      }
  }
  return found;
}

// Waits until every process in `pids` has ended, at most `limit`; true when all did.
inline bool wait_all_ended(const std::vector<pid_t>& pids, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (pid_t pid : pids) {
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) continue;  // already gone
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    int ready = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
    ::close(fd);
    // A zombie counts as ended; its parent reaps it.
    if (ready <= 0) {
      auto info = platform::process_info(pid);
      if (info && info->state != 'Z') return false;
    }
  }
  return true;
}

// Waits `limit` for `pid` to end; true when it is still running at the end.
inline bool still_running_after(pid_t pid, std::chrono::milliseconds limit) {
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  int ready = ::poll(&p, 1, static_cast<int>(limit.count()));
  ::close(fd);
  return ready == 0;
}

}  // namespace nivra::app::testing
