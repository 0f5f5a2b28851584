#include "command/command_reply.hpp"

#include "nivra-base/json_escape.hpp"
#include "shell/panic_hook.hpp"

namespace nivra::app {

namespace {
ErrorReply make(std::string_view code, std::string_view message) {
  return ErrorReply{std::string(code), std::string(message)};
}
}  // namespace

ErrorReply auth_required() { return make("AUTH_REQUIRED", kAuthRequiredMessage); }
ErrorReply work_busy() { return make("WORK_BUSY", kWorkBusyMessage); }
ErrorReply connection_busy() { return make("WORK_BUSY", kConnectionBusyMessage); }
ErrorReply storage_error() { return make("STORAGE_ERROR", kStorageErrorMessage); }
ErrorReply not_found() { return make("NOT_FOUND", kNotFoundMessage); }
ErrorReply invalid_input() { return make("INVALID_INPUT", kInvalidInputMessage); }
ErrorReply internal_error() { return make("INTERNAL_ERROR", kInternalErrorMessage); }
ErrorReply invalid_workspace() { return make("INVALID_WORKSPACE", kInvalidWorkspaceMessage); }
ErrorReply command_unavailable() { return make("COMMAND_UNAVAILABLE", kUnavailableMessage); }

std::string error_reply_serialize(const ErrorReply& reply) {
  if (!nivra::base::utf8_valid(reply.code) || !nivra::base::utf8_valid(reply.message))
    return nivra::base::json_quote("error reply text is not valid UTF-8");
  return "{\"code\":" + nivra::base::json_quote(reply.code) +
         ",\"message\":" + nivra::base::json_quote(reply.message) + "}";
}

void panic_report_current_exception() noexcept {
  try {
    throw;
  } catch (const Panic&) {
    // Already reported when it was raised.
  } catch (const std::exception& e) {
    panic_hook_call(PanicInfo{e.what(), PanicLocation{}});
  } catch (...) {
    panic_hook_call(PanicInfo{{}, PanicLocation{}});
  }
}

}  // namespace nivra::app
