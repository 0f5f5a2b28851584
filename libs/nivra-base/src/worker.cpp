#include "nivra-base/worker.hpp"

#include <pthread.h>

#include <exception>
#include <memory>
#include <mutex>
#include <system_error>

namespace nivra::base {

namespace {

thread_local std::string t_thread_name;
thread_local bool t_thread_silent = false;

std::mutex g_hook_mutex;
std::shared_ptr<const WorkerFailureReport> g_hook;

void report(const WorkerFailure& failure, const WorkerFailureReport& on_failure) {
  if (on_failure) on_failure(failure);
  if (failure.silent) return;
  std::shared_ptr<const WorkerFailureReport> hook;
  {
    std::lock_guard lock(g_hook_mutex);
    hook = g_hook;
  }
  if (hook && *hook) (*hook)(failure);
}

}  // namespace

std::string_view current_thread_name() { return t_thread_name; }

std::string system_thread_name(std::string_view name) {
  if (name.size() <= kSystemThreadNameMax) return std::string(name);
  std::size_t cut = kSystemThreadNameMax;
  // Step back over continuation bytes so no character is split.
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return std::string(name.substr(0, cut));
}

void set_current_thread_name(std::string_view name) {
  t_thread_name.assign(name);
  // The system name only helps tools such as top and gdb; a refusal changes nothing else.
  pthread_setname_np(pthread_self(), system_thread_name(name).c_str());
}

bool current_thread_silent() { return t_thread_silent; }
void set_current_thread_silent(bool silent) { t_thread_silent = silent; }

void set_worker_failure_hook(WorkerFailureReport hook) {
  auto shared = std::make_shared<const WorkerFailureReport>(std::move(hook));
  std::lock_guard lock(g_hook_mutex);
  g_hook = std::move(shared);
}

Result<Worker> Worker::start(std::string name, std::string failure_code, Body body,
                             WorkerFailureReport on_failure,
                             std::string_view start_failure_message) {
  auto run = [name, failure_code, body = std::move(body),
              on_failure = std::move(on_failure)](std::stop_token stop) {
    set_current_thread_name(name);
    std::string detail;
    try {
      body(std::move(stop));
      return;
    } catch (const std::exception& e) {
      detail = e.what();
    } catch (...) {
      detail = "unknown exception";
    }
    try {
      report(WorkerFailure{name, failure_code, detail, t_thread_silent}, on_failure);
    } catch (...) {
      // A failing reporter has nowhere left to report to.
    }
  };
  try {
    std::jthread thread(std::move(run));
    return Worker(std::move(name), std::move(thread));
  } catch (const std::system_error&) {
    return fail(std::move(failure_code), std::string(start_failure_message));
  }
}

}  // namespace nivra::base
