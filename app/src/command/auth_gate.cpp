#include "command/auth_gate.hpp"

#include <nlohmann/json.hpp>

#include "nivra-base/ids.hpp"
#include "nivra-base/json_capped_sink.hpp"
#include "nivra-base/json_escape.hpp"
#include "nivra-base/json_record.hpp"
#include "nivra-base/json_tree.hpp"
#include "nivra-base/json_writer.hpp"
#include "nivra-base/sha256.hpp"

namespace nivra::app {

using nivra::base::ByteSink;
using nivra::base::Result;

namespace {

constexpr std::size_t kWriteBuffer = 65536;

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

// Counts what passes under a cap and hands every piece the count took on to
// the digest; a refused piece never reaches the digest.
class CappedDigestSink final : public ByteSink {
 public:
  CappedDigestSink(nivra::base::Sha256Builder& hash, std::size_t cap) : hash_(hash), counter_(cap) {}
  bool put(std::string_view bytes) override { return counter_.put(bytes) && hash_.put(bytes); }

 private:
  nivra::base::Sha256Builder& hash_;
  nivra::base::CountingSink counter_;
};

// The body as the gate reads it: a tree sorted by name, where a repeated member
// keeps its last value (each command's own reader decides about repeats).
std::optional<nlohmann::json> parse_body(std::string_view text) {
  auto tree = nivra::base::json_tree_parse(text, nivra::base::DuplicateKeys::kLastWins);
  if (!tree) return std::nullopt;
  return std::move(*tree);
}

// True when the compact text of `value` (keys in byte order) fits `cap` bytes.
bool compact_fits(const nlohmann::json& value, std::size_t cap) {
  nivra::base::CountingSink counter(cap);
  nivra::base::JsonWriter writer(counter);
  return nivra::base::json_tree_write(writer, value);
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
  auto probe = gate.gate_probe->lock_any();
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
CallGrant make_grant(const std::shared_ptr<nivra::base::Guarded<AuthorityTable>>& table, std::string digest) {
  std::weak_ptr<nivra::base::Guarded<AuthorityTable>> weak = table;
  return CallGrant([weak, digest = std::move(digest)] {
    auto owner = weak.lock();
    if (!owner) return;
    auto t = owner->lock_any();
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
  return workspace_text_ok(input.workspace) && nivra::base::uuid_text_canonical(input.command_id, {.allow_nil = !manual}) &&
         token_ok(input.active_token);
}

// The size check shared by both envelopes: compact JSON within the request limit.
Result<nlohmann::json> envelope_sized(std::string_view body_json) {
  auto body = parse_body(body_json);
  if (!body || !compact_fits(*body, kRequestLimitBytes)) return refuse();
  return std::move(*body);
}

using nivra::base::JsonReader;
using nivra::base::MemberPresence;

constexpr nivra::base::RecordMember<StopInput> kStopInputMembers[] = {
    {"workspace", MemberPresence::kRequired,
     [](JsonReader& r, StopInput& s) { return nivra::base::json_read_into(r, s.workspace); }},
    {"commandId", MemberPresence::kRequired,
     [](JsonReader& r, StopInput& s) { return nivra::base::json_read_into(r, s.command_id); }},
    {"activeToken", MemberPresence::kRequired,
     [](JsonReader& r, StopInput& s) { return nivra::base::json_read_into(r, s.active_token); }},
};
constexpr nivra::base::RecordSpec<StopInput> kStopInput{"StopInput", kStopInputMembers, {}};

struct StopEnvelope {
  StopInput payload;
};
constexpr nivra::base::RecordMember<StopEnvelope> kStopEnvelopeMembers[] = {
    {"payload", MemberPresence::kRequired,
     [](JsonReader& r, StopEnvelope& e) { return nivra::base::json_read_record(r, kStopInput, e.payload); }},
};
constexpr nivra::base::RecordSpec<StopEnvelope> kStopEnvelope{"StopEnvelope", kStopEnvelopeMembers, {}};

Result<StopInput> envelope_check(std::string_view body_json, bool manual) {
  if (auto sized = envelope_sized(body_json); !sized) return std::unexpected(sized.error());
  auto envelope = nivra::base::json_read_record_text(body_json, kStopEnvelope);
  if (!envelope || !stop_input_ok(envelope->payload, manual)) return refuse();
  return std::move(envelope->payload);
}

// The running match: the operation of the stop's commandId, accepted only
// when workspace, commandId, activeToken and the starting web view all equal
// the stop's.
Result<std::shared_ptr<RunningOperation>> running_match(StopController& controller, std::string_view label,
                                                        const StopInput& input, bool manual) {
  if (!stop_input_ok(input, manual)) return refuse();
  auto running = controller.running.lock_any();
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
    auto table = gate.table->lock_any();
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

namespace {

// The digest over a body already read as the gate reads it.
Result<std::string> authority_digest_of(std::string_view label, std::string_view command, const nlohmann::json& body) {
  nivra::base::Sha256Builder hash;
  CappedDigestSink capped(hash, kDigestCapBytes);
  BufferedSink out(capped);
  nivra::base::JsonWriter writer(out);
  writer.begin_array().string(label).string(command);
  const bool ok = nivra::base::json_tree_write(writer, body) && writer.end_array().ok() && out.flush();
  if (!ok) return refuse();
  return hash.finish_hex();
}

}  // namespace

Result<std::string> auth_authority_digest(std::string_view label, std::string_view command,
                                          std::string_view body_json) {
  auto body = parse_body(body_json);
  if (!body) return refuse();
  return authority_digest_of(label, command, *body);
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
    const bool fits = compact_fits(payload != nullptr ? *payload : nlohmann::json(), kProbeReportLimitBytes);
    if (!fits) {
      refusal = auth_required();
    } else {
      auto probe = gate->gate_probe->lock_any();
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
  }
  // Every call but the report's is counted, an unknown name too (as unexpected).
  if (!report_route && !probe_count(*gate, call.command, refusal)) return refused(auth_required());
  if (refusal) return refused(std::move(*refusal));
  if (row == nullptr || (row->cls != GateClass::signed_in && row->cls != GateClass::self_check))
    return GateDecision{};

  // The grant.
  // The body was read once above; a body that did not read refuses like the digest would.
  if (!call.body_is_json || !body) return refused(auth_required());
  auto digest = authority_digest_of(call.label, call.command, *body);
  if (!digest) return refused(digest.error());
  if (gate->gate_probe && !binding && !report_route) return refused(auth_required());
  {
    auto table = gate->table->lock_any();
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
    auto record = gate->probe_record->lock_any();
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
    auto record = gate->probe_record->lock_any();
    if (record.poisoned()) return refuse();
    if (record->captured.erase(call.id) > 0)
      gate->matched->fetch_add(1);
    else
      gate->mismatch->fetch_add(1);
  }
  Result<Authority> authority = refuse();
  {
    auto table = gate->table->lock_any();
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
    auto table = gate->table->lock_any();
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
