#pragma once
// The inventory command frame and the commands over the inventory store: items,
// list and summary, receipts, export and import (direct and as jobs), the native
// outbox, fixtures and `bootstrap`. Every command follows one frame: binding
// check, strict payload, admission ticket, then on the command's own thread the
// binding check, the store opened for the bound member (commits go through the
// binding's commit guard), one store operation and the binding check again. A
// success is the reply's JSON text; a failure the ErrorReply.
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "command/admission.hpp"
#include "command/auth_gate.hpp"
#include "command/jobs.hpp"
#include "command/managed_states.hpp"
#include "command/task_runtime.hpp"
#include "nivra-core/store.hpp"

namespace nivra::app {

// The commit guard of a bound call: COMMIT runs under the connection state's lock
// after the binding's checks; a refused check (AUTH_REQUIRED, WORK_BUSY) or a
// failed COMMIT (STORAGE_ERROR) leaves the transaction to be rolled back.
std::shared_ptr<core::CommitGuard> binding_commit_guard(const CheckedBinding& binding);

// Without a binding: the handle unchanged. With one: the checks and the member
// key, the handle bound to that member's store file (created and migrated) and
// guarded by the binding, then the checks again. The checks' or the store's error.
base::Result<core::CoreStore> inventory_store_run(const CommandAuth& auth, core::CoreStore store);

// The binding's own stop flag, or a fresh flag nobody sets.
StopFlag binding_stop_flag(const CommandAuth& auth);

// Where the bodies find their states and where background jobs start (the
// program's JobWorkers). Without a job runner a job ends failed at once.
struct InventoryRoad {
  const ManagedStates& states;
  TaskRunner* job_runner = nullptr;
  TicketKind ticket = TicketKind::ordinary;  // the ticket the command's row names
};

struct CommandHandler;
// The inventory commands' handlers, for the road's joined lookup.
std::span<const CommandHandler> inventory_handlers();

// Runs the inventory command `name` with the taken `auth` and payload (compact
// JSON, "null" when absent), through the same table and with the ticket of its
// row, as the road runs it. nullopt when
// `name` is not one of these commands.
std::optional<base::Result<std::string>> inventory_command(std::string_view name, const CommandAuth& auth,
                                                          std::string_view payload, const InventoryRoad& road);

// The end of a job, as its worker writes it into the registry when the record
// still carries `job_id`: completed with `result` (and completed = total), or
// "cancelled" for CANCELLED, or "failed". Never fails.
void job_finish(JobRegistry& jobs, std::string_view job_id, const base::Result<std::string>& outcome,
                bool fixture);

}  // namespace nivra::app
