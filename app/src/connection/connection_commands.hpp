#pragma once
// The connection_ commands: their strict request records (an object with
// exactly the record's members, or an array of them in order), the login
// input checks, the common body that runs one connection operation, and the
// diagnostics read of the event log. Failures are code-only errors; the
// front end supplies the message.
#include <memory>
#include <span>
#include <optional>
#include <string>
#include <string_view>

#include "connection/connection.hpp"
#include "nivra-base/error.hpp"

namespace nivra::app {

struct ScopeRequest {
  std::string workspace;
};
struct LoginRequest {
  std::string workspace;
  std::string username;
  std::string password;
  std::optional<bool> remember;  // absent or null: not given
  bool use_saved = false;
};
struct SavedAccountRequest {
  std::string workspace;
  std::string kind;
};

// Strict readers of a payload's compact JSON; any failure is a reading
// failure (code CONNECTION_INVALID_RESPONSE; the diagnostics command maps it
// to its own code).
nivra::base::Result<ScopeRequest> scope_request_read(std::string_view payload);
nivra::base::Result<LoginRequest> login_request_read(std::string_view payload);
nivra::base::Result<SavedAccountRequest> saved_account_request_read(std::string_view payload);

// The login input rules; `code` is the command's failure code.
nivra::base::Status login_request_check(const LoginRequest& request, std::string_view code);

// {"code":<code>}: the error value of the connection commands.
std::string connection_error_json(std::string_view code);

struct CommandHandler;
// The connection commands' handlers, for the road's joined lookup.
std::span<const CommandHandler> connection_handlers();

// Runs one connection command by name with its payload, through the same table
// as the road; the status JSON (or
// the events array for connection_diagnostics) or a code-only error.
// `connection_disconnect` returns at once; the browser closes on its own thread.
nivra::base::Result<std::string> connection_command(const std::shared_ptr<ConnectionState>& state,
                                                    std::string_view name, std::string_view payload);

}  // namespace nivra::app
