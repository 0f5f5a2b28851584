#pragma once
// The six reads of the ledger store: the imported scopes of a workspace, its unsettled
// import commands, a scope's revision, and a scope's dashboard, sales page and units
// page. Each runs the same frame: the binding checked, the payload read and its
// workspace checked, an ordinary ticket taken without waiting, the store opened for the
// command on the blocking pool between two more binding checks. None writes.
#include <span>

#include "command/command_handler.hpp"

namespace nivra::app {

std::span<const CommandHandler> ledger_view_handlers();

}  // namespace nivra::app
