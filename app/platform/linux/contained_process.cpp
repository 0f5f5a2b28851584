// Linux implementation of the contained processes: fork from one long-lived
// spawner thread, setsid, parent-death signal, /proc for listing.
#include "platform/contained_process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "nivra-base/worker.hpp"

extern char** environ;

namespace nivra::app::platform {
namespace {

using Clock = std::chrono::steady_clock;

// The one thread every contained child is forked from. It lives as long as the
// process, so the children's parent-death signal fires only when the process ends.
class Spawner {
 public:
  static Spawner& instance() {
    static Spawner* spawner = new Spawner();  // never destroyed: the thread must outlive every caller
    return *spawner;
  }
  template <class F>
  auto run(F task) -> decltype(task()) {
    using R = decltype(task());
    auto job = std::make_shared<std::packaged_task<R()>>(std::move(task));
    auto result = job->get_future();
    {
      std::lock_guard lock(mutex_);
      queue_.push_back([job] { (*job)(); });
    }
    cv_.notify_one();
    return result.get();
  }

 private:
  Spawner() {
    std::thread([this] {
      base::set_current_thread_name("chrome-spawner");
      for (;;) {
        std::function<void()> job;
        {
          std::unique_lock lock(mutex_);
          cv_.wait(lock, [this] { return !queue_.empty(); });
          job = std::move(queue_.front());
          queue_.pop_front();
        }
        job();
      }
    }).detach();
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
};

std::vector<char*> argv_of(std::string& program, std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(program.data());
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return argv;
}

// Runs in the forked child: only async-signal-safe calls until exec.
[[noreturn]] void exec_child(const char* program, char* const* argv, int in_fd, int out_fd, int err_fd,
                             int report_fd, pid_t parent, bool contain) {
  if (contain) {
    setsid();
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &dfl, nullptr);
  if (dup2(in_fd, STDIN_FILENO) < 0 || dup2(out_fd, STDOUT_FILENO) < 0 || dup2(err_fd, STDERR_FILENO) < 0) _exit(127);
  if (report_fd > STDERR_FILENO) {
    int moved = fcntl(report_fd, F_DUPFD_CLOEXEC, 3);
    if (moved < 0) _exit(127);
    report_fd = moved;
  }
  // Close every other descriptor (those opened without O_CLOEXEC too), keeping
  // only the report pipe, which closes itself on exec.
  if (report_fd > 3) syscall(SYS_close_range, 3u, static_cast<unsigned>(report_fd - 1), 0u);
  syscall(SYS_close_range, static_cast<unsigned>(report_fd + 1), ~0u, 0u);
  execve(program, argv, environ);
  int e = errno;
  [[maybe_unused]] ssize_t n = write(report_fd, &e, sizeof e);
  _exit(127);
}

// Forks and execs; returns the child's pid or the errno of the failed exec.
base::Result<pid_t> fork_exec(std::string program, std::vector<std::string> args, int in_fd, int out_fd, int err_fd,
                              bool contain) {
  auto argv = argv_of(program, args);
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return base::fail(std::string(kProcessStartFailed), "pipe failed");
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) exec_child(program.c_str(), argv.data(), in_fd, out_fd, err_fd, report[1], parent, contain);
  close(report[1]);
  if (pid < 0) {
    close(report[0]);
    return base::fail(std::string(kProcessStartFailed), "fork failed");
  }
  int child_errno = 0;
  ssize_t n;
  do n = read(report[0], &child_errno, sizeof child_errno);
  while (n < 0 && errno == EINTR);
  close(report[0]);
  if (n > 0) {
    waitpid(pid, nullptr, 0);
    return base::fail(std::string(kProcessStartFailed), program + ": " + std::strerror(child_errno));
  }
  return pid;
}

std::optional<std::string> read_small_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

ExitState exit_state_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status) == 0 ? ExitState::kExitedZero : ExitState::kExitedNonZero;
  return ExitState::kSignalled;
}

}  // namespace

void become_child_subreaper() { prctl(PR_SET_CHILD_SUBREAPER, 1); }

base::Result<std::unique_ptr<ContainedGroup>> start_contained(const ContainedStart& start) {
  become_child_subreaper();
  int out = ::open(start.output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (out < 0) return base::fail(std::string(kProcessStartFailed), "cannot create the output file");
  int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    close(out);
    return base::fail(std::string(kProcessStartFailed), "cannot open /dev/null");
  }
  auto pid = Spawner::instance().run(
      [&] { return fork_exec(start.program.string(), start.args, in, out, out, true); });
  close(in);
  close(out);
  if (!pid) return std::unexpected(pid.error());
  // The child's start time; setsid has run by the time the exec reported success.
  auto info = process_info(*pid);
  return std::make_unique<ContainedGroup>(*pid, info ? info->start_time : 0);
}

bool ContainedGroup::leader_running() {
  std::lock_guard lock(mutex_);
  return poll_leader();
}

ExitState ContainedGroup::exit_state() const {
  std::lock_guard lock(mutex_);
  return exit_state_;
}

bool ContainedGroup::poll_leader() {
  if (reaped_) return false;
  int status = 0;
  pid_t r = waitpid(leader_, &status, WNOHANG);
  if (r == 0) return true;
  if (r == leader_) exit_state_ = exit_state_of(status);
  reaped_ = true;
  return false;
}

void ContainedGroup::stop(std::chrono::milliseconds grace, std::chrono::milliseconds reap_limit) {
  std::lock_guard lock(mutex_);
  if (stopped_) return;
  stopped_ = true;
  signal_group(leader_, SIGTERM);
  auto deadline = Clock::now() + grace;
  while (group_has_live_members(leader_) && Clock::now() < deadline) {
    poll_leader();
    reap_group_children(leader_, leader_);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  signal_group(leader_, SIGKILL);
  auto reap_deadline = Clock::now() + reap_limit;
  while (Clock::now() < reap_deadline) {
    poll_leader();
    reap_group_children(leader_, leader_);
    if (reaped_ && !group_has_live_members(leader_)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

base::Result<std::string> run_for_output(const std::filesystem::path& program, const std::vector<std::string>& args,
                                         std::size_t max_bytes, std::chrono::milliseconds timeout) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return base::fail(std::string(kProcessStartFailed), "pipe failed");
  int in = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  auto pid = fork_exec(program.string(), args, in, out[1], in, false);
  close(out[1]);
  close(in);
  if (!pid) {
    close(out[0]);
    return std::unexpected(pid.error());
  }
  std::string text;
  auto deadline = Clock::now() + timeout;
  bool timed_out = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[4096];
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > max_bytes) {
      text.resize(max_bytes);
      break;
    }
  }
  close(out[0]);
  if (timed_out) kill(*pid, SIGKILL);
  int status = 0;
  while (waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out) return base::fail(std::string(kProcessTimedOut), program.string() + " did not finish");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return base::fail(std::string(kProcessStartFailed), program.string() + " failed");
  return text;
}

std::optional<ProcessInfo> process_info(pid_t pid) {
  std::string dir = "/proc/" + std::to_string(pid);
  auto stat_text = read_small_file(dir + "/stat");
  struct stat st {};
  if (!stat_text || ::stat(dir.c_str(), &st) != 0) return std::nullopt;
  auto close_paren = stat_text->rfind(')');
  if (close_paren == std::string::npos) return std::nullopt;
  std::istringstream fields(stat_text->substr(close_paren + 1));
  ProcessInfo info;
  info.pid = pid;
  info.uid = st.st_uid;
  std::string skip;
  fields >> info.state >> info.ppid >> info.pgid;
  // Fields 6 to 21, then the start time (field 22).
  for (int i = 6; i <= 21 && fields; ++i) fields >> skip;
  fields >> info.start_time;
  if (!fields) return std::nullopt;
  if (auto cmdline = read_small_file(dir + "/cmdline")) {
    std::size_t pos = 0;
    while (pos < cmdline->size()) {
      auto end = cmdline->find('\0', pos);
      if (end == std::string::npos) end = cmdline->size();
      info.cmdline.push_back(cmdline->substr(pos, end - pos));
      pos = end + 1;
    }
  }
  return info;
}

std::vector<ProcessInfo> list_processes() {
  std::vector<ProcessInfo> all;
  DIR* proc = opendir("/proc");
  if (!proc) return all;
  while (dirent* entry = readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    if (auto info = process_info(static_cast<pid_t>(pid))) all.push_back(std::move(*info));
  }
  closedir(proc);
  return all;
}

bool group_has_live_members(pid_t pgid) {
  for (const auto& p : list_processes())
    if (p.pgid == pgid && p.state != 'Z' && p.state != 'X') return true;
  return false;
}

void signal_group(pid_t pgid, int signal) {
  if (pgid <= 1 || pgid == getpgrp()) return;
  kill(-pgid, signal);
}

void reap_group_children(pid_t pgid, pid_t keep) {
  if (pgid <= 1) return;
  for (;;) {
    siginfo_t info{};
    // Peek first, so a leader whose owner records its status is left to it.
    if (waitid(P_PGID, static_cast<id_t>(pgid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) return;
    if (info.si_pid == keep) return;
    waitpid(info.si_pid, nullptr, 0);
  }
}

}  // namespace nivra::app::platform
