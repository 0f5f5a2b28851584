#pragma once
// The running-operation maps of the ledger restore and manual-ledger
// controllers, as far as the gate needs them to admit a stop. The ledger
// features own the operations and fill these maps while they run.
#include <atomic>
#include <map>
#include <memory>
#include <string>

#include "nivra-base/guarded.hpp"

namespace nivra::app {

struct RunningOperation {
  std::string workspace;
  std::string command_id;
  std::string active_token;
  std::string label;  // the web view that started the operation
  std::atomic<bool> stop_requested{false};
};

// Running operations by commandId, behind the controller's own lock.
struct StopController {
  nivra::base::Guarded<std::map<std::string, std::shared_ptr<RunningOperation>>> running;
};

struct RestoreControllerState : StopController {};
struct ManualLedgerControllerState : StopController {};

}  // namespace nivra::app
