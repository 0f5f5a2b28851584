#include "command/command_handler.hpp"

#include <string>

#include "command/jobs.hpp"

namespace nivra::app {

base::Result<std::string> command_not_built(CommandContext&) { return std::unexpected(command_unavailable()); }

CommandBody CommandHandlers::find(std::string_view name) const {
  auto it = bodies_.find(name);
  return it == bodies_.end() ? nullptr : it->second;
}

base::Result<CommandHandlers> CommandHandlers::join(std::initializer_list<std::span<const CommandHandler>> lists) {
  CommandHandlers out;
  for (std::span<const CommandHandler> list : lists) {
    for (const CommandHandler& handler : list) {
      const CommandRow* row = command_find(handler.name);
      if (row == nullptr)
        return std::unexpected(ErrorReply{"INTERNAL_ERROR", "command handler without a row: " + std::string(handler.name)});
      if (handler.body == nullptr || !out.bodies_.emplace(row->name, handler.body).second)
        return std::unexpected(ErrorReply{"INTERNAL_ERROR", "command bound twice: " + std::string(handler.name)});
    }
  }
  return out;
}

}  // namespace nivra::app

namespace nivra::app {

namespace {

base::Result<std::string> task_status_body(CommandContext& c) {
  auto jobs = c.states.get<JobRegistry>(StateSlot::job_registry);
  if (!jobs) return std::unexpected(internal_error());
  return task_status(c.auth, *jobs, c.payload);
}

base::Result<std::string> task_cancel_body(CommandContext& c) {
  auto jobs = c.states.get<JobRegistry>(StateSlot::job_registry);
  if (!jobs) return std::unexpected(internal_error());
  return task_cancel(*jobs, c.payload);
}

// The stops consume their stop authority first, whatever their bodies do after;
// the operations they stop are not part of this build yet.
base::Result<std::string> stop_not_built(CommandContext& c) {
  auto authority = stop_authority_consume(c.states, c.call);
  if (!authority) return std::unexpected(authority.error());
  return std::unexpected(command_unavailable());
}

constexpr CommandHandler kRoadHandlers[] = {
    {"task_status", task_status_body},
    {"task_cancel", task_cancel_body},
    {"ledger_restore_stop", stop_not_built},
    {"ledger_manual_stop", stop_not_built},
};

}  // namespace

std::span<const CommandHandler> road_handlers() { return kRoadHandlers; }

}  // namespace nivra::app

namespace nivra::app {

namespace {

// Rows whose features are not part of this build yet; each moves to its
// room's list when its feature is built.
constexpr CommandHandler kNotBuilt[] = {
    {"ledger_manual_current", command_not_built},
    {"ledger_manual_preview", command_not_built},
    {"ledger_manual_execute", command_not_built},
    {"ledger_manual_query", command_not_built},
    {"ledger_manual_history", command_not_built},
    {"ledger_manual_cancel_prepared", command_not_built},
    {"ledger_manual_discard_preview", command_not_built},
    {"ledger_restore_preview", command_not_built},
    {"ledger_restore_apply", command_not_built},
    {"ledger_restore_resume", command_not_built},
    {"ledger_restore_query", command_not_built},
    {"ledger_restore_list", command_not_built},
    {"ledger_restore_cancel_prepared", command_not_built},
    {"app_update_check", command_not_built},
    {"app_update_apply", command_not_built},
    {"support_record", command_not_built},
    {"support_export", command_not_built},
    {"hometax_invalidate", command_not_built},
    {"hometax_selfcheck_save", command_not_built},
    {"hometax_selfcheck_reveal", command_not_built},
    {"support_selfcheck", command_not_built},
    {"initial_inventory_issue", command_not_built},
    {"initial_inventory_sessions", command_not_built},
    {"initial_inventory_preview", command_not_built},
    {"initial_inventory_register", command_not_built},
    {"initial_inventory_recover", command_not_built},
    {"initial_inventory_reveal", command_not_built},
    {"initial_inventory_receipts", command_not_built},
    {"initial_inventory_receipt", command_not_built},
    {"ledger_export_preview", command_not_built},
    {"ledger_export_save", command_not_built},
    {"ledger_export_history", command_not_built},
    {"ledger_export_recover", command_not_built},
    {"ledger_export_reveal", command_not_built},
    {"ledger_export_cancel_unsaved", command_not_built},
    {"ledger_auto_backup_settings", command_not_built},
    {"ledger_auto_backup_configure", command_not_built},
    {"ledger_auto_backup_history", command_not_built},
    {"hometax_preview", command_not_built},
    {"hometax_save", command_not_built},
    {"hometax_history", command_not_built},
    {"hometax_recover", command_not_built},
    {"hometax_cancel_unsaved", command_not_built},
    {"hometax_reveal", command_not_built},
    {"support_open_link", command_not_built},
    {"monitor_list", command_not_built},
    {"monitor_create", command_not_built},
    {"monitor_update", command_not_built},
    {"monitor_region_update", command_not_built},
    {"monitor_check", command_not_built},
    {"monitor_tick", command_not_built},
    {"monitor_delete", command_not_built},
    {"monitor_notify_set", command_not_built},
    {"monitor_import_preview", command_not_built},
    {"monitor_import_apply", command_not_built},
    {"monitor_region_snapshot", command_not_built},
    {"monitor_region_verify", command_not_built},
    {"nivraplus_host_status", command_not_built},
    {"nivraplus_host_register", command_not_built},
    {"nivraplus_host_unregister", command_not_built},
    {"mobile_status", command_not_built},
    {"mobile_pair", command_not_built},
    {"mobile_start", command_not_built},
    {"mobile_stop", command_not_built},
    {"mobile_refresh", command_not_built},
    {"bid_prepare", command_not_built},
    {"bid_execute", command_not_built},
    {"bid_receipt", command_not_built},
    {"bid_pending", command_not_built},
    {"bid_quote", command_not_built},
    {"bid_size_quote", command_not_built},
    {"storage_request", command_not_built},
    {"autobid_rows", command_not_built},
    {"autobid_start", command_not_built},
    {"autobid_status", command_not_built},
    {"autobid_stop", command_not_built},
    {"autobid_recover_projection", command_not_built},
};

}  // namespace

std::span<const CommandHandler> not_built_handlers() { return kNotBuilt; }

}  // namespace nivra::app
