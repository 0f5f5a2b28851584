#pragma once
// The invoke handler: every front-end call enters here. The gate decides
// first, on the call exactly as received; in the ordinary-deny self-check run
// the observer then sees the call; then the refusal is answered or the call
// goes to the dispatcher.
#include "command/call.hpp"
#include "command/dispatch.hpp"

namespace nivra::app {

// Returns whether the call was handled (false only for a name the dispatcher
// does not know, which the shell then answers itself).
bool invoke_handler(CommandRoad& road, Call call);

// The second half: answers a refusal (and hands a concluding verdict on), or
// answers AUTH_REQUIRED when a verdict concludes on an admitted call, or
// dispatches. A grant the call never consumes is handed back when it ends.
bool invoke_admit_and_dispatch(CommandRoad& road, GateDecision decision, Call call,
                               std::optional<std::string> verdict);

}  // namespace nivra::app
