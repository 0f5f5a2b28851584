#include "shell/panic_hook.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "nivra-base/worker.hpp"

namespace nivra::app {

namespace {

std::mutex g_hook_mutex;
PanicHook g_hook;  // empty: the default hook

[[noreturn]] void terminate_handler() {
  if (std::exception_ptr current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const Panic&) {
      // Its hook ran when it was raised.
    } catch (const std::exception& e) {
      panic_hook_call(PanicInfo{e.what(), PanicLocation{}});
    } catch (...) {
      panic_hook_call(PanicInfo{{}, PanicLocation{}});
    }
  } else {
    panic_hook_call(PanicInfo{"terminate called without an active exception", PanicLocation{}});
  }
  // The record is written; the abort that follows is not a second failure.
  std::signal(SIGABRT, SIG_DFL);
  std::abort();
}

}  // namespace

void panic_default_hook(const PanicInfo& info) {
  const std::string_view name = nivra::base::current_thread_name();
  const std::string thread = name.empty() ? std::string("<unnamed>") : std::string(name);
  const std::string file = info.location.file.empty() ? std::string("<unknown>") : std::string(info.location.file);
  std::fprintf(stderr, "thread '%s' panicked at %s:%u:\n%.*s\n", thread.c_str(), file.c_str(),
               static_cast<unsigned>(info.location.line), static_cast<int>(info.message.size()),
               info.message.data());
  std::fflush(stderr);
}

PanicHook panic_hook_take() {
  std::lock_guard<std::mutex> lock(g_hook_mutex);
  if (g_hook) return g_hook;
  return PanicHook(&panic_default_hook);
}

void panic_hook_set(PanicHook hook) {
  std::lock_guard<std::mutex> lock(g_hook_mutex);
  g_hook = std::move(hook);
}

void panic_hook_call(const PanicInfo& info) noexcept {
  try {
    PanicHook hook = panic_hook_take();
    hook(info);
  } catch (...) {
    // A hook that fails must not turn one panic into two.
  }
}

void panic(std::string message, std::source_location where) {
  panic_hook_call(PanicInfo{message, PanicLocation{where.file_name(), where.line()}});
  throw Panic(std::move(message), where);
}

void panic_terminate_handler_install() {
  static std::once_flag once;
  std::call_once(once, [] { std::set_terminate(&terminate_handler); });
}

}  // namespace nivra::app
