#pragma once
// How the road reaches a command's body: each feature room declares one list
// of handlers (name and body), the shell joins the lists once at start, and
// the dispatcher finds a body with one lookup by name. A row of the gate table
// whose feature is not built yet is bound to `command_not_built`.
#include <array>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "command/admission.hpp"
#include "command/auth_gate.hpp"
#include "command/call.hpp"
#include "command/command_table.hpp"
#include "command/managed_states.hpp"
#include "command/task_runtime.hpp"
#include "nivra-base/error.hpp"

namespace nivra::app {

// The admission ticket a row names (a row with none gives ordinary).
inline TicketKind row_ticket(const CommandRow& row) {
  return row.ticket == Ticket::writer ? TicketKind::writer : TicketKind::ordinary;
}

// What a body receives from the road: its row, the taken `auth` and `payload`
// (compact JSON, "null" when absent), the registered states, the handles, and
// the call itself (the stop commands read their own authority from it).
struct CommandContext {
  const CommandRow& row;
  const CommandAuth& auth;
  std::string_view payload;
  const ManagedStates& states;
  TaskRunner* job_runner = nullptr;
  std::shared_ptr<void> app;
  std::shared_ptr<void> window;
  Call& call;

  TicketKind ticket() const { return row_ticket(row); }
};

using CommandBody = base::Result<std::string> (*)(CommandContext&);

struct CommandHandler {
  std::string_view name;
  CommandBody body;
};

// The body of every row whose feature is not part of this build:
// COMMAND_UNAVAILABLE "이 기능은 아직 준비되지 않았습니다.".
base::Result<std::string> command_not_built(CommandContext& context);

// The road's own commands: the task commands and the two stops.
std::span<const CommandHandler> road_handlers();

// The rows that have no body yet, each bound to `command_not_built`.
std::span<const CommandHandler> not_built_handlers();

// The joined lookup from a command name to its body.
class CommandHandlers {
 public:
  // Joins the rooms' lists. Fails (INTERNAL_ERROR, naming it) when a name is
  // bound twice or names no row of the gate table.
  static base::Result<CommandHandlers> join(std::initializer_list<std::span<const CommandHandler>> lists);
  // The body bound to `name`, or null.
  CommandBody find(std::string_view name) const;
  std::size_t size() const { return bodies_.size(); }

 private:
  std::unordered_map<std::string_view, CommandBody> bodies_;
};

// Builds a room's handler list from a table of entries with `name` members:
// handler I calls `Adapt(context, Table[I])`, so a room keeps one table of its
// bodies in the shape they take and adapts the road's context in one place.
template <const auto& Table, auto Adapt, std::size_t I>
base::Result<std::string> room_handler(CommandContext& context) {
  return Adapt(context, Table[I]);
}
template <const auto& Table, auto Adapt, std::size_t... I>
constexpr auto room_handlers_make(std::index_sequence<I...>) {
  return std::array<CommandHandler, sizeof...(I)>{{{Table[I].name, &room_handler<Table, Adapt, I>}...}};
}
template <const auto& Table, auto Adapt>
constexpr auto room_handlers() {
  return room_handlers_make<Table, Adapt>(std::make_index_sequence<std::size(Table)>{});
}

// The entry of `name` in a room's table of entries with `name` members, or null.
template <class Entry, std::size_t N>
const Entry* room_entry(const Entry (&table)[N], std::string_view name) {
  for (const Entry& entry : table)
    if (entry.name == name) return &entry;
  return nullptr;
}

}  // namespace nivra::app
