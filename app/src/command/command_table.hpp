#pragma once
// The fixed table of every command the front end may call: its gate class,
// the arguments the dispatcher takes for it (in order), whether it runs
// inline, the admission ticket its body takes, the managed state its `state`
// argument names, the shape of its errors, and the failure its body becomes
// when it throws. Bodies are bound to rows by name (command_handler.hpp).
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "command/managed_states.hpp"

namespace nivra::app {

enum class GateClass : std::uint8_t {
  open = 0,          // admitted without sign-in
  cancel_record = 1, // always admitted
  signed_in = 2,     // connection admission check of the call's workspace
  self_check = 3,    // self-check runs only
  restore_stop = 4,  // ledger_restore_stop against its running restore
  manual_stop = 5,   // ledger_manual_stop against its running manual-ledger command
};

enum class ArgKey : std::uint8_t {
  auth, payload, app, window, state, core, jobs, connection, admission, bid, stock, mode, gate, preflight,
};

enum class Ticket : std::uint8_t { none, ordinary, writer };

// How a failed body's error reaches the front end: the {code, message} record,
// or an object holding only `code` (the connection and photo families).
enum class ErrorShape : std::uint8_t { code_message, code_only };

struct CommandRow {
  std::string_view name;
  GateClass cls;
  std::span<const ArgKey> args;
  bool inline_body = false;
  Ticket ticket = Ticket::none;
  StateSlot state = StateSlot::count;  // what `state` names; count = takes none
  ErrorShape error_shape = ErrorShape::code_message;
  std::string_view failure_code = "INTERNAL_ERROR";
  std::string_view failure_message = "처리 중 문제가 발생했습니다.";
};

// All 142 rows in table order.
std::span<const CommandRow> command_table();
// The row of `name` (exact bytes), or null.
const CommandRow* command_find(std::string_view name);
// The names of classes 2 to 5 except selfcheck_report, in table order.
std::vector<std::string_view> auth_gate_table_commands();
// The managed state an argument key names for `row`.
std::optional<StateSlot> command_arg_slot(const CommandRow& row, ArgKey key);

}  // namespace nivra::app
