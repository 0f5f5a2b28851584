#include "command/command_table.hpp"

namespace nivra::app {

namespace {

using enum ArgKey;

constexpr ArgKey kAuthStateAdmissionPayload[] = {auth, state, admission, payload};
constexpr ArgKey kAuthStatePayload[] = {auth, state, payload};
constexpr ArgKey kAuthCoreAdmissionPayload[] = {auth, core, admission, payload};
constexpr ArgKey kStatePayload[] = {state, payload};
constexpr ArgKey kAuthStatePayloadAdmission[] = {auth, state, payload, admission};
constexpr ArgKey kAuthWindowStateAdmissionPayload[] = {auth, window, state, admission, payload};
constexpr ArgKey kAuthJobsPayload[] = {auth, jobs, payload};
constexpr ArgKey kAuthAppStateAdmissionPayload[] = {auth, app, state, admission, payload};
constexpr ArgKey kJobsPayload[] = {jobs, payload};
constexpr ArgKey kAuthCoreJobsAdmissionPayload[] = {auth, core, jobs, admission, payload};
constexpr ArgKey kAuthStateAdmissionModePayload[] = {auth, state, admission, mode, payload};
constexpr ArgKey kAuthStateConnectionAdmissionPayload[] = {auth, state, connection, admission, payload};
constexpr ArgKey kAuthConnectionPayload[] = {auth, connection, payload};
constexpr ArgKey kAuthStateConnectionPayload[] = {auth, state, connection, payload};
constexpr ArgKey kAuthCoreStateConnectionAdmissionPayload[] = {auth, core, state, connection, admission, payload};
constexpr ArgKey kAuthStateCoreAdmissionPayload[] = {auth, state, core, admission, payload};
constexpr ArgKey kAuthStateJobsAdmissionPayload[] = {auth, state, jobs, admission, payload};
constexpr ArgKey kAuthAppWindowStateAdmissionPayload[] = {auth, app, window, state, admission, payload};
constexpr ArgKey kAuthAppStatePayloadAdmission[] = {auth, app, state, payload, admission};
constexpr ArgKey kAuthStateModeAdmissionPayload[] = {auth, state, mode, admission, payload};
constexpr ArgKey kAuthCoreAdmissionModePayload[] = {auth, core, admission, mode, payload};
constexpr ArgKey kAuthAppModeGatePayload[] = {auth, app, mode, gate, payload};
constexpr ArgKey kAuthModePreflightPayload[] = {auth, mode, preflight, payload};
constexpr ArgKey kAuthModePayload[] = {auth, mode, payload};
constexpr ArgKey kAuthModeState[] = {auth, mode, state};
constexpr ArgKey kAuthCoreAdmission[] = {auth, core, admission};
constexpr ArgKey kAuthAdmission[] = {auth, admission};
constexpr ArgKey kAuthPayload[] = {auth, payload};
constexpr ArgKey kWindowAppStatePayload[] = {window, app, state, payload};
constexpr ArgKey kAppStateConnectionBidStockPayload[] = {app, state, connection, bid, stock, payload};
constexpr std::span<const ArgKey> kNone{};

constexpr GateClass C0 = GateClass::open, C1 = GateClass::cancel_record, C2 = GateClass::signed_in,
                    C3 = GateClass::self_check, C4 = GateClass::restore_stop, C5 = GateClass::manual_stop;

// name, class, arguments, inline, ticket, state[, error shape, failure code and message]
constexpr CommandRow kRows[] = {
    {"ledger_manual_current", C2, kAuthWindowStateAdmissionPayload, false, Ticket::ordinary, StateSlot::manual_controller},
    {"ledger_manual_preview", C2, kAuthWindowStateAdmissionPayload, false, Ticket::ordinary, StateSlot::manual_controller},
    {"ledger_manual_execute", C2, kAuthWindowStateAdmissionPayload, false, Ticket::ordinary, StateSlot::manual_controller},
    {"ledger_manual_query", C2, kAuthStateAdmissionPayload, false, Ticket::ordinary, StateSlot::manual_controller},
    {"ledger_manual_history", C2, kAuthWindowStateAdmissionPayload, false, Ticket::ordinary, StateSlot::manual_controller},
    {"ledger_manual_cancel_prepared", C2, kAuthWindowStateAdmissionPayload, false, Ticket::ordinary, StateSlot::manual_controller},
    {"ledger_manual_discard_preview", C2, kAuthWindowStateAdmissionPayload, false, Ticket::ordinary, StateSlot::manual_controller},
    {"ledger_manual_stop", C5, kNone, true, Ticket::none, StateSlot::count},
    {"ledger_restore_preview", C2, kAuthWindowStateAdmissionPayload, false, Ticket::ordinary, StateSlot::restore_controller},
    {"ledger_restore_apply", C2, kAuthWindowStateAdmissionPayload, false, Ticket::ordinary, StateSlot::restore_controller},
    {"ledger_restore_resume", C2, kAuthWindowStateAdmissionPayload, false, Ticket::ordinary, StateSlot::restore_controller},
    {"ledger_restore_query", C2, kAuthStateAdmissionPayload, false, Ticket::ordinary, StateSlot::restore_controller},
    {"ledger_restore_list", C2, kAuthStateAdmissionPayload, false, Ticket::ordinary, StateSlot::restore_controller},
    {"ledger_restore_cancel_prepared", C2, kAuthWindowStateAdmissionPayload, false, Ticket::ordinary, StateSlot::restore_controller},
    {"ledger_restore_stop", C4, kNone, true, Ticket::none, StateSlot::count},
    {"connection_status", C0, kStatePayload, false, Ticket::none, StateSlot::connection, ErrorShape::code_only, "CONNECTION_INTERNAL", ""},
    {"connection_diagnostics", C0, kStatePayload, false, Ticket::none, StateSlot::connection, ErrorShape::code_only, "CONNECTION_INTERNAL", ""},
    {"connection_saved_account", C0, kStatePayload, false, Ticket::none, StateSlot::connection, ErrorShape::code_only, "CONNECTION_INTERNAL", ""},
    {"connection_login", C0, kStatePayload, false, Ticket::none, StateSlot::connection, ErrorShape::code_only, "CONNECTION_INTERNAL", ""},
    {"connection_chrome_open", C0, kStatePayload, false, Ticket::none, StateSlot::connection, ErrorShape::code_only, "CONNECTION_INTERNAL", ""},
    {"connection_verify", C0, kStatePayload, false, Ticket::none, StateSlot::connection, ErrorShape::code_only, "CONNECTION_INTERNAL", ""},
    {"connection_disconnect", C0, kStatePayload, true, Ticket::none, StateSlot::connection, ErrorShape::code_only, "CONNECTION_INTERNAL", ""},
    {"connection_kream_login", C0, kStatePayload, false, Ticket::none, StateSlot::connection, ErrorShape::code_only, "CONNECTION_INTERNAL", ""},
    {"connection_naver_open", C0, kStatePayload, false, Ticket::none, StateSlot::connection, ErrorShape::code_only, "CONNECTION_INTERNAL", ""},
    {"app_update_check", C0, kStatePayload, false, Ticket::none, StateSlot::update},
    {"app_update_apply", C0, kAppStateConnectionBidStockPayload, false, Ticket::none, StateSlot::update},
    {"support_record", C1, kStatePayload, false, Ticket::none, StateSlot::support},
    {"support_export", C1, kWindowAppStatePayload, false, Ticket::none, StateSlot::support},
    {"task_cancel", C1, kJobsPayload, false, Ticket::none, StateSlot::count},
    {"fixture_cancel", C1, kJobsPayload, false, Ticket::none, StateSlot::count},
    {"legacy_cancel", C1, kJobsPayload, false, Ticket::none, StateSlot::count},
    {"collection_cancel", C1, kStatePayload, true, Ticket::none, StateSlot::connection, ErrorShape::code_only, "COLLECTION_INTERNAL", ""},
    {"hometax_invalidate", C1, kStatePayload, false, Ticket::none, StateSlot::hometax},
    {"selfcheck_report", C3, kAuthAppModeGatePayload, false, Ticket::none, StateSlot::count},
    {"selfcheck_progress", C3, kAuthModePreflightPayload, false, Ticket::none, StateSlot::count},
    {"inventory_list_profiled", C3, kAuthCoreAdmissionModePayload, false, Ticket::ordinary, StateSlot::count},
    {"fixture_generate", C3, kAuthCoreAdmissionPayload, false, Ticket::writer, StateSlot::count},
    {"fixture_start", C3, kAuthCoreJobsAdmissionPayload, false, Ticket::writer, StateSlot::count},
    {"fixture_status", C3, kAuthJobsPayload, false, Ticket::none, StateSlot::count},
    {"market_synthetic_selfcheck", C3, kAuthAdmission, false, Ticket::ordinary, StateSlot::count},
    {"legacy_selfcheck_fixture", C3, kAuthStateModeAdmissionPayload, false, Ticket::ordinary, StateSlot::ledger},
    {"hometax_selfcheck_save", C3, kAuthStateAdmissionModePayload, false, Ticket::ordinary, StateSlot::hometax},
    {"hometax_selfcheck_reveal", C3, kAuthStateAdmissionModePayload, false, Ticket::ordinary, StateSlot::hometax},
    {"support_selfcheck", C3, kAuthModePayload, false, Ticket::none, StateSlot::count},
    {"product_photo_selfcheck_fixture", C3, kAuthModeState, true, Ticket::none, StateSlot::product_photo, ErrorShape::code_only},
    {"bootstrap", C2, kAuthCoreAdmission, false, Ticket::writer, StateSlot::count},
    {"core_preflight_choose", C2, kAuthAppStateAdmissionPayload, false, Ticket::ordinary, StateSlot::core_preflight},
    {"core_preflight_preview", C2, kAuthStateAdmissionPayload, false, Ticket::ordinary, StateSlot::core_preflight},
    {"core_preflight_cancel", C2, kAuthStatePayload, true, Ticket::none, StateSlot::core_preflight},
    {"inventory_list", C2, kAuthCoreAdmissionPayload, false, Ticket::ordinary, StateSlot::count},
    {"inventory_summary", C2, kAuthCoreAdmissionPayload, false, Ticket::ordinary, StateSlot::count},
    {"inventory_create", C2, kAuthCoreAdmissionPayload, false, Ticket::writer, StateSlot::count},
    {"inventory_update", C2, kAuthCoreAdmissionPayload, false, Ticket::writer, StateSlot::count},
    {"inventory_archive", C2, kAuthCoreAdmissionPayload, false, Ticket::writer, StateSlot::count},
    {"inventory_export", C2, kAuthCoreAdmissionPayload, false, Ticket::ordinary, StateSlot::count},
    {"inventory_import_preview", C2, kAuthCoreAdmissionPayload, false, Ticket::ordinary, StateSlot::count},
    {"inventory_import_apply", C2, kAuthCoreAdmissionPayload, false, Ticket::writer, StateSlot::count},
    {"inventory_import_preview_start", C2, kAuthCoreJobsAdmissionPayload, false, Ticket::ordinary, StateSlot::count},
    {"inventory_import_apply_start", C2, kAuthCoreJobsAdmissionPayload, false, Ticket::writer, StateSlot::count},
    {"inventory_command_receipt", C2, kAuthCoreAdmissionPayload, false, Ticket::ordinary, StateSlot::count},
    {"task_status", C2, kAuthJobsPayload, false, Ticket::none, StateSlot::count},
    {"outbox_list", C2, kAuthCoreAdmissionPayload, false, Ticket::ordinary, StateSlot::count},
    {"outbox_prepare", C2, kAuthCoreAdmissionPayload, false, Ticket::writer, StateSlot::count},
    {"outbox_execute", C2, kAuthCoreAdmissionPayload, false, Ticket::writer, StateSlot::count},
    {"outbox_ack", C2, kAuthCoreAdmissionPayload, false, Ticket::writer, StateSlot::count},
    {"legacy_choose", C2, kAuthAppStateAdmissionPayload, false, Ticket::ordinary, StateSlot::ledger},
    {"legacy_discover", C2, kAuthStatePayload, false, Ticket::none, StateSlot::ledger},
    {"legacy_preview", C2, kAuthStateAdmissionPayload, false, Ticket::ordinary, StateSlot::ledger},
    {"legacy_revision", C2, kAuthStateAdmissionPayload, false, Ticket::ordinary, StateSlot::ledger},
    {"legacy_inventory", C2, kAuthStateAdmissionPayload, false, Ticket::ordinary, StateSlot::ledger},
    {"legacy_sales", C2, kAuthStateAdmissionPayload, false, Ticket::ordinary, StateSlot::ledger},
    {"legacy_dashboard", C2, kAuthStateAdmissionPayload, false, Ticket::ordinary, StateSlot::ledger},
    {"sales_overview", C2, kAuthStateConnectionAdmissionPayload, false, Ticket::ordinary, StateSlot::ledger},
    {"kream_holdings", C2, kAuthStateConnectionAdmissionPayload, false, Ticket::ordinary, StateSlot::ledger},
    {"inventory_sale_sync", C2, kAuthCoreStateConnectionAdmissionPayload, false, Ticket::writer, StateSlot::ledger},
    {"legacy_prepare", C2, kAuthStateAdmissionPayload, false, Ticket::ordinary, StateSlot::ledger},
    {"legacy_pending", C2, kAuthStateAdmissionPayload, false, Ticket::ordinary, StateSlot::ledger},
    {"legacy_scopes", C2, kAuthStateAdmissionPayload, false, Ticket::ordinary, StateSlot::ledger},
    {"legacy_recover", C2, kAuthStateAdmissionPayload, false, Ticket::ordinary, StateSlot::ledger},
    {"legacy_start", C2, kAuthStateJobsAdmissionPayload, false, Ticket::writer, StateSlot::ledger},
    {"initial_inventory_issue", C2, kAuthAppStateAdmissionPayload, false, Ticket::ordinary, StateSlot::initial_inventory},
    {"initial_inventory_sessions", C2, kAuthStateAdmissionPayload, false, Ticket::ordinary, StateSlot::initial_inventory},
    {"initial_inventory_preview", C2, kAuthAppStateAdmissionPayload, false, Ticket::ordinary, StateSlot::initial_inventory},
    {"initial_inventory_register", C2, kAuthStateAdmissionPayload, false, Ticket::ordinary, StateSlot::initial_inventory},
    {"initial_inventory_recover", C2, kAuthStateAdmissionPayload, false, Ticket::ordinary, StateSlot::initial_inventory},
    {"initial_inventory_reveal", C2, kAuthStateAdmissionPayload, false, Ticket::ordinary, StateSlot::initial_inventory},
    {"initial_inventory_receipts", C2, kAuthStateAdmissionPayload, false, Ticket::ordinary, StateSlot::initial_inventory},
    {"initial_inventory_receipt", C2, kAuthStateAdmissionPayload, false, Ticket::ordinary, StateSlot::initial_inventory},
    {"ledger_export_preview", C2, kAuthStateCoreAdmissionPayload, false, Ticket::ordinary, StateSlot::ledger_export},
    {"ledger_export_save", C2, kAuthAppStateAdmissionPayload, false, Ticket::ordinary, StateSlot::ledger_export},
    {"ledger_export_history", C2, kAuthStateAdmissionPayload, false, Ticket::ordinary, StateSlot::ledger_export},
    {"ledger_export_recover", C2, kAuthStateAdmissionPayload, false, Ticket::ordinary, StateSlot::ledger_export},
    {"ledger_export_reveal", C2, kAuthStateAdmissionPayload, false, Ticket::ordinary, StateSlot::ledger_export},
    {"ledger_export_cancel_unsaved", C2, kAuthStateAdmissionPayload, false, Ticket::ordinary, StateSlot::ledger_export},
    {"ledger_auto_backup_settings", C2, kAuthStateAdmissionPayload, false, Ticket::ordinary, StateSlot::auto_backup},
    {"ledger_auto_backup_configure", C2, kAuthAppStateAdmissionPayload, false, Ticket::ordinary, StateSlot::auto_backup},
    {"ledger_auto_backup_history", C2, kAuthStateAdmissionPayload, false, Ticket::ordinary, StateSlot::auto_backup},
    {"hometax_preview", C2, kAuthStateAdmissionPayload, false, Ticket::ordinary, StateSlot::hometax},
    {"hometax_save", C2, kAuthAppWindowStateAdmissionPayload, false, Ticket::ordinary, StateSlot::hometax},
    {"hometax_history", C2, kAuthStateAdmissionPayload, false, Ticket::ordinary, StateSlot::hometax},
    {"hometax_recover", C2, kAuthStateAdmissionPayload, false, Ticket::ordinary, StateSlot::hometax},
    {"hometax_cancel_unsaved", C2, kAuthStateAdmissionPayload, false, Ticket::ordinary, StateSlot::hometax},
    {"hometax_reveal", C2, kAuthStateAdmissionPayload, false, Ticket::ordinary, StateSlot::hometax},
    {"support_open_link", C2, kAuthPayload, false, Ticket::none, StateSlot::count},
    {"collection_start", C2, kAuthStatePayload, false, Ticket::none, StateSlot::connection, ErrorShape::code_only, "COLLECTION_INTERNAL", ""},
    {"collection_status", C2, kAuthStatePayload, false, Ticket::none, StateSlot::connection, ErrorShape::code_only, "COLLECTION_INTERNAL", ""},
    {"collection_resume", C2, kAuthStatePayload, true, Ticket::none, StateSlot::connection, ErrorShape::code_only, "COLLECTION_INTERNAL", ""},
    {"product_photo", C2, kAuthStateConnectionPayload, false, Ticket::none, StateSlot::product_photo, ErrorShape::code_only},
    {"kream_product_search", C2, kAuthConnectionPayload, false, Ticket::none, StateSlot::count},
    {"kream_product_options", C2, kAuthConnectionPayload, false, Ticket::none, StateSlot::count},
    {"monitor_list", C2, kAuthStatePayloadAdmission, false, Ticket::ordinary, StateSlot::monitor},
    {"monitor_create", C2, kAuthStatePayloadAdmission, false, Ticket::ordinary, StateSlot::monitor},
    {"monitor_update", C2, kAuthStatePayloadAdmission, false, Ticket::ordinary, StateSlot::monitor},
    {"monitor_region_update", C2, kAuthStatePayloadAdmission, false, Ticket::ordinary, StateSlot::monitor},
    {"monitor_check", C2, kAuthStatePayloadAdmission, false, Ticket::ordinary, StateSlot::monitor},
    {"monitor_tick", C2, kAuthStatePayloadAdmission, false, Ticket::ordinary, StateSlot::monitor},
    {"monitor_delete", C2, kAuthStatePayloadAdmission, false, Ticket::ordinary, StateSlot::monitor},
    {"monitor_notify_set", C2, kAuthStatePayloadAdmission, false, Ticket::ordinary, StateSlot::monitor},
    {"monitor_import_preview", C2, kAuthAppStatePayloadAdmission, false, Ticket::ordinary, StateSlot::monitor},
    {"monitor_import_apply", C2, kAuthStatePayloadAdmission, false, Ticket::ordinary, StateSlot::monitor},
    {"monitor_region_snapshot", C2, kAuthStatePayloadAdmission, false, Ticket::ordinary, StateSlot::monitor},
    {"monitor_region_verify", C2, kAuthStatePayloadAdmission, false, Ticket::ordinary, StateSlot::monitor},
    {"nivraplus_host_status", C2, kAuthStatePayload, false, Ticket::none, StateSlot::nivraplus_host},
    {"nivraplus_host_register", C2, kAuthStatePayload, false, Ticket::none, StateSlot::nivraplus_host},
    {"nivraplus_host_unregister", C2, kAuthStatePayload, false, Ticket::none, StateSlot::nivraplus_host},
    {"mobile_status", C2, kAuthStatePayload, false, Ticket::none, StateSlot::mobile},
    {"mobile_pair", C2, kAuthStatePayload, false, Ticket::none, StateSlot::mobile},
    {"mobile_start", C2, kAuthStatePayload, false, Ticket::none, StateSlot::mobile},
    {"mobile_stop", C2, kAuthStatePayload, false, Ticket::none, StateSlot::mobile},
    {"mobile_refresh", C2, kAuthStatePayload, false, Ticket::none, StateSlot::mobile},
    {"bid_prepare", C2, kAuthStatePayload, false, Ticket::none, StateSlot::bid},
    {"bid_execute", C2, kAuthStatePayload, false, Ticket::none, StateSlot::bid},
    {"bid_receipt", C2, kAuthStatePayload, false, Ticket::none, StateSlot::bid},
    {"bid_pending", C2, kAuthStatePayload, false, Ticket::none, StateSlot::bid},
    {"bid_quote", C2, kAuthStatePayload, false, Ticket::none, StateSlot::bid},
    {"bid_size_quote", C2, kAuthStatePayload, false, Ticket::none, StateSlot::bid},
    {"storage_request", C2, kAuthStatePayload, false, Ticket::none, StateSlot::storage_request},
    {"autobid_rows", C2, kAuthJobsPayload, false, Ticket::none, StateSlot::count},
    {"autobid_start", C2, kAuthJobsPayload, false, Ticket::none, StateSlot::count},
    {"autobid_status", C2, kAuthJobsPayload, false, Ticket::none, StateSlot::count},
    {"autobid_stop", C2, kAuthJobsPayload, false, Ticket::none, StateSlot::count},
    {"autobid_recover_projection", C2, kAuthJobsPayload, false, Ticket::none, StateSlot::count},
};

static_assert(std::size(kRows) == 142);

}  // namespace
std::span<const CommandRow> command_table() { return kRows; }

const CommandRow* command_find(std::string_view name) {
  for (const CommandRow& row : kRows)
    if (row.name.size() == name.size() && row.name == name) return &row;
  return nullptr;
}

std::vector<std::string_view> auth_gate_table_commands() {
  std::vector<std::string_view> names;
  for (const CommandRow& row : kRows) {
    const bool gated = row.cls == GateClass::signed_in || row.cls == GateClass::self_check ||
                       row.cls == GateClass::restore_stop || row.cls == GateClass::manual_stop;
    if (gated && row.name != "selfcheck_report") names.push_back(row.name);
  }
  return names;
}

std::optional<StateSlot> command_arg_slot(const CommandRow& row, ArgKey key) {
  switch (key) {
    case ArgKey::state:
      return row.state == StateSlot::count ? std::nullopt : std::optional<StateSlot>(row.state);
    case ArgKey::core: return StateSlot::core_store;
    case ArgKey::jobs:
      // The auto-bid commands' `jobs` is their own job table, not the job registry.
      return row.name.starts_with("autobid_") ? StateSlot::autobid_jobs : StateSlot::job_registry;
    case ArgKey::connection: return StateSlot::connection;
    case ArgKey::admission: return StateSlot::admission;
    case ArgKey::bid: return StateSlot::bid;
    case ArgKey::stock: return StateSlot::storage_request;
    case ArgKey::mode: return StateSlot::webview_selfcheck;
    case ArgKey::gate: return StateSlot::auth_gate;
    case ArgKey::preflight: return StateSlot::core_preflight;
    case ArgKey::auth:
    case ArgKey::payload:
    case ArgKey::app:
    case ArgKey::window: return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace nivra::app
