#include "shell/crash_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>

#include "shell/app_paths.hpp"
#include "nivra-base/json_tree.hpp"
#include "nivra-base/worker.hpp"

namespace nivra::app {

namespace {

// Process-wide crash state. The busy flag is the lock: taken without waiting
// by the writer (a lock-free atomic, so a signal handler may take it).
std::atomic<bool> g_busy{false};
char g_folder[4096] = {0};
bool g_have_folder = false;
std::atomic<std::uint32_t> g_sequence{0};

// A fixed-capacity text built without allocation.
template <std::size_t N>
struct Buf {
  char data[N];
  std::size_t len = 0;
  bool ok = true;
  void add(std::string_view s) {
    if (len + s.size() >= N) {
      ok = false;
      return;
    }
    std::memcpy(data + len, s.data(), s.size());
    len += s.size();
    data[len] = '\0';
  }
  void add_u64(std::uint64_t v, int width = 0) {
    char digits[24];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    while (n < width) digits[n++] = '0';
    char out[24];
    for (int i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
    add(std::string_view(out, static_cast<std::size_t>(n)));
  }
  std::string_view view() const { return std::string_view(data, len); }
};

bool source_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '/' || c == '_';
}
bool thread_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == ':' || c == '_';
}

// Source label into `out` (async-signal-safe).
void source_label_into(std::string_view file, Buf<128>& out) {
  // Find the start of the last piece equal to "src" and of the piece before it.
  std::size_t piece_start = 0, prev_start = 0, src_prev = std::string_view::npos;
  std::size_t last_start = 0;
  for (std::size_t i = 0; i <= file.size(); ++i) {
    if (i == file.size() || file[i] == '/' || file[i] == '\\') {
      const std::string_view piece = file.substr(piece_start, i - piece_start);
      if (piece == "src") src_prev = piece_start == 0 ? 0 : prev_start;
      last_start = piece_start;
      prev_start = piece_start;
      piece_start = i + 1;
    }
  }
  const std::size_t from = src_prev != std::string_view::npos ? src_prev : last_start;
  const std::string_view label = file.substr(from);
  bool valid = !label.empty() && label.size() <= 120;
  for (char c : label)
    if (!(source_char(c) || c == '\\')) valid = false;
  if (!valid) {
    out.add("unknown");
    return;
  }
  for (char c : label) out.add(c == '\\' ? std::string_view("/") : std::string_view(&c, 1));
}

void thread_label_into(std::string_view name, Buf<64>& out) {
  if (name.empty()) {
    out.add("unnamed");
    return;
  }
  bool valid = name.size() <= 40;
  for (char c : name)
    if (!thread_char(c)) valid = false;
  out.add(valid ? name : std::string_view("other"));
}

bool make_dirs(const char* path) {
  char partial[sizeof g_folder];
  const std::size_t n = std::strlen(path);
  if (n == 0 || n >= sizeof partial) return false;
  for (std::size_t i = 1; i <= n; ++i) {
    if (i == n || path[i] == '/') {
      std::memcpy(partial, path, i);
      partial[i] = '\0';
      if (::mkdir(partial, 0700) != 0 && errno != EEXIST) return false;
    }
  }
  return true;
}

void prune(const std::filesystem::path& folder) {
  const std::vector<std::string> names = crash_log_list(folder);
  if (names.size() <= kCrashKeepLimit) return;
  for (std::size_t i = 0; i + kCrashKeepLimit < names.size(); ++i) {
    std::error_code ec;
    std::filesystem::remove(folder / names[i], ec);  // a failed deletion is ignored
  }
}

// Steps 2-5 of a record: the file, written new and flushed. Async-signal-safe.
bool write_record_file(const PanicInfo& info) noexcept {
  struct timespec ts {};
  std::uint64_t ms = 0;
  if (::clock_gettime(CLOCK_REALTIME, &ts) == 0 && ts.tv_sec >= 0)
    ms = static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
  if (!make_dirs(g_folder)) return false;
  const std::uint32_t sequence = g_sequence.fetch_add(1) % 10000;

  Buf<64> name;
  name.add("crash-");
  name.add_u64(ms, 20);
  name.add("-");
  name.add_u64(sequence, 4);
  name.add(".json");

  Buf<128> source;
  source_label_into(info.location.file, source);
  Buf<64> thread;
  thread_label_into(nivra::base::current_thread_name(), thread);

  Buf<512> text;
  text.add("{\n  \"appVersion\": \"");
  text.add(kCrashAppVersion);
  text.add("\",\n  \"format\": \"");
  text.add(kCrashRecordFormat);
  text.add("\",\n  \"location\": {\n    \"file\": \"");
  text.add(source.view());
  text.add("\",\n    \"line\": ");
  text.add_u64(info.location.line);
  text.add("\n  },\n  \"thread\": \"");
  text.add(thread.view());
  text.add("\",\n  \"timeMs\": ");
  text.add_u64(ms);
  text.add("\n}\n");
  if (!name.ok || !text.ok) return false;

  const int dir = ::open(g_folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return false;
  const int fd = ::openat(dir, name.data, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  ::close(dir);
  if (fd < 0) return false;
  bool ok = true;
  std::size_t done = 0;
  while (done < text.len) {
    const ssize_t w = ::write(fd, text.data + done, text.len - done);
    if (w <= 0) {
      if (w < 0 && errno == EINTR) continue;
      ok = false;
      break;
    }
    done += static_cast<std::size_t>(w);
  }
  if (ok && ::fsync(fd) != 0) ok = false;
  ::close(fd);
  return ok;
}

bool write_record(const PanicInfo& info, bool in_signal) noexcept {
  bool expected = false;
  if (!g_busy.compare_exchange_strong(expected, true)) return false;
  bool written = false;
  if (g_have_folder) {
    const int saved_errno = errno;
    written = write_record_file(info);
    if (written && !in_signal) {
      try {
        prune(std::filesystem::path(g_folder));
      } catch (...) {
      }
    }
    errno = saved_errno;
  }
  g_busy.store(false);
  return written;
}

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// The thread that took the process's one fatal-signal record (0: none yet), and
// whether that record is done. Libraries installed after us (the web engine's
// JavaScript runtime handles SIGSEGV and SIGBUS for its own faults) pass the
// signals they do not expect on to us; their handler stays the one in force,
// so ending the process must not go back through it.
std::atomic<pid_t> g_fatal_thread{0};
std::atomic<bool> g_fatal_recorded{false};

// Ends the process with the signal's default action, whatever handler is in force.
[[noreturn]] void end_by_default_action(int sig) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);  // not reached: the default action of these signals ends the process
}

void fatal_signal_handler(int sig) {
  const pid_t self = static_cast<pid_t>(::syscall(SYS_gettid));
  pid_t none = 0;
  if (g_fatal_thread.compare_exchange_strong(none, self)) {
    write_record(PanicInfo{{}, PanicLocation{}}, true);
    g_fatal_recorded.store(true);
  } else if (none != self) {
    // Another thread is writing the record and will end the process: give it a
    // moment (bounded) so the record reaches the disk first.
    for (int i = 0; i < 200 && !g_fatal_recorded.load(); ++i) {
      struct timespec slice {0, 10 * 1000 * 1000};
      ::nanosleep(&slice, nullptr);
    }
  }
  end_by_default_action(sig);
}

}  // namespace

bool crash_log_write_record(const PanicInfo& info) noexcept { return write_record(info, false); }

void crash_log_install() {
  std::filesystem::path base;
  const char* xdg = std::getenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  if (xdg != nullptr && xdg[0] == '/') {
    base = xdg;
  } else if (home != nullptr && home[0] == '/') {
    base = std::filesystem::path(home) / ".local" / "share";
  } else {
    return;
  }
  const std::string folder = (base / kAppIdentifier / "crash-log").string();
  if (folder.size() >= sizeof g_folder) return;
  bool expected = false;
  while (!g_busy.compare_exchange_weak(expected, true)) expected = false;
  std::memcpy(g_folder, folder.c_str(), folder.size() + 1);
  g_have_folder = true;
  g_busy.store(false);

  static std::once_flag once;
  std::call_once(once, [] {
    PanicHook previous = panic_hook_take();
    panic_hook_set([previous](const PanicInfo& info) {
      crash_log_write_record(info);
      previous(info);
    });
    panic_terminate_handler_install();
    struct sigaction sa {};
    sa.sa_handler = &fatal_signal_handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESETHAND | SA_ONSTACK;
    for (int sig : kFatalSignals) ::sigaction(sig, &sa, nullptr);
  });
}

std::string crash_source_label(std::string_view file) {
  Buf<128> out;
  source_label_into(file, out);
  return std::string(out.view());
}

std::string crash_thread_label(std::string_view name) {
  Buf<64> out;
  thread_label_into(name, out);
  return std::string(out.view());
}

std::string crash_file_name(std::uint64_t time_ms, std::uint32_t sequence) {
  Buf<64> name;
  name.add("crash-");
  name.add_u64(time_ms, 20);
  name.add("-");
  name.add_u64(sequence % 10000, 4);
  name.add(".json");
  return std::string(name.view());
}

bool crash_file_name_match(std::string_view name) {
  if (name.size() != 36 || name.substr(0, 6) != "crash-" || name[26] != '-' || name.substr(31) != ".json")
    return false;
  for (std::size_t i = 6; i < 31; ++i) {
    if (i == 26) continue;
    if (name[i] < '0' || name[i] > '9') return false;
  }
  return true;
}

std::vector<std::string> crash_log_list(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return names;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return {};
    std::string name = it->path().filename().string();
    if (crash_file_name_match(name)) names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

namespace {

std::string version_label(std::string_view v) {
  bool valid = !v.empty() && v.size() <= 32;
  for (char c : v)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
          c == '.'))
      valid = false;
  return valid ? std::string(v) : std::string("unknown");
}

std::optional<nlohmann::ordered_json> summarise(const std::filesystem::path& file) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > 4096) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto parsed = nivra::base::json_tree_parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const nlohmann::json& doc = *parsed;
  const auto format = doc.find("format");
  const auto location = doc.find("location");
  const auto time = doc.find("timeMs");
  const auto version = doc.find("appVersion");
  const auto thread = doc.find("thread");
  if (format == doc.end() || *format != kCrashRecordFormat || location == doc.end() || !location->is_object() ||
      time == doc.end() || !time->is_number_unsigned() || version == doc.end() || !version->is_string() ||
      thread == doc.end())
    return std::nullopt;
  const auto file_member = location->find("file");
  const auto line = location->find("line");
  if (file_member == location->end() || !file_member->is_string() || line == location->end() ||
      !line->is_number_unsigned())
    return std::nullopt;
  const std::uint64_t stored_line = line->get<std::uint64_t>();
  nlohmann::ordered_json summary;
  summary["appVersion"] = version_label(version->get<std::string>());
  summary["location"] = {{"file", crash_source_label(file_member->get<std::string>())},
                         {"line", std::min<std::uint64_t>(stored_line, 4294967295u)}};
  summary["thread"] = thread->is_string() ? crash_thread_label(thread->get<std::string>()) : std::string("unnamed");
  summary["timeMs"] = time->get<std::uint64_t>();
  return summary;
}

}  // namespace

std::string crash_log_latest_status(const std::filesystem::path& data_folder) {
  const std::filesystem::path folder = data_folder / "crash-log";
  const std::vector<std::string> names = crash_log_list(folder);
  nlohmann::ordered_json latest = nlohmann::ordered_json::array();
  const std::size_t first = names.size() > 5 ? names.size() - 5 : 0;
  for (std::size_t i = names.size(); i > first; --i) {
    if (auto summary = summarise(folder / names[i - 1])) latest.push_back(std::move(*summary));
  }
  nlohmann::ordered_json status;
  status["keepLimit"] = kCrashKeepLimit;
  status["latest"] = std::move(latest);
  status["retained"] = names.size();
  status["state"] = names.empty() ? "none" : "recorded";
  return status.dump();
}

}  // namespace nivra::app
