#include "shell/app_setup.hpp"

#include "shell/command_handlers.hpp"

#include <cstdio>
#include <thread>
#include <vector>

#include "command/admission.hpp"
#include "shell/app_paths.hpp"
#include "command/auth_gate.hpp"
#include "collection/collection_browser_checks.hpp"
#include "collection/collection_refresh.hpp"
#include "collection/collection_relogin.hpp"
#include "collection/connection_collection.hpp"
#include "collection/engine_window.hpp"
#include "browser/chrome_orphans.hpp"
#include "connection/connection_chrome_login.hpp"
#include "inventory/core_preflight_synthetic.hpp"
#include "command/jobs.hpp"
#include "inventory/ledger_reader.hpp"
#include "market_read/read_reply_log.hpp"
#include "market_read/request_clock.hpp"
#include "platform/data_protection.hpp"
#include "selfcheck/ordinary_deny.hpp"
#include "product/photo_image.hpp"
#include "product/photo_memory.hpp"
#include "selfcheck/selfcheck.hpp"
#include "ledger/legacy_collected.hpp"
#include "ledger/legacy_sources.hpp"
#include "nivra-core/store.hpp"
#include "nivra-market/kream_row.hpp"

#include <thread>
#include "nivra-base/fs_atomic.hpp"

namespace nivra::app {

namespace fs = std::filesystem;

namespace {

void start_optional(const std::function<base::Status()>& start, const char* code) {
  if (!start) return;  // not part of this build
  if (!start()) std::fprintf(stderr, "%s\n", code);
}

}  // namespace

SetupContext setup_context_from(const RunOptions& options) {
  SetupContext c;
  c.selfcheck_dir = options.selfcheck_dir;
  if (options.selfcheck_dir &&
      (options.webview_selfcheck || options.auth_gate_check || options.ordinary_deny_check))
    c.result_folder = options.selfcheck_dir;
  c.held_main_window = options.auth_gate_check || options.ordinary_deny_check || options.core_preflight_check;
  c.core_preflight_check = options.core_preflight_check;
  c.local_ui_check = options.local_ui_check;
  c.auth_gate_check = options.auth_gate_check;
  c.webview_selfcheck = options.webview_selfcheck;
  c.ordinary_deny_check = options.ordinary_deny_check;
  c.has_result_folder = c.result_folder.has_value();
  c.hide_main_window = c.has_result_folder && options.hidden;
  return c;
}

base::Status app_setup(const SetupContext& context, const std::shared_ptr<AppControl>& app, CommandRoad& road,
                       const SetupServices& services) {
  ManagedStates& states = road.states;
  const bool normal_run = !context.selfcheck_dir;
  // Every command's body, joined from the rooms' lists.
  road.handlers = &app_command_handlers();

  // 1. The data folder: the local-data folder, or the self-check directory
  // whose web view profile must lie inside it.
  auto local = app->local_data_dir();
  if (!local) return std::unexpected(local.error());
  fs::path data_dir = *local;
  if (!normal_run) {
    data_dir = *context.selfcheck_dir;
    if (!same_path_components(*local, *context.selfcheck_dir / "webview-profile"))
      return base::fail("SETUP_FAILED", "internal-check WebView profile is not isolated");
  }
  // Private to this user whatever the umask: the folder is made (or tightened
  // to) 0700 and every store in it is created 0600.
  if (!base::create_private_folders(data_dir, true))
    return base::fail("SETUP_FAILED", "local lab storage initialization failed");

  // 2. The inventory store directly in the data folder; a member's own store is
  // opened per command.
  auto store = core::store_open(data_dir / core::kStoreFileName);
  if (!store) return base::fail("SETUP_FAILED", "local lab storage initialization failed");
  states.put(StateSlot::core_store, std::make_shared<core::CoreStore>(std::move(*store)));

  // 3-4. The store-preflight state, and the ledger's file as the sale sync reads
  // it; the ledger store, tax and support states arrive with their subsystems.
  auto preflight = core_preflight_synthetic_prepare(context.core_preflight_check ? context.selfcheck_dir
                                                                                 : std::nullopt);
  if (!preflight) return base::fail("SETUP_FAILED", "isolated preflight initialization failed");
  states.put(StateSlot::core_preflight, *preflight);
  states.put(StateSlot::ledger, std::make_shared<LedgerState>(
                                    LedgerState{data_dir / kLedgerFileName, ledger_sale_reader(),
                                                std::make_shared<LegacySourceRegistry>()}));

  // 6-7. The connection state and the gate.
  auto connection = connection_state_new(data_dir / "connection", data_dir / "market.sqlite3", !normal_run);
  connection_state_set_data_dir(*connection, data_dir);
  // The hosts of this run; a refused or malformed origin setting stops the start.
  auto origins = load_origin_table();
  if (!origins) return base::fail("SETUP_FAILED", origins.error().message);
  connection->launch_options = chrome_launch_options(*origins);
  connection->member_settings = MemberSettings{origins->vendor_base_url, origins->ca_file};
  photo_origins_set(*origins);
  // The market readers compare the marketplace's links and image addresses with these.
  market::kream_hosts_set(market::KreamHosts{origins->web_host, origins->image_origin});
  // Navigations of the controlled browser count on the request clock that paces reads.
  request_clock_follow_navigations(origins->web_origin);
  // The read reply log beside the market store; self-check runs leave it off.
  if (normal_run) read_reply_log().set_location(connection->market_store_path);
  connection->sealer = platform::data_protection_user(platform::data_protection_default_key_file());
  connection->market_login = market_login_steps(connection);
  // After a complete run the refresh worker keeps the collected lists current.
  collection_state(*connection).hooks.refresh_start = [weak = std::weak_ptr<ConnectionState>(connection)](
                                                          const CheckedBinding& binding) {
    if (auto held = weak.lock()) collection_refresh_start(held, binding);
  };
  // Collection runs step the collection engine; its windows give way to foreground
  // work that waits for the connection's work lock.
  collection_state(*connection).hooks.engine = engine_window_port(EngineWindowHooks{});
  // Before each engine window a step re-checks the member and reads the marketplace
  // page, signing the saved account in again when its session lapsed; a run that ended
  // with the browser closed signs it in again on its own thread.
  {
    auto step = std::make_shared<CollectionStepHooks>();
    collection_browser_check_hooks(*step);
    collection_state(*connection).hooks.step = std::move(step);
  }
  collection_state(*connection).hooks.relogin_spawn = [weak = std::weak_ptr<ConnectionState>(connection)](
                                                          std::string_view workspace) {
    if (auto held = weak.lock()) collection_relogin_spawn(held, workspace);
  };
  connection->browser_put_away = [weak = std::weak_ptr<AppControl>(app)] {
    if (auto held = weak.lock()) held->raise_main_window();
  };
  // Browsers and drivers left by an earlier run that ended without closing them
  // (a crash, a kill) are ended from their launch records and /proc, off the
  // start-up path; this run's own groups are spared by the sweep itself.
  std::thread([dir = data_dir / "connection"] { (void)chrome_orphans_sweep(dir); }).detach();
  auto gate = std::make_shared<AuthGateState>();
  gate->connection = connection;
  if (context.auth_gate_check)
    gate->gate_probe = std::make_shared<base::Guarded<GateProbe>>();
  else
    gate->selfcheck_run = context.webview_selfcheck;
  states.put(StateSlot::auth_gate, gate);

  // 12. The controllers' running-operation maps that the stop commands check.
  states.put(StateSlot::restore_controller, std::make_shared<RestoreControllerState>());
  states.put(StateSlot::manual_controller, std::make_shared<ManualLedgerControllerState>());

  // 13. The status-snapshot publisher.
  if (normal_run) start_optional(services.status_publisher, "NIVRA_MCP_PUBLISHER_UNAVAILABLE");

  // 14. The connection state.
  states.put(StateSlot::connection, connection);

  // 15. The ordinary-deny observer sees every call of that run.
  if (context.ordinary_deny_check) {
    std::vector<std::string> names;
    for (std::string_view name : auth_gate_table_commands()) names.emplace_back(name);
    auto observer = auth_gate_table_verify(std::move(names));
    states.put(StateSlot::ordinary_deny, observer);
    road.observe = [observer](std::string_view name, const GateDecision& decision,
                              const std::optional<std::string>& payload) {
      return ordinary_deny_observe(*observer, name, decision, payload);
    };
  }

  // 16. The product photo memory.
  states.put(StateSlot::product_photo, std::make_shared<PhotoMemory>());

  // 17. Admission.
  states.put(StateSlot::admission, std::make_shared<Admission>());

  // 19. The companion pipe server.
  if (normal_run) start_optional(services.companion_pipe, "NIVRAPLUS_PIPE_UNAVAILABLE");

  // 21. The automatic-backup worker.
  if (normal_run) start_optional(services.auto_backup, "AUTO_BACKUP_WORKER_UNAVAILABLE");

  // 22-23. Jobs and the self-check state.
  states.put(StateSlot::job_registry, std::make_shared<JobRegistry>());
  auto mode = std::make_shared<WebviewSelfcheck>(context.result_folder);
  states.put(StateSlot::webview_selfcheck, mode);
  if (context.ordinary_deny_check) {
    road.conclude = [app, mode](const std::string& verdict) { ordinary_deny_conclude(*app, *mode, verdict); };
  }

  // 25. The watchdog of every run with a result folder. (The window of these
  // runs is built hidden, with its start-up script, before set-up.)
  if (context.has_result_folder && !selfcheck_watchdog_spawn(app, mode, services.watchdog_delay))
    return base::fail("SETUP_FAILED", "failed to spawn thread");
  return {};
}

bool main_window_close_requested(const ManagedStates& states, const std::shared_ptr<AppControl>& app) {
  auto connection = states.get<ConnectionState>(StateSlot::connection);
  if (!connection) {
    if (app) app->exit(0);
    return false;
  }
  if (connection->shutdown_started.load()) return false;
  connection_shutdown(connection, app);
  return true;
}

}  // namespace nivra::app
