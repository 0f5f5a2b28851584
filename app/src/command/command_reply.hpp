#pragma once
// The failure value every command of the command road answers with, the
// shared codes and messages of the road, and the wrapper that turns a body
// that throws into the command's failure code.
#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "nivra-base/error.hpp"

namespace nivra::app {

// {code, message}: code in upper snake case, message shown to the user unchanged.
using ErrorReply = nivra::base::Error;

inline constexpr std::string_view kAuthRequiredMessage = "NIVRA 회원 로그인과 KREAM 계정 확인을 먼저 완료해 주세요.";
inline constexpr std::string_view kWorkBusyMessage = "다른 작업이 진행 중입니다. 잠시 후 다시 시도해 주세요.";
inline constexpr std::string_view kConnectionBusyMessage = "판매 목록과 연결 상태를 다시 확인해 주세요.";
inline constexpr std::string_view kStorageErrorMessage = "저장소 처리에 실패했습니다. 다시 시도해 주세요.";
inline constexpr std::string_view kNotFoundMessage = "이 작업공간에서 항목을 찾을 수 없습니다.";
inline constexpr std::string_view kInvalidInputMessage = "입력값을 확인해 주세요.";
inline constexpr std::string_view kInternalErrorMessage = "처리 중 문제가 발생했습니다.";
inline constexpr std::string_view kInvalidWorkspaceMessage = "시험 작업공간을 확인해 주세요.";
inline constexpr std::string_view kUnavailableMessage = "이 기능은 아직 준비되지 않았습니다.";

ErrorReply auth_required();
ErrorReply work_busy();             // admission, full authority table, job slot taken
ErrorReply connection_busy();       // WORK_BUSY while connection work runs
ErrorReply storage_error();
ErrorReply not_found();
ErrorReply invalid_input();
ErrorReply internal_error();
ErrorReply invalid_workspace();
// COMMAND_UNAVAILABLE: the command is in the gate table but its feature is not
// part of this build yet. Never a success.
ErrorReply command_unavailable();

// The invoke error the front end receives: the compact JSON object
// {"code":...,"message":...}; when either text is not valid UTF-8 the object
// cannot be built and the result is the JSON string of that failure's text.
std::string error_reply_serialize(const ErrorReply& reply);

// Reports the exception being handled to the panic hook (unless it is a panic
// that already went through the hook when it was raised). Call only inside a
// catch block.
void panic_report_current_exception() noexcept;

// Runs a command body and returns its result. When the body throws, the
// exception is reported to the panic hook (the crash log records it; owned
// workers stay silent) and the result is `on_failure`, for most commands
// INTERNAL_ERROR "처리 중 문제가 발생했습니다.". Everything the body owned,
// admission tickets included, is released by the unwinding.
template <class F>
auto run_blocking_body(F&& body, const ErrorReply& on_failure) noexcept -> decltype(body()) {
  try {
    return std::forward<F>(body)();
  } catch (...) {
    panic_report_current_exception();
  }
  return std::unexpected<ErrorReply>(on_failure);
}

}  // namespace nivra::app
