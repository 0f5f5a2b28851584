#pragma once
// The command dispatcher: finds an admitted call's command by name, takes its
// arguments by name in the command's declared order (`auth` first, so the
// authority is consumed before anything else is read), runs the body inline
// or hands it to the blocking pool, and answers the call exactly once.
// Command threads (`runtime`) only take arguments and hand off; bodies, which
// wait on stores, the browser and the network, run on `blocking`, so a slow
// body never holds back another command's start.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "command/auth_gate.hpp"
#include "command/call.hpp"
#include "command/command_handler.hpp"
#include "command/command_table.hpp"
#include "command/managed_states.hpp"
#include "command/task_runtime.hpp"

namespace nivra::app {

// The arguments of one command, as extracted.
struct CommandArgs {
  const CommandRow* row = nullptr;
  CommandAuth auth;
  std::optional<std::string> payload;  // the body's `payload` as compact JSON ("null" when absent)
  std::shared_ptr<void> app;
  std::shared_ptr<void> window;
};

// What the desktop shell and the test host hand the road: the registered
// states, where asynchronous commands run, the application handle, and in
// the ordinary-deny self-check run the observer and its conclusion.
struct CommandRoad {
  ManagedStates states;
  // The bodies, by name; null answers every command as not built.
  const CommandHandlers* handlers = nullptr;
  // Where asynchronous commands take their arguments (null: in place).
  TaskRunner* runtime = nullptr;
  // Where their bodies run (null: on the command thread itself).
  TaskRunner* blocking = nullptr;
  std::shared_ptr<void> app;
  // Ordinary-deny self-check run only: sees every call (the command name, or
  // "foreign_webview" for a web view other than "main"), and may return the
  // verdict that concludes that check (the observer summary as compact JSON
  // when it passed, an empty text when it failed).
  std::function<std::optional<std::string>(std::string_view observed, const GateDecision& decision,
                                           const std::optional<std::string>& payload)>
      observe;
  std::function<void(const std::string& verdict)> conclude;
  // Where background jobs (imports, fixtures) run; without it a job ends failed.
  TaskRunner* job_runner = nullptr;
  // Test knob: replaces every command body.
  std::function<nivra::base::Result<std::string>(CommandArgs&)> body_for_tests;
};

// The `payload` member of a call body, read with the strict tokenizer and
// handed on as compact JSON with its members as sent (repeats and their order
// kept), so each command's own reader decides about them. A body that repeats
// `payload` itself gives the last one.
struct CallPayload {
  bool body_read = false;           // false for a raw body or one that is not JSON
  std::optional<std::string> text;  // nullopt when the body is not an object or has no payload
};
CallPayload call_payload(const Call& call);

// Dispatches an admitted call. Returns false, without answering, for a name
// outside the table (the shell then answers); otherwise true: an inline
// command has answered, an asynchronous one runs on road.runtime.
bool invoke_dispatch(CommandRoad& road, Call&& call);

}  // namespace nivra::app
