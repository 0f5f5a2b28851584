#pragma once
// The commands of the ledger import: choose a copy of the older edition's ledger,
// list its scopes, preview one, record the import, run it as a job, confirm its result
// and cancel it; and the self-check run's synthetic copy.
#include <span>

#include "command/command_handler.hpp"

namespace nivra::app {

std::span<const CommandHandler> ledger_handlers();

}  // namespace nivra::app
