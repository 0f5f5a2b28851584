#pragma once
// The one joined lookup from every command name to its body: the rooms'
// handler lists, joined once.
#include "command/command_handler.hpp"

namespace nivra::app {

// Every room's handlers and the not-built rows, joined on first use. A name
// bound twice or naming no row is a programming error: the join's failure
// ends the program at its first command (see the table walk test).
const CommandHandlers& app_command_handlers();

}  // namespace nivra::app
