#include "connection/connection_commands.hpp"

#include "command/command_handler.hpp"

#include <exception>

#include "connection/connection_chrome_login.hpp"
#include "connection/connection_relogin_retry.hpp"
#include "connection/connection_signin.hpp"
#include "platform/data_protection.hpp"
#include "connection/saved_account.hpp"
#include "nivra-base/ids.hpp"
#include "nivra-base/json_escape.hpp"
#include "nivra-base/json_value.hpp"
#include "nivra-base/text.hpp"

namespace nivra::app {

namespace {

using nivra::base::BufferedJson;
using Kind = BufferedJson::Kind;

enum class FieldType { text, bool_or_null, boolean };
struct Field {
  std::string_view name;
  FieldType type;
  bool required;
};

auto reading_failure() { return connection_fail("CONNECTION_INVALID_RESPONSE"); }

bool type_fits(const BufferedJson& v, FieldType type) {
  switch (type) {
    case FieldType::text: return v.kind == Kind::kString;
    case FieldType::boolean: return v.kind == Kind::kTrue || v.kind == Kind::kFalse;
    case FieldType::bool_or_null: return v.kind == Kind::kTrue || v.kind == Kind::kFalse || v.kind == Kind::kNull;
  }
  return false;
}

// Reads the record's members into slots (nullptr: absent), strictly.
nivra::base::Result<std::vector<const BufferedJson*>> read_record(const BufferedJson& root,
                                                                  std::span<const Field> fields) {
  std::vector<const BufferedJson*> slots(fields.size(), nullptr);
  if (root.kind == Kind::kArray) {
    std::size_t required = 0;
    for (const Field& f : fields) required += f.required ? 1 : 0;
    if (root.items.size() < required || root.items.size() > fields.size()) return reading_failure();
    for (std::size_t i = 0; i < root.items.size(); ++i) {
      if (!type_fits(root.items[i], fields[i].type)) return reading_failure();
      slots[i] = &root.items[i];
    }
    return slots;
  }
  if (root.kind != Kind::kObject) return reading_failure();
  for (std::size_t i = 0; i < root.names.size(); ++i) {
    std::size_t at = fields.size();
    for (std::size_t k = 0; k < fields.size(); ++k)
      if (fields[k].name == root.names[i]) at = k;
    if (at == fields.size() || slots[at] != nullptr || !type_fits(root.items[i], fields[at].type))
      return reading_failure();
    slots[at] = &root.items[i];
  }
  for (std::size_t k = 0; k < fields.size(); ++k)
    if (fields[k].required && slots[k] == nullptr) return reading_failure();
  return slots;
}

nivra::base::Result<std::vector<const BufferedJson*>> read_payload(std::string_view payload, BufferedJson& root,
                                                                   std::span<const Field> fields) {
  auto parsed = nivra::base::json_buffered_parse(payload);
  if (!parsed) return reading_failure();
  root = std::move(*parsed);
  return read_record(root, fields);
}

std::optional<bool> bool_of(const BufferedJson* v) {
  if (v == nullptr || v->kind == Kind::kNull) return std::nullopt;
  return v->kind == Kind::kTrue;
}

bool has_control(std::string_view text) { return !nivra::base::free_of_controls(text); }

std::string view_json(ConnectionState& state, std::string_view workspace, nivra::base::Result<std::string>& out) {
  auto view = connection_state_view(state, workspace);
  if (!view) {
    out = std::unexpected(view.error());
    return {};
  }
  out = connection_status_json(*view);
  return {};
}

struct KindInfo {
  std::string_view start_phase;
  bool login_flag;
};

KindInfo kind_info(ConnectionKind kind) {
  switch (kind) {
    case ConnectionKind::member_login: return {phase::kMemberAuthenticating, true};
    case ConnectionKind::kream_login: return {phase::kKreamAuthenticating, false};
    case ConnectionKind::naver_open:
    case ConnectionKind::chrome_open: return {phase::kBrowserStarting, false};
    case ConnectionKind::verify: return {phase::kVerifying, false};
  }
  return {phase::kVerifying, false};
}

nivra::base::Result<std::string> command_run(const std::shared_ptr<ConnectionState>& state, std::string_view workspace,
                                             const ConnectionRequest& request) {
  nivra::base::Result<std::string> out;
  if (state->selfcheck_no_browser && request.kind == ConnectionKind::chrome_open) {
    if (!nivra::base::workspace_known(workspace)) return connection_fail("SCOPE_MISMATCH");
    auto snapshot = connection_state_snapshot(*state);
    if (!snapshot) return std::unexpected(snapshot.error());
    if (state->shutdown_started.load()) return connection_fail("CONNECTION_CANCELLED");
    if (snapshot->workspace != workspace) return connection_fail("SCOPE_MISMATCH");
    view_json(*state, workspace, out);
    return out;
  }
  const KindInfo info = kind_info(request.kind);
  auto guard = connection_operation_begin(*state, workspace, info.start_phase, info.login_flag);
  if (!guard) return std::unexpected(guard.error());
  if (request.kind == ConnectionKind::member_login) connection_relogin_retry_stop(*state, true);
  if (request.kind == ConnectionKind::kream_login || request.kind == ConnectionKind::naver_open)
    connection_relogin_retry_stop(*state, false);
  const bool armed = request.kind == ConnectionKind::kream_login && request.use_saved;
  std::atomic<bool> submitted{false};
  auto flow = connection_signin_guarded(state, *guard, workspace, request, submitted, true);
  if (!flow) return std::unexpected(flow.error());
  if (!flow->account_verified && connection_relogin_passing_code(flow->error_code) && !submitted.load() && armed)
    (void)connection_relogin_retry_start(state, workspace);
  view_json(*state, workspace, out);
  return out;
}

nivra::base::Result<std::string> diagnostics_read(ConnectionState& state, std::string_view payload) {
  auto request = scope_request_read(payload);
  if (!request) return connection_fail("CONNECTION_INVALID_INPUT");
  if (!nivra::base::workspace_known(request->workspace)) return connection_fail("SCOPE_MISMATCH");
  std::vector<ConnectionEvent> copy;
  {
    auto s = state.status.lock_any();
    if (s.poisoned()) return connection_fail("CONNECTION_INTERNAL");
    if (s->workspace != request->workspace) return connection_fail("SCOPE_MISMATCH");
    auto ring = state.events.lock_any();
    if (ring.poisoned()) return connection_fail("CONNECTION_INTERNAL");
    copy.assign(ring->events.begin(), ring->events.end());
  }
  return connection_events_json(copy);
}

// Whether the saved marketplace account is the one verified in the running browser.
bool saved_account_confirmed(const BrowserHolder& holder, const ConnectionStatus& s, const std::string& member,
                             const std::string& username) {
  if (!s.account_verified || !s.chrome_running || !s.bound_identity || member.empty() ||
      s.bound_identity->member_hash != member || s.bound_identity->account_hash.empty() || !holder.driver ||
      holder.driver->profile_name() != kream_profile_dir_name(member, kream_profile_account_part(username)))
    return false;
  return profile_account_marker_read(holder.driver->profile_dir()) == s.bound_identity->account_hash;
}

nivra::base::Result<std::string> saved_account_command(ConnectionState& state, const SavedAccountRequest& request) {
  auto holder = state.browser.lock_any();
  if (holder.poisoned()) return connection_fail("ACCOUNT_STORAGE");
  auto s = state.status.lock_any();
  if (s.poisoned()) return connection_fail("ACCOUNT_STORAGE");
  if (state.shutdown_started.load() || state.work_lock->locked.load()) return connection_fail("WORK_BUSY");
  std::string member;
  nivra::base::Result<std::string> scope = connection_fail("ACCOUNT_STORAGE");
  if (request.kind == "kream") {
    if (!s->member_verified || request.workspace != s->workspace || !holder->member || !holder->member->member_hash)
      return connection_fail("CONNECTION_MEMBER_REQUIRED");
    member = *holder->member->member_hash;
    scope = saved_account_scope(request.workspace, std::string_view(member));
  } else if (request.kind == "member") {
    scope = saved_account_scope(request.workspace, std::nullopt);
  }
  if (!scope) return connection_fail("ACCOUNT_STORAGE");
  if (!state.sealer) return connection_fail("ACCOUNT_STORAGE");
  auto saved = saved_account_read(*state.sealer, state.connection_dir / std::string(kSavedAccountsFile), *scope);
  if (!saved) return connection_fail(saved.error().code);
  std::optional<std::string> username;
  if (*saved) {
    username = (*saved)->username;
    platform::secure_wipe((*saved)->password);
  }
  std::string out = "{\"supported\":true,\"username\":" +
                    (username ? nivra::base::json_quote(*username) : std::string("null")) +
                    ",\"saved\":" + (username ? "true" : "false");
  if (request.kind == "kream")
    out += std::string(",\"confirmed\":") +
           (username && saved_account_confirmed(*holder, *s, member, *username) ? "true" : "false");
  return out + "}";
}

}  // namespace

nivra::base::Result<ScopeRequest> scope_request_read(std::string_view payload) {
  static constexpr Field kFields[] = {{"workspace", FieldType::text, true}};
  BufferedJson root;
  auto slots = read_payload(payload, root, kFields);
  if (!slots) return std::unexpected(slots.error());
  return ScopeRequest{(*slots)[0]->text};
}

nivra::base::Result<LoginRequest> login_request_read(std::string_view payload) {
  static constexpr Field kFields[] = {{"workspace", FieldType::text, true},
                                      {"username", FieldType::text, true},
                                      {"password", FieldType::text, true},
                                      {"remember", FieldType::bool_or_null, false},
                                      {"useSaved", FieldType::boolean, false}};
  BufferedJson root;
  auto slots = read_payload(payload, root, kFields);
  if (!slots) return std::unexpected(slots.error());
  const auto& s = *slots;
  return LoginRequest{s[0]->text, s[1]->text, s[2]->text, bool_of(s[3]), bool_of(s[4]).value_or(false)};
}

nivra::base::Result<SavedAccountRequest> saved_account_request_read(std::string_view payload) {
  static constexpr Field kFields[] = {{"workspace", FieldType::text, true}, {"kind", FieldType::text, true}};
  BufferedJson root;
  auto slots = read_payload(payload, root, kFields);
  if (!slots) return std::unexpected(slots.error());
  return SavedAccountRequest{(*slots)[0]->text, (*slots)[1]->text};
}

nivra::base::Status login_request_check(const LoginRequest& r, std::string_view code) {
  if (!nivra::base::non_blank(r.username) || r.username.size() > 256 || (r.password.empty() && !r.use_saved) ||
      r.password.size() > 4096 || has_control(r.username) || has_control(r.password))
    return connection_fail(code);
  return {};
}

std::string connection_error_json(std::string_view code) {
  return "{\"code\":" + nivra::base::json_quote(code) + "}";
}

namespace {

using State = std::shared_ptr<ConnectionState>;
using Reply = nivra::base::Result<std::string>;

Reply saved_account_body(const State& state, std::string_view payload) {
  auto request = saved_account_request_read(payload);
  if (!request) return std::unexpected(request.error());
  if (!nivra::base::workspace_known(request->workspace)) return connection_fail("SCOPE_MISMATCH");
  try {
    return saved_account_command(*state, *request);
  } catch (...) {
    return connection_fail("ACCOUNT_STORAGE");
  }
}

Reply login_body(const State& state, std::string_view payload, bool member) {
  auto login = login_request_read(payload);
  if (!login) return std::unexpected(login.error());
  if (auto ok = login_request_check(*login, member ? "MEMBER_INVALID_INPUT" : "CHROME_LOGIN_INPUT_INVALID"); !ok)
    return std::unexpected(ok.error());
  ConnectionRequest request{member ? ConnectionKind::member_login : ConnectionKind::kream_login, login->remember,
                            login->use_saved, login->username, login->password};
  return command_run(state, login->workspace, request);
}

Reply status_body(const State& state, std::string_view payload) {
  auto scope = scope_request_read(payload);
  if (!scope) return std::unexpected(scope.error());
  if (!nivra::base::workspace_known(scope->workspace)) return connection_fail("SCOPE_MISMATCH");
  Reply out;
  view_json(*state, scope->workspace, out);
  return out;
}

Reply disconnect_body(const State& state, std::string_view payload) {
  auto scope = scope_request_read(payload);
  if (!scope) return std::unexpected(scope.error());
  if (!nivra::base::workspace_known(scope->workspace)) return connection_fail("SCOPE_MISMATCH");
  auto cancelled = connection_cancel(*state, std::string_view(scope->workspace));
  if (!cancelled) return std::unexpected(cancelled.error());
  connection_disconnect_spawn(state, cancelled->ticket);
  return connection_status_json(cancelled->status);
}

// The flows that run on the connection worker with a scope request.
template <ConnectionKind Kind>
Reply scoped_flow_body(const State& state, std::string_view payload) {
  auto scope = scope_request_read(payload);
  if (!scope) return std::unexpected(scope.error());
  ConnectionRequest request;
  request.kind = Kind;
  return command_run(state, scope->workspace, request);
}

struct ConnectionBody {
  std::string_view name;
  Reply (*run)(const State& state, std::string_view payload);
};

constexpr ConnectionBody kConnectionBodies[] = {
    {"connection_status", status_body},
    {"connection_diagnostics", [](const State& s, std::string_view p) { return diagnostics_read(*s, p); }},
    {"connection_saved_account", saved_account_body},
    {"connection_login", [](const State& s, std::string_view p) { return login_body(s, p, true); }},
    {"connection_chrome_open", scoped_flow_body<ConnectionKind::chrome_open>},
    {"connection_verify", scoped_flow_body<ConnectionKind::verify>},
    {"connection_disconnect", disconnect_body},
    {"connection_kream_login", [](const State& s, std::string_view p) { return login_body(s, p, false); }},
    {"connection_naver_open", scoped_flow_body<ConnectionKind::naver_open>},
};

Reply connection_adapt(CommandContext& context, const ConnectionBody& body) {
  auto state = context.states.get<ConnectionState>(StateSlot::connection);
  if (!state) return connection_fail("CONNECTION_INTERNAL");
  return body.run(state, context.payload);
}

constexpr auto kConnectionHandlers = room_handlers<kConnectionBodies, connection_adapt>();

}  // namespace

std::span<const CommandHandler> connection_handlers() { return kConnectionHandlers; }

nivra::base::Result<std::string> connection_command(const std::shared_ptr<ConnectionState>& state,
                                                    std::string_view name, std::string_view payload) {
  if (!state) return connection_fail("CONNECTION_INTERNAL");
  const ConnectionBody* body = room_entry(kConnectionBodies, name);
  if (body == nullptr) return connection_fail("CONNECTION_INTERNAL");
  return body->run(state, payload);
}

}  // namespace nivra::app
