#include "auth_gate.hpp"

#include <charconv>
#include <nlohmann/json.hpp>

#include "nivra-base/json_escape.hpp"

namespace nivra::app {

using nivra::base::ByteSink;
using nivra::base::Result;

namespace {

constexpr std::size_t kWriteBuffer = 65536;
constexpr int kMaxDepth = 512;

// Collects small pieces and hands them on in blocks of up to 64 KiB.
class BufferedSink final : public ByteSink {
 public:
  explicit BufferedSink(ByteSink& inner) : inner_(inner) { buffer_.reserve(kWriteBuffer); }
  bool put(std::string_view bytes) override {
    if (buffer_.size() + bytes.size() > kWriteBuffer && !flush()) return false;
    if (bytes.size() >= kWriteBuffer) return inner_.put(bytes);
    buffer_.append(bytes);
    return true;
  }
  bool flush() {
    if (buffer_.empty()) return true;
    const bool ok = inner_.put(buffer_);
    buffer_.clear();
    return ok;
  }

 private:
  ByteSink& inner_;
  std::string buffer_;
};

// The one canonical writer of the gate: compact, members in byte order (the
// parsed map's order), integers as written, other numbers as the shortest text
// that reads back with a fraction or an exponent.
bool write_canonical(const nlohmann::json& v, ByteSink& out, int depth) {
  if (depth > kMaxDepth) return false;
  switch (v.type()) {
    case nlohmann::json::value_t::null: return out.put("null");
    case nlohmann::json::value_t::boolean: return out.put(v.get<bool>() ? "true" : "false");
    case nlohmann::json::value_t::number_integer: return out.put(std::to_string(v.get<std::int64_t>()));
    case nlohmann::json::value_t::number_unsigned: return out.put(std::to_string(v.get<std::uint64_t>()));
    case nlohmann::json::value_t::number_float: {
      char text[64];
      const auto r = std::to_chars(text, text + sizeof text, v.get<double>());
      if (r.ec != std::errc()) return false;
      std::string s(text, r.ptr);
      if (s.find_first_of(".e") == std::string::npos) s += ".0";
      return out.put(s);
    }
    case nlohmann::json::value_t::string: return nivra::base::json_write_string(out, v.get_ref<const std::string&>());
    case nlohmann::json::value_t::array: {
      if (!out.put("[")) return false;
      bool first = true;
      for (const auto& e : v) {
        if (!first && !out.put(",")) return false;
        first = false;
        if (!write_canonical(e, out, depth + 1)) return false;
      }
      return out.put("]");
    }
    case nlohmann::json::value_t::object: {
      if (!out.put("{")) return false;
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first && !out.put(",")) return false;
        first = false;
        if (!nivra::base::json_write_string(out, it.key()) || !out.put(":") ||
            !write_canonical(it.value(), out, depth + 1))
          return false;
      }
      return out.put("}");
    }
    case nlohmann::json::value_t::binary:
    case nlohmann::json::value_t::discarded: return false;
  }
  return false;
}

std::optional<nlohmann::json> parse_body(std::string_view text) {
  nlohmann::json v = nlohmann::json::parse(text, nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

std::shared_ptr<AuthGateState> gate_state(const ManagedStates& states) {
  return states.get<AuthGateState>(StateSlot::auth_gate);
}

std::unexpected<ErrorReply> refuse() { return std::unexpected(auth_required()); }

// The workspace a signed-in call names: `workspace`, else /scope/workspace,
// else /request/scope/workspace, each only when it is a text.
std::optional<std::string> call_workspace(const nlohmann::json* payload) {
  if (payload == nullptr || !payload->is_object()) return std::nullopt;
  for (const char* pointer : {"/workspace", "/scope/workspace", "/request/scope/workspace"}) {
    const nlohmann::json::json_pointer p(pointer);
    if (payload->contains(p)) {
      const auto& value = payload->at(p);
      if (value.is_string()) return value.get<std::string>();
    }
  }
  return std::nullopt;
}

bool in_gated_list(std::string_view name) {
  const CommandRow* row = command_find(name);
  if (row == nullptr || row->name == "selfcheck_report") return false;
  return row->cls == GateClass::signed_in || row->cls == GateClass::self_check ||
         row->cls == GateClass::restore_stop || row->cls == GateClass::manual_stop;
}

// Counts one decision of the gate self-check run. Returns false when the
// probe lock is broken (the call is then refused).
bool probe_count(AuthGateState& gate, std::string_view name, const std::optional<ErrorReply>& refusal) {
  if (!gate.gate_probe) return true;
  auto probe = gate.gate_probe->lock();
  if (probe.poisoned()) return false;
  if (refusal) {
    if (refusal->code == "AUTH_REQUIRED" && in_gated_list(name)) {
      auto it = probe->rejected.find(name);
      if (it == probe->rejected.end()) it = probe->rejected.emplace(std::string(name), 0).first;
      ++it->second;
    } else {
      ++probe->unexpected;
    }
  } else if (probe->admitted != UINT64_MAX) {
    ++probe->admitted;
  }
  return true;
}

// The grant hands itself back when its call ends without consuming it.
CallGrant make_grant(const std::shared_ptr<standin::Guarded<AuthorityTable>>& table, std::string digest) {
  std::weak_ptr<standin::Guarded<AuthorityTable>> weak = table;
  return CallGrant([weak, digest = std::move(digest)] {
    auto owner = weak.lock();
    if (!owner) return;
    auto t = owner->lock();
    if (t.poisoned()) return;
    auto it = t->find(digest);
    if (it == t->end()) return;
    const bool stop = it->second.authority.kind == AuthorityKind::restore_stop ||
                      it->second.authority.kind == AuthorityKind::manual_stop;
    if (stop || --it->second.grants == 0) t->erase(it);
  });
}

bool workspace_text_ok(std::string_view w) {
  if (w.empty() || w.size() > 64 || !nivra::base::utf8_valid(w)) return false;
  for (std::size_t i = 0; i < w.size(); ++i) {
    const auto c = static_cast<unsigned char>(w[i]);
    if (c < 0x20 || c == 0x7f) return false;
    if (c == 0xc2 && i + 1 < w.size() && static_cast<unsigned char>(w[i + 1]) <= 0x9f) return false;
  }
  return true;
}

bool token_ok(std::string_view t) {
  if (t.size() != 64) return false;
  for (char c : t)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool stop_input_ok(const StopInput& input, bool manual) {
  return workspace_text_ok(input.workspace) && standin::uuid_canonical(input.command_id, !manual) &&
         token_ok(input.active_token);
}

// The size check shared by both envelopes: compact JSON within the request limit.
Result<nlohmann::json> envelope_sized(std::string_view body_json) {
  auto body = parse_body(body_json);
  if (!body) return refuse();
  standin::CappedSink counter(nullptr, kRequestLimitBytes);
  if (!write_canonical(*body, counter, 0)) return refuse();
  return std::move(*body);
}

Result<StopInput> envelope_check(std::string_view body_json, bool manual) {
  auto body = envelope_sized(body_json);
  if (!body) return std::unexpected(body.error());
  if (!body->is_object() || body->size() != 1 || !body->contains("payload")) return refuse();
  const nlohmann::json& p = (*body)["payload"];
  if (!p.is_object() || p.size() != 3) return refuse();
  StopInput input;
  for (auto [key, field] : {std::pair{"workspace", &input.workspace}, std::pair{"commandId", &input.command_id},
                            std::pair{"activeToken", &input.active_token}}) {
    const auto it = p.find(key);
    if (it == p.end() || !it->is_string()) return refuse();
    *field = it->get<std::string>();
  }
  if (!stop_input_ok(input, manual)) return refuse();
  return input;
}

// The running match: the operation of the stop's commandId, accepted only
// when workspace, commandId, activeToken and the starting web view all equal
// the stop's.
Result<std::shared_ptr<RunningOperation>> running_match(StopController& controller, std::string_view label,
                                                        const StopInput& input, bool manual) {
  if (!stop_input_ok(input, manual)) return refuse();
  auto running = controller.running.lock();
  if (running.poisoned()) return refuse();
  const auto it = running->find(input.command_id);
  if (it == running->end()) return refuse();
  const RunningOperation& op = *it->second;
  if (op.workspace != input.workspace || op.command_id != input.command_id || op.active_token != input.active_token ||
      op.label != label)
    return refuse();
  return it->second;
}

GateDecision refused(ErrorReply e) { return GateDecision{std::move(e), CallGrant()}; }

GateDecision stop_admission(AuthGateState& gate, const ManagedStates& states, const Call& call, const CommandRow& row) {
  const bool manual = row.cls == GateClass::manual_stop;
  auto decide = [&]() -> Result<std::pair<std::string, Authority>> {
    if (!call.body_is_json) return refuse();
    auto input = manual ? manual_stop_envelope_check(call.body) : stop_envelope_check(call.body);
    if (!input) return std::unexpected(input.error());
    std::shared_ptr<StopController> controller;
    if (manual)
      controller = states.get<ManualLedgerControllerState>(StateSlot::manual_controller);
    else
      controller = states.get<RestoreControllerState>(StateSlot::restore_controller);
    if (!controller) return refuse();
    if (!(manual ? call.command == "ledger_manual_stop" : call.command == "ledger_restore_stop")) return refuse();
    input = manual ? manual_stop_envelope_check(call.body) : stop_envelope_check(call.body);
    if (!input) return std::unexpected(input.error());
    auto digest = auth_authority_digest(call.label, call.command, call.body);
    if (!digest) return std::unexpected(digest.error());
    auto operation = running_match(*controller, call.label, *input, manual);
    if (!operation) return refuse();
    Authority authority{manual ? AuthorityKind::manual_stop : AuthorityKind::restore_stop, std::nullopt,
                        std::move(controller), std::move(*operation)};
    return std::pair{std::move(*digest), std::move(authority)};
  };
  auto decided = decide();
  GateDecision decision;
  if (!decided) {
    decision.refusal = decided.error();
  } else {
    auto table = gate.table->lock();
    if (table.poisoned()) {
      decision.refusal = auth_required();
    } else if (authority_table_total(*table) > kAuthorityTableCapacity - 1 || table->contains(decided->first)) {
      decision.refusal = work_busy();
    } else {
      table->emplace(decided->first, AuthorityEntry{std::move(decided->second), 1});
      decision.grant = make_grant(gate.table, decided->first);
    }
  }
  if (!probe_count(gate, call.command, decision.refusal)) return refused(auth_required());
  return decision;
}

// Self-check run: six signed-in commands reach outside the isolated folder
// and are refused there.
bool refused_in_selfcheck(std::string_view name) {
  return name == "hometax_save" || name == "legacy_choose" || name == "hometax_reveal" ||
         name == "collection_start" || name == "support_open_link" || name == "collection_resume";
}

}  // namespace

std::uint64_t authority_table_total(const AuthorityTable& table) {
  std::uint64_t total = 0;
  for (const auto& [digest, entry] : table) {
    const bool stop =
        entry.authority.kind == AuthorityKind::restore_stop || entry.authority.kind == AuthorityKind::manual_stop;
    total += stop ? 1 : entry.grants;
  }
  return total;
}

Result<std::string> auth_authority_digest(std::string_view label, std::string_view command,
                                          std::string_view body_json) {
  auto body = parse_body(body_json);
  if (!body) return refuse();
  standin::Sha256Builder hash;
  standin::CappedSink capped(&hash, kDigestCapBytes);
  BufferedSink out(capped);
  const bool ok = out.put("[") && nivra::base::json_write_string(out, label) && out.put(",") &&
                  nivra::base::json_write_string(out, command) && out.put(",") && write_canonical(*body, out, 0) &&
                  out.put("]") && out.flush();
  if (!ok) return refuse();
  return hash.finish_hex();
}

Result<Authority> auth_authority_lookup(AuthorityTable& table, const std::string& digest) {
  const auto it = table.find(digest);
  if (it == table.end()) return refuse();
  const AuthorityKind kind = it->second.authority.kind;
  if (kind == AuthorityKind::restore_stop || kind == AuthorityKind::manual_stop) {
    Authority authority = std::move(it->second.authority);
    table.erase(it);
    return authority;
  }
  Authority authority = it->second.authority;
  if (--it->second.grants == 0) table.erase(it);
  return authority;
}

Result<CommandAuth> command_auth_from_authority(const Authority& authority) {
  switch (authority.kind) {
    case AuthorityKind::unbound: return CommandAuth{};
    case AuthorityKind::bound: {
      if (!authority.binding) return refuse();
      if (auto ok = connection_binding_check(*authority.binding); !ok) return std::unexpected(ok.error());
      return CommandAuth{*authority.binding};
    }
    case AuthorityKind::restore_stop:
    case AuthorityKind::manual_stop: return refuse();
  }
  return refuse();
}

GateDecision auth_gate_check_invoke(const ManagedStates& states, const Call& call) {
  const auto gate = gate_state(states);
  if (!gate) return refused(auth_required());
  const CommandRow* row = command_find(call.command);
  if (row != nullptr && (row->cls == GateClass::restore_stop || row->cls == GateClass::manual_stop))
    return stop_admission(*gate, states, call, *row);

  std::optional<nlohmann::json> body;
  const nlohmann::json* payload = nullptr;
  if (call.body_is_json) {
    body = parse_body(call.body);
    if (body && body->is_object()) {
      const auto it = body->find("payload");
      if (it != body->end()) payload = &*it;
    }
  }

  std::optional<ErrorReply> refusal;
  std::optional<CheckedBinding> binding;
  bool report_route = false;
  if (gate->gate_probe && call.command == "selfcheck_report") {
    report_route = true;
    standin::CappedSink counter(nullptr, kProbeReportLimitBytes);
    const bool fits = payload != nullptr ? write_canonical(*payload, counter, 0) : counter.put("null");
    if (!fits) {
      refusal = auth_required();
    } else {
      auto probe = gate->gate_probe->lock();
      if (probe.poisoned() || probe->report_route_used)
        refusal = auth_required();
      else
        probe->report_route_used = true;
    }
  } else if (row == nullptr) {
    refusal = auth_required();
  } else {
    switch (row->cls) {
      case GateClass::open:
        if (gate->selfcheck_run && row->name != "connection_status" && row->name != "connection_disconnect")
          refusal = auth_required();
        break;
      case GateClass::cancel_record: break;
      case GateClass::signed_in:
        if (gate->selfcheck_run) {
          if (refused_in_selfcheck(row->name)) refusal = auth_required();
        } else {
          const std::optional<std::string> workspace = call_workspace(payload);
          auto checked = connection_admission_check(
              gate->connection, workspace ? std::optional<std::string_view>(*workspace) : std::nullopt);
          if (checked)
            binding = std::move(*checked);
          else
            refusal = checked.error();
        }
        break;
      case GateClass::self_check:
        if (!gate->selfcheck_run) refusal = auth_required();
        break;
      case GateClass::restore_stop:
      case GateClass::manual_stop: refusal = auth_required(); break;
    }
    if (!probe_count(*gate, call.command, refusal)) return refused(auth_required());
  }
  if (refusal) return refused(std::move(*refusal));
  if (row == nullptr || (row->cls != GateClass::signed_in && row->cls != GateClass::self_check))
    return GateDecision{};

  // The grant.
  if (!call.body_is_json) return refused(auth_required());
  auto digest = auth_authority_digest(call.label, call.command, call.body);
  if (!digest) return refused(digest.error());
  if (gate->gate_probe && !binding && !report_route) return refused(auth_required());
  {
    auto table = gate->table->lock();
    if (table.poisoned()) return refused(auth_required());
    if (authority_table_total(*table) >= kAuthorityTableCapacity) return refused(work_busy());
    const auto it = table->find(*digest);
    if (it == table->end()) {
      Authority authority;
      authority.kind = binding ? AuthorityKind::bound : AuthorityKind::unbound;
      authority.binding = std::move(binding);
      table->emplace(*digest, AuthorityEntry{std::move(authority), 1});
    } else {
      const AuthorityKind kind = it->second.authority.kind;
      if (kind == AuthorityKind::restore_stop || kind == AuthorityKind::manual_stop) return refused(auth_required());
      ++it->second.grants;
    }
  }
  GateDecision decision;
  decision.grant = make_grant(gate->table, *digest);
  if (gate->selfcheck_run) {
    auto record = gate->probe_record->lock();
    if (record.poisoned()) {
      decision.grant.mark_consumed();  // the grant already made stays in the table
      return refused(auth_required());
    }
    record->captured.insert(call.id);
    gate->captured->fetch_add(1);
  }
  return decision;
}

Result<CommandAuth> auth_arg_from_command(const ManagedStates& states, Call& call) {
  const auto gate = gate_state(states);
  if (!gate || !call.body_is_json) return refuse();
  auto digest = auth_authority_digest(call.label, call.command, call.body);
  if (!digest) return std::unexpected(digest.error());
  if (gate->selfcheck_run) {
    auto record = gate->probe_record->lock();
    if (record.poisoned()) return refuse();
    if (record->captured.erase(call.id) > 0)
      gate->matched->fetch_add(1);
    else
      gate->mismatch->fetch_add(1);
  }
  Result<Authority> authority = refuse();
  {
    auto table = gate->table->lock();
    if (table.poisoned()) return refuse();
    authority = auth_authority_lookup(*table, *digest);
  }
  if (!authority) return std::unexpected(authority.error());
  call.grant.mark_consumed();
  return command_auth_from_authority(*authority);
}

Result<StopInput> stop_envelope_check(std::string_view body_json) { return envelope_check(body_json, false); }
Result<StopInput> manual_stop_envelope_check(std::string_view body_json) { return envelope_check(body_json, true); }

Result<Authority> stop_authority_consume(const ManagedStates& states, Call& call) {
  const auto gate = gate_state(states);
  if (!gate || !call.body_is_json) return refuse();
  if (auto sized = envelope_sized(call.body); !sized) return std::unexpected(sized.error());
  auto digest = auth_authority_digest(call.label, call.command, call.body);
  if (!digest) return std::unexpected(digest.error());
  Result<Authority> authority = refuse();
  {
    auto table = gate->table->lock();
    if (table.poisoned()) return refuse();
    authority = auth_authority_lookup(*table, *digest);
  }
  if (!authority) return authority;
  call.grant.mark_consumed();
  const bool manual = call.command == "ledger_manual_stop";
  const bool restore = call.command == "ledger_restore_stop";
  const AuthorityKind wanted = manual ? AuthorityKind::manual_stop : AuthorityKind::restore_stop;
  if ((!manual && !restore) || authority->kind != wanted) return refuse();
  if (auto ok = manual ? manual_stop_envelope_check(call.body) : stop_envelope_check(call.body); !ok)
    return std::unexpected(ok.error());
  return authority;
}

}  // namespace nivra::app
