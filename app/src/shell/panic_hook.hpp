#pragma once
// The program's panics: an unrecoverable failure first runs the process-wide
// panic hook (which the crash log and the owned-worker filter wrap), then
// unwinds as an exception. An uncaught exception of any type also reaches the
// hook, through the terminate handler, before the process aborts.
#include <cstdint>
#include <exception>
#include <functional>
#include <source_location>
#include <string>
#include <string_view>

namespace nivra::app {

struct PanicLocation {
  std::string_view file;  // empty when unknown
  std::uint32_t line = 0;
};

struct PanicInfo {
  std::string_view message;  // empty when the payload is not a text
  PanicLocation location;
};

using PanicHook = std::function<void(const PanicInfo&)>;

// Writes "thread '<name>' panicked at <file>:<line>:" and the message to
// standard error, as the hook in place before any other is installed does.
void panic_default_hook(const PanicInfo& info);

// The hook now in place (the default one when none was set).
PanicHook panic_hook_take();
// Replaces the process-wide hook.
void panic_hook_set(PanicHook hook);
// Runs the hook now in place. Never throws.
void panic_hook_call(const PanicInfo& info) noexcept;

// The exception a panic unwinds with.
class Panic : public std::exception {
 public:
  Panic(std::string message, std::source_location where) : message_(std::move(message)), where_(where) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::source_location& where() const { return where_; }

 private:
  std::string message_;
  std::source_location where_;
};

// Raises a panic: runs the hook with the message and the caller's location,
// then throws Panic.
[[noreturn]] void panic(std::string message, std::source_location where = std::source_location::current());

// Installs (once per process) the terminate handler that hands an uncaught
// exception, other than a Panic already reported, to the hook, then aborts.
void panic_terminate_handler_install();

}  // namespace nivra::app
