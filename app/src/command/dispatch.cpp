#include "command/dispatch.hpp"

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

// The error of a failed body in its row's shape.
std::string error_json(const CommandRow& row, const ErrorReply& error) {
  if (row.error_shape == ErrorShape::code_only) return "{\"code\":" + nivra::base::json_quote(error.code) + "}";
  return error_reply_serialize(error);
}

void answer(Call& call, const CommandRow& row, nivra::base::Result<std::string> result) {
  if (result) {
    call.responder.reply(std::move(*result));
  } else if (result.error().code.empty()) {
    call.responder.reject(std::move(result.error().message));  // an argument error, already JSON
  } else {
    call.responder.reject(error_json(row, result.error()));
  }
}

// One admitted command between its argument extraction and its answer.
struct PendingCommand {
  Call call;
  CommandArgs args;
  CommandBody body = nullptr;
};

nivra::base::Result<std::string> run_body(CommandRoad& road, PendingCommand& pending) {
  const CommandRow& row = *pending.args.row;
  const ErrorReply on_failure{std::string(row.failure_code), std::string(row.failure_message)};
  return run_blocking_body(
      [&]() -> nivra::base::Result<std::string> {
        if (road.body_for_tests) return road.body_for_tests(pending.args);
        if (!pending.args.payload) pending.args.payload = "null";
        CommandContext context{row,           pending.args.auth, *pending.args.payload, road.states, road.job_runner,
                               pending.args.app, pending.args.window, pending.call};
        return pending.body(context);
      },
      on_failure);
}

// Takes the arguments; an argument failure answers at once. A body not built
// yet consumes the call's authority (its `auth` comes first like any other)
// and answers COMMAND_UNAVAILABLE without asking for states it would not use.
bool extract_or_answer(CommandRoad& road, PendingCommand& pending) {
  const CommandRow& row = *pending.args.row;
  const ErrorReply on_failure{std::string(row.failure_code), std::string(row.failure_message)};
  auto failed = run_blocking_body(
      [&]() -> nivra::base::Result<std::string> {
        if (pending.body == &command_not_built && !road.body_for_tests) {
          if (!row.args.empty() && row.args.front() == ArgKey::auth) {
            auto auth = auth_arg_from_command(road.states, pending.call);
            if (!auth) return std::unexpected(auth.error());
          }
          return std::unexpected(command_unavailable());
        }
        if (auto text = extract(road, pending.call, pending.args)) return std::unexpected(ErrorReply{"", std::move(*text)});
        return std::string();
      },
      on_failure);
  if (failed) return true;
  answer(pending.call, row, std::unexpected(std::move(failed.error())));
  return false;
}

void run_command(CommandRoad& road, std::shared_ptr<PendingCommand> pending) {
  if (!extract_or_answer(road, *pending)) return;
  if (pending->args.row->inline_body || road.blocking == nullptr) {
    answer(pending->call, *pending->args.row, run_body(road, *pending));
    return;
  }
  road.blocking->spawn([&road, pending = std::move(pending)]() mutable {
    answer(pending->call, *pending->args.row, run_body(road, *pending));
  });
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
  auto pending = std::make_shared<PendingCommand>();
  pending->call = std::move(call);
  pending->args.row = row;
  pending->body = road.handlers != nullptr ? road.handlers->find(row->name) : nullptr;
  if (pending->body == nullptr) pending->body = &command_not_built;
  if (row->inline_body || road.runtime == nullptr) {
    run_command(road, std::move(pending));
    return true;
  }
  road.runtime->spawn([&road, pending = std::move(pending)]() mutable { run_command(road, std::move(pending)); });
  return true;
}

}  // namespace nivra::app
