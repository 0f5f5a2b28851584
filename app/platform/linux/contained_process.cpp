// Linux implementation of the contained processes: fork from one long-lived
// spawner thread, setsid, parent-death signal, /proc for listing; a private
// network is an unprivileged user and network namespace with loopback up, and a
// forked helper inside it that hands sockets out over a socket pair.
#include "platform/contained_process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/veth.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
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

constexpr char kAskStream = 's';
constexpr char kAskListening = 'l';
constexpr auto kSocketWait = std::chrono::seconds(5);

// What the child needs to set up a private network, prepared before the fork.
struct NetworkSetup {
  int channel = -1;  // the helper's end of the socket pair
  std::string uid_map;
  std::string gid_map;
};

// The helpers below run in a forked child: async-signal-safe calls only.
bool write_text(const char* path, const std::string& text) {
  int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

bool set_link_up(int s, const char* name) {
  ifreq ifr{};
  std::size_t i = 0;
  for (; name[i] != '\0' && i + 1 < sizeof ifr.ifr_name; ++i) ifr.ifr_name[i] = name[i];
  if (ioctl(s, SIOCGIFFLAGS, &ifr) != 0) return false;
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  return ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
}

// Netlink message building in a fixed buffer (no allocation in the child).
struct LinkRequest {
  alignas(nlmsghdr) char buf[512] = {};
  nlmsghdr* head() { return reinterpret_cast<nlmsghdr*>(buf); }
  rtattr* add(unsigned short type, const void* data, std::size_t size) {
    auto* a = reinterpret_cast<rtattr*>(buf + NLMSG_ALIGN(head()->nlmsg_len));
    a->rta_type = type;
    a->rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
    if (size > 0) std::memcpy(RTA_DATA(a), data, size);
    head()->nlmsg_len = NLMSG_ALIGN(head()->nlmsg_len) + RTA_ALIGN(a->rta_len);
    return a;
  }
  void end(rtattr* nest) {
    nest->rta_len = static_cast<unsigned short>(buf + head()->nlmsg_len - reinterpret_cast<char*>(nest));
  }
};

// A pair of linked virtual interfaces, both up and holding no address: the
// browser counts itself offline (navigator.onLine false) while loopback is its
// only link, which pages may act on. Best effort: without the kernel's veth
// support the browser still works, only reports offline.
void add_link_pair(int s) {
  int nl = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (nl < 0) return;
  LinkRequest r;
  r.head()->nlmsg_len = NLMSG_LENGTH(sizeof(ifinfomsg));
  r.head()->nlmsg_type = RTM_NEWLINK;
  r.head()->nlmsg_flags = NLM_F_REQUEST | NLM_F_CREATE | NLM_F_EXCL | NLM_F_ACK;
  r.head()->nlmsg_seq = 1;
  r.add(IFLA_IFNAME, "nivra0", 7);
  rtattr* info = r.add(IFLA_LINKINFO, nullptr, 0);
  r.add(IFLA_INFO_KIND, "veth", 4);
  rtattr* data = r.add(IFLA_INFO_DATA, nullptr, 0);
  rtattr* peer = r.add(VETH_INFO_PEER, nullptr, 0);
  r.head()->nlmsg_len += NLMSG_ALIGN(sizeof(ifinfomsg));  // the peer's (empty) link header
  r.add(IFLA_IFNAME, "nivra1", 7);
  r.end(peer);
  r.end(data);
  r.end(info);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  bool added = false;
  if (sendto(nl, r.buf, r.head()->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) >= 0) {
    alignas(nlmsghdr) char reply[512];
    ssize_t n = recv(nl, reply, sizeof reply, 0);
    const auto* h = reinterpret_cast<const nlmsghdr*>(reply);
    if (n >= static_cast<ssize_t>(NLMSG_LENGTH(sizeof(nlmsgerr))) && h->nlmsg_type == NLMSG_ERROR)
      added = static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error == 0;
  }
  close(nl);
  if (added) {
    set_link_up(s, "nivra1");
    set_link_up(s, "nivra0");
  }
}

// New user and network namespaces, our own uid and gid mapped to themselves, and
// the loopback interface up. 0 or the errno of the step that failed.
int enter_private_network(const NetworkSetup& net) {
  if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return errno;
  if (!write_text("/proc/self/setgroups", "deny") || !write_text("/proc/self/uid_map", net.uid_map) ||
      !write_text("/proc/self/gid_map", net.gid_map))
    return errno != 0 ? errno : EPERM;
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return errno;
  int e = set_link_up(s, "lo") ? 0 : errno;
  if (e == 0) add_link_pair(s);
  close(s);
  return e;
}

int make_socket(char ask) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ask == kAskStream) return fd;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (ask != kAskListening || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 128) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The socket helper: one asked byte in, one byte back with the socket attached
// (none when it could not be made). Ends when the program's end closes.
[[noreturn]] void serve_sockets(int channel) {
  for (;;) {
    char ask = 0;
    ssize_t n = read(channel, &ask, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) _exit(0);
    int fd = make_socket(ask);
    char ok = fd >= 0 ? 1 : 0;
    iovec iov{&ok, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (fd >= 0) {
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      cmsghdr* c = CMSG_FIRSTHDR(&msg);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    }
    ssize_t sent = sendmsg(channel, &msg, MSG_NOSIGNAL);
    if (fd >= 0) close(fd);
    if (sent < 0 && errno != EINTR) _exit(0);
  }
}

// Enters the private network and forks the socket helper, which dies with the
// leader. 0 or an errno.
int start_private_network(const NetworkSetup& net) {
  int e = enter_private_network(net);
  if (e != 0) return e;
  // The credentials changed; ask again for the parent-death signal.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  pid_t leader = getpid();
  pid_t helper = fork();
  if (helper < 0) return errno;
  if (helper == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != leader) _exit(0);
    int channel = net.channel;
    if (channel != 3) {
      if (dup2(channel, 3) < 0) _exit(0);
      channel = 3;
    }
    syscall(SYS_close_range, 0u, 2u, 0u);
    syscall(SYS_close_range, 4u, ~0u, 0u);
    serve_sockets(channel);
  }
  return 0;
}

// Runs in the forked child: only async-signal-safe calls until exec.
[[noreturn]] void exec_child(const char* program, char* const* argv, int in_fd, int out_fd, int err_fd,
                             int report_fd, pid_t parent, bool contain, const NetworkSetup* net) {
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
  if (net != nullptr) {
    int e = start_private_network(*net);
    if (e == 0 && getppid() != parent) e = ESRCH;
    if (e != 0) {
      [[maybe_unused]] ssize_t n = write(report_fd, &e, sizeof e);
      _exit(127);
    }
  }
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
                              bool contain, const NetworkSetup* net = nullptr) {
  auto argv = argv_of(program, args);
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return base::fail(std::string(kProcessStartFailed), "pipe failed");
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) exec_child(program.c_str(), argv.data(), in_fd, out_fd, err_fd, report[1], parent, contain, net);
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

PrivateNetwork::~PrivateNetwork() {
  if (channel_ >= 0) close(channel_);
}

int PrivateNetwork::open_socket(PrivateSocket kind) {
  std::lock_guard lock(mutex_);
  if (channel_ < 0) return -1;
  // Any broken exchange ends the channel, so a late answer is never taken for
  // the next ask's.
  auto give_up = [this] {
    close(channel_);
    channel_ = -1;
    return -1;
  };
  char ask = kind == PrivateSocket::kListening ? kAskListening : kAskStream;
  ssize_t n;
  do n = send(channel_, &ask, 1, MSG_NOSIGNAL);
  while (n < 0 && errno == EINTR);
  if (n != 1) return give_up();
  pollfd p{channel_, POLLIN, 0};
  int ready;
  do ready = poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kSocketWait).count()));
  while (ready < 0 && errno == EINTR);
  if (ready != 1) return give_up();
  char ok = 0;
  iovec iov{&ok, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  do n = recvmsg(channel_, &msg, MSG_CMSG_CLOEXEC);
  while (n < 0 && errno == EINTR);
  if (n != 1) return give_up();
  int fd = -1;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c))
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS && c->cmsg_len == CMSG_LEN(sizeof(int)))
      std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
  if (ok != 1 && fd >= 0) {
    close(fd);
    fd = -1;
  }
  return fd;
}

base::Result<std::unique_ptr<ContainedGroup>> start_contained(const ContainedStart& start) {
  become_child_subreaper();
  int out = ::open(start.output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (out < 0) return base::fail(std::string(kProcessStartFailed), "cannot create the output file");
  int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    close(out);
    return base::fail(std::string(kProcessStartFailed), "cannot open /dev/null");
  }
  std::optional<NetworkSetup> net;
  std::shared_ptr<PrivateNetwork> network;
  if (start.private_network) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
      close(in);
      close(out);
      return base::fail(std::string(kProcessStartFailed), "socketpair failed");
    }
    network = std::make_shared<PrivateNetwork>(pair[0]);
    net = NetworkSetup{pair[1], std::to_string(getuid()) + " " + std::to_string(getuid()) + " 1",
                       std::to_string(getgid()) + " " + std::to_string(getgid()) + " 1"};
  }
  auto pid = Spawner::instance().run([&] {
    return fork_exec(start.program.string(), start.args, in, out, out, true, net ? &*net : nullptr);
  });
  close(in);
  close(out);
  if (net) close(net->channel);
  if (!pid) {
    if (start.private_network)
      return base::fail(std::string(kProcessStartFailed), "cannot start in a private network: " + pid.error().message);
    return std::unexpected(pid.error());
  }
  // The child's start time; setsid has run by the time the exec reported success.
  auto info = process_info(*pid);
  return std::make_unique<ContainedGroup>(*pid, info ? info->start_time : 0, std::move(network));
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
