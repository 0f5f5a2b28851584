#pragma once
// Named worker threads. Each thread keeps its full program-side name (the crash
// log reads it); the system name is that name cut to Linux's 15-byte limit.
// A worker body that lets an exception escape is caught and reported under the
// worker's own code; nothing escapes the thread.
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "nivra-base/error.hpp"

namespace nivra::base {

inline constexpr std::size_t kSystemThreadNameMax = 15;

// The calling thread's full name as set by a Worker or set_current_thread_name;
// empty for a thread that was never named.
std::string_view current_thread_name();
// Names the calling thread: the full name for current_thread_name, the system
// name cut to 15 bytes (never inside a UTF-8 character).
void set_current_thread_name(std::string_view name);
// The system form of a name: at most 15 bytes, cut at a character boundary.
std::string system_thread_name(std::string_view name);

// The calling thread's silent mark: a thread that carries it keeps its escaped
// exceptions out of the crash log (its owner records them instead).
bool current_thread_silent();
void set_current_thread_silent(bool silent);

// What a worker reports when its body let an exception escape.
struct WorkerFailure {
  std::string worker_name;
  std::string code;    // the worker's own code, given at start
  std::string detail;  // the exception's what(), or "unknown exception"
  bool silent = false; // the thread's silent mark when the exception was caught
};
using WorkerFailureReport = std::function<void(const WorkerFailure&)>;

// A process-wide observer of escaped exceptions in non-silent workers (the crash
// log installs one at start-up). Pass an empty function to remove it.
void set_worker_failure_hook(WorkerFailureReport hook);

class Worker {
 public:
  using Body = std::function<void(std::stop_token)>;

  // Starts a thread named `name` that runs body(stop token). An exception out of
  // the body is caught and given to `on_failure` (when set) as {name, failure_code,
  // what()}, and to the process-wide hook unless the thread is silent. A thread
  // that cannot be started gives Error{failure_code, start_failure_message}.
  static Result<Worker> start(std::string name, std::string failure_code, Body body,
                              WorkerFailureReport on_failure = {},
                              std::string_view start_failure_message = {});

  Worker(Worker&&) noexcept = default;
  Worker& operator=(Worker&&) noexcept = default;
  // Asks the body to stop and waits for it.
  ~Worker() = default;

  const std::string& name() const { return name_; }
  void request_stop() { thread_.request_stop(); }
  std::stop_source stop_source() { return thread_.get_stop_source(); }
  bool joinable() const { return thread_.joinable(); }
  void join() { thread_.join(); }
  // Lets the thread run on by itself; nothing waits for it any more.
  void detach() { thread_.detach(); }

 private:
  Worker(std::string name, std::jthread thread) : name_(std::move(name)), thread_(std::move(thread)) {}
  std::string name_;
  std::jthread thread_;
};

}  // namespace nivra::base
