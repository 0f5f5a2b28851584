#include "command/dispatch.hpp"

#include "shell/app_control.hpp"
#include "connection/connection_commands.hpp"
#include "inventory/core_preflight.hpp"
#include "inventory/inventory_commands.hpp"
#include "command/jobs.hpp"
#include "product/photo_command.hpp"
#include "product/product_commands.hpp"
#include "inventory/sale_sync_command.hpp"
#include "selfcheck/selfcheck.hpp"
#include "nivra-base/json_escape.hpp"
#include "nivra-base/json_value.hpp"

namespace nivra::app {

namespace {

std::string_view key_name(ArgKey key) {
  switch (key) {
    case ArgKey::auth: return "auth";
    case ArgKey::payload: return "payload";
    case ArgKey::app: return "app";
    case ArgKey::window: return "window";
    case ArgKey::state: return "state";
    case ArgKey::core: return "core";
    case ArgKey::jobs: return "jobs";
    case ArgKey::connection: return "connection";
    case ArgKey::admission: return "admission";
    case ArgKey::bid: return "bid";
    case ArgKey::stock: return "stock";
    case ArgKey::mode: return "mode";
    case ArgKey::gate: return "gate";
    case ArgKey::preflight: return "preflight";
  }
  return "?";
}

// The shell's argument and state errors: a JSON string naming the command and key.
std::string argument_error(const CommandRow& row, ArgKey key, std::string_view why) {
  return nivra::base::json_quote("invalid args `" + std::string(key_name(key)) + "` for command `" +
                                 std::string(row.name) + "`: " + std::string(why));
}

// Takes the arguments in the row's order; the first that fails answers.
std::optional<std::string> extract(CommandRoad& road, Call& call, CommandArgs& args) {
  const CommandRow& row = *args.row;
  for (ArgKey key : row.args) {
    switch (key) {
      case ArgKey::auth: {
        auto auth = auth_arg_from_command(road.states, call);
        if (!auth) return error_reply_serialize(auth.error());
        args.auth = std::move(*auth);
        break;
      }
      case ArgKey::payload: {
        CallPayload payload = call_payload(call);
        if (!payload.body_read) return argument_error(row, key, "the body is not JSON");
        args.payload = payload.text ? std::move(*payload.text) : std::string("null");
        break;
      }
      case ArgKey::app:
        if (!road.app) return argument_error(row, key, "no application handle");
        args.app = road.app;
        break;
      case ArgKey::window:
        if (!call.window) return argument_error(row, key, "no window for the sending web view");
        args.window = call.window;
        break;
      default: {
        const std::optional<StateSlot> slot = command_arg_slot(row, key);
        if (!slot || !road.states.has(*slot))
          return nivra::base::json_quote("state `" + std::string(key_name(key)) + "` is not managed for command `" +
                                         std::string(row.name) + "`");
        break;
      }
    }
  }
  return std::nullopt;
}

nivra::base::Result<std::string> command_body(CommandRoad& road, Call& call, CommandArgs& args) {
  if (road.body_for_tests) return road.body_for_tests(args);
  const std::string_view name = args.row->name;
  if (name == "task_status" || name == "task_cancel") {
    auto jobs = road.states.get<JobRegistry>(StateSlot::job_registry);
    if (!jobs) return std::unexpected(internal_error());
    return name == "task_status" ? task_status(args.auth, *jobs, *args.payload) : task_cancel(*jobs, *args.payload);
  }
  if (name == "selfcheck_report" || name == "selfcheck_progress") {
    auto mode = road.states.get<WebviewSelfcheck>(StateSlot::webview_selfcheck);
    if (!mode) return std::unexpected(internal_error());
    if (name == "selfcheck_progress") {
      auto preflight = road.states.get<CorePreflightState>(StateSlot::core_preflight);
      return selfcheck_progress(args.auth, *mode, preflight.get(), *args.payload);
    }
    auto gate = road.states.get<AuthGateState>(StateSlot::auth_gate);
    auto app = app_control(args.app);
    if (!gate || !app) return std::unexpected(internal_error());
    return selfcheck_report(args.auth, *app, *mode, *gate, *args.payload);
  }
  if (name == "ledger_restore_stop" || name == "ledger_manual_stop") {
    // The stop consumes its authority first, whatever its body does after.
    auto authority = stop_authority_consume(road.states, call);
    if (!authority) return std::unexpected(authority.error());
    return std::unexpected(command_unavailable());
  }
  if (name.starts_with("connection_")) {
    auto connection = road.states.get<ConnectionState>(StateSlot::connection);
    if (!connection) return std::unexpected(internal_error());
    return connection_command(connection, name, *args.payload);
  }
  if (name.starts_with("core_preflight_")) {
    auto state = road.states.get<CorePreflightState>(StateSlot::core_preflight);
    auto admission = road.states.get<Admission>(StateSlot::admission);
    if (!state || !admission) return std::unexpected(internal_error());
    const std::string payload = args.payload.value_or("null");
    if (name == "core_preflight_cancel") return core_preflight_cancel(args.auth, *state, payload);
    if (name == "core_preflight_preview") return core_preflight_preview(args.auth, *state, *admission, payload);
    auto app = app_control(args.app);
    return core_preflight_choose(args.auth, app ? app->dialogs() : nullptr, *state, *admission, payload);
  }
  if (name == "inventory_sale_sync") {
    auto core = road.states.get<core::CoreStore>(StateSlot::core_store);
    auto ledger = road.states.get<LedgerState>(StateSlot::ledger);
    auto connection = road.states.get<ConnectionState>(StateSlot::connection);
    auto admission = road.states.get<Admission>(StateSlot::admission);
    if (!core || !ledger || !connection || !admission) return std::unexpected(internal_error());
    return inventory_sale_sync(args.auth, *core, *ledger, connection, *admission, args.payload.value_or("null"));
  }
  if (name == "kream_product_search" || name == "kream_product_options") {
    auto connection = road.states.get<ConnectionState>(StateSlot::connection);
    if (!connection) return std::unexpected(internal_error());
    const std::string payload = args.payload.value_or("null");
    return name == "kream_product_search" ? kream_product_search(args.auth, connection, payload)
                                          : kream_product_options(args.auth, connection, payload);
  }
  if (name == "product_photo" || name == "product_photo_selfcheck_fixture") {
    auto memory = road.states.get<PhotoMemory>(StateSlot::product_photo);
    if (!memory) return std::unexpected(ErrorReply{std::string(image_code::kInternal), ""});
    if (name == "product_photo")
      return product_photo(args.auth, *memory, road.states.get<ConnectionState>(StateSlot::connection),
                           args.payload.value_or("null"));
    auto mode = road.states.get<WebviewSelfcheck>(StateSlot::webview_selfcheck);
    if (!mode) return std::unexpected(ErrorReply{std::string(image_code::kInternal), ""});
    return product_photo_selfcheck_fixture(args.auth, *mode, *memory);
  }
  const InventoryRoad inventory{road.states, road.job_runner};
  if (auto done = inventory_command(name, args.auth, args.payload.value_or("null"), inventory)) return std::move(*done);
  // Commands whose features are not part of this build.
  return std::unexpected(command_unavailable());
}

void run_command(CommandRoad& road, Call& call, const CommandRow& row) {
  CommandArgs args;
  args.row = &row;
  const ErrorReply on_failure{std::string(row.failure_code), std::string(row.failure_message)};
  auto answer = run_blocking_body(
      [&]() -> nivra::base::Result<std::string> {
        if (auto failed = extract(road, call, args)) return std::unexpected(ErrorReply{"", std::move(*failed)});
        return command_body(road, call, args);
      },
      on_failure);
  if (answer) {
    call.responder.reply(std::move(*answer));
  } else if (answer.error().code.empty()) {
    call.responder.reject(std::move(answer.error().message));  // an argument error, already JSON
  } else if (row.name.starts_with("connection_") || row.name.starts_with("product_photo")) {
    call.responder.reject(connection_error_json(answer.error().code));  // code only
  } else {
    call.responder.reject(error_reply_serialize(answer.error()));
  }
}

}  // namespace

CallPayload call_payload(const Call& call) {
  CallPayload out;
  if (!call.body_is_json) return out;
  auto body = nivra::base::json_buffered_parse(call.body);
  if (!body) return out;
  out.body_read = true;
  if (body->kind == nivra::base::BufferedJson::Kind::kObject) {
    if (const nivra::base::BufferedJson* payload = body->last("payload"))
      out.text = nivra::base::json_buffered_text(*payload);
  }
  return out;
}

bool invoke_dispatch(CommandRoad& road, Call&& call) {
  const CommandRow* row = command_find(call.command);
  if (row == nullptr) return false;
  if (row->inline_body || road.runtime == nullptr) {
    run_command(road, call, *row);
    return true;
  }
  road.runtime->spawn([&road, row, owned = std::move(call)]() mutable { run_command(road, owned, *row); });
  return true;
}

}  // namespace nivra::app
