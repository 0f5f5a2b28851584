#pragma once
// Child processes that must not outlive the program, and the process listing the
// start-up sweep reads. The browser's driver runs in a process group of its own
// (the browser it starts joins that group), so one signal to the group reaches all
// of it. The driver is forked from one long-lived spawner thread and asks for
// SIGKILL when that thread's process ends (the parent-death signal follows the
// forking thread, so a short-lived launching thread would kill the driver when it
// is joined). The program makes itself a child subreaper, so the browser, whose
// parent is the driver, stays our descendant and is reaped by us.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "nivra-base/error.hpp"

namespace nivra::app::platform {

inline constexpr std::string_view kProcessStartFailed = "PROCESS_START";
inline constexpr std::string_view kProcessTimedOut = "PROCESS_TIMEOUT";

struct ContainedStart {
  std::filesystem::path program;       // absolute path, run directly (no shell)
  std::vector<std::string> args;       // after argv[0]
  std::filesystem::path output_file;   // stdout and stderr, created 0600 (truncated)
  // Runs the program in a user and network namespace of its own that holds only
  // a loopback interface: what the group listens on is out of reach of every
  // other process of the machine. The program reaches the group through sockets
  // made inside (ContainedGroup::open_socket). Where the namespaces cannot be
  // made, the start fails (kProcessStartFailed); it never falls back to the
  // shared network.
  bool private_network = false;
};

// What a socket made inside a group's private network is for.
enum class PrivateSocket : std::uint8_t {
  kStream,     // an unconnected IPv4 TCP socket, for the caller to connect
  kListening,  // a TCP socket listening on 127.0.0.1 at a port the system chose
};

// The channel to the small helper process that makes sockets inside a group's
// private network and hands them over. Shared by whoever needs sockets there;
// once the group ends, every ask answers -1.
class PrivateNetwork {
 public:
  explicit PrivateNetwork(int channel) : channel_(channel) {}
  PrivateNetwork(const PrivateNetwork&) = delete;
  PrivateNetwork& operator=(const PrivateNetwork&) = delete;
  ~PrivateNetwork();
  // A new socket (close-on-exec) that the caller owns, or -1.
  int open_socket(PrivateSocket kind);

 private:
  std::mutex mutex_;  // one exchange at a time
  int channel_;
};

// How a contained leader ended, as the session records it.
enum class ExitState : std::uint8_t { kExitedZero = 0, kExitedNonZero = 1, kSignalled = 2, kNotRecorded = 255 };

// A started group: the leader's pid is also the group id. Not copyable; dropping
// it does not stop the group (stop does).
class ContainedGroup {
 public:
  ContainedGroup(pid_t leader, unsigned long long start_time, std::shared_ptr<PrivateNetwork> network = {})
      : leader_(leader), start_time_(start_time), network_(std::move(network)) {}
  ContainedGroup(const ContainedGroup&) = delete;
  ContainedGroup& operator=(const ContainedGroup&) = delete;

  pid_t leader() const { return leader_; }
  pid_t group() const { return leader_; }
  // The leader's start time (clock ticks since boot), to recognise it later.
  unsigned long long start_time() const { return start_time_; }
  // The group's private network; none when it shares the machine's.
  const std::shared_ptr<PrivateNetwork>& private_network() const { return network_; }
  // Whether the leader still runs; reaps it (and records how it ended) when not.
  bool leader_running();
  ExitState exit_state() const;
  // SIGTERM to the whole group, up to `grace` for it to empty, then SIGKILL;
  // reaps the leader and the group's members that became our children, waiting
  // at most `reap_limit` for them. Idempotent.
  void stop(std::chrono::milliseconds grace, std::chrono::milliseconds reap_limit);

 private:
  bool poll_leader();  // with mutex_ held

  pid_t leader_;
  unsigned long long start_time_;
  std::shared_ptr<PrivateNetwork> network_;
  mutable std::mutex mutex_;  // the members below; a handle may be used from several threads
  ExitState exit_state_ = ExitState::kNotRecorded;
  bool reaped_ = false;
  bool stopped_ = false;
};

// Starts `start` in a new session and process group from the spawner thread,
// stdin from /dev/null, no descriptor of ours but the output file inherited.
// With a private network the group also holds the socket helper (a fork of
// this program that ends with the leader).
// Marks the program a child subreaper first. kProcessStartFailed when the
// program cannot be run.
base::Result<std::unique_ptr<ContainedGroup>> start_contained(const ContainedStart& start);

// Runs a program to completion and returns its stdout (at most `max_bytes`;
// stderr discarded). kProcessTimedOut (the child is killed) after `timeout`;
// kProcessStartFailed when it cannot be run or exits non-zero.
base::Result<std::string> run_for_output(const std::filesystem::path& program, const std::vector<std::string>& args,
                                         std::size_t max_bytes, std::chrono::milliseconds timeout);

// Makes this process a child subreaper (idempotent; failures ignored).
void become_child_subreaper();

struct ProcessInfo {
  pid_t pid = 0;
  pid_t ppid = 0;
  pid_t pgid = 0;
  uid_t uid = 0;
  char state = '?';                 // 'Z' for a zombie
  unsigned long long start_time = 0;
  std::vector<std::string> cmdline;  // empty for a zombie or a kernel thread
};

// One process, or none when it is gone or unreadable.
std::optional<ProcessInfo> process_info(pid_t pid);
// Every process this user can read.
std::vector<ProcessInfo> list_processes();
// Whether the group has a member that is not a zombie.
bool group_has_live_members(pid_t pgid);
// Sends `signal` to the group; never to our own group.
void signal_group(pid_t pgid, int signal);
// Reaps the group's members that ended as our children (adopted as subreaper),
// without waiting; stops at `keep`, whose owner reaps it.
void reap_group_children(pid_t pgid, pid_t keep = 0);

}  // namespace nivra::app::platform
