#pragma once
// The command gate and its authority table. For every call the gate decides,
// before any command code runs, whether the call may reach its command; each
// admitted call of the signed-in and self-check classes, and each admitted
// stop, gets one authority keyed by the digest of the call, which the command
// consumes through its `auth` argument (the stops consume theirs themselves).
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "command/call.hpp"
#include "command/command_reply.hpp"
#include "command/command_table.hpp"
#include "connection/connection_binding.hpp"
#include "command/ledger_stop.hpp"
#include "command/managed_states.hpp"
#include "nivra-base/guarded.hpp"

namespace nivra::app {

inline constexpr std::uint64_t kAuthorityTableCapacity = 128;
inline constexpr std::uint64_t kRequestLimitBytes = 16384;
inline constexpr std::uint64_t kProbeReportLimitBytes = 32768;
inline constexpr std::uint64_t kDigestCapBytes = 128100000;

enum class AuthorityKind : std::uint8_t { unbound, bound, restore_stop, manual_stop };

struct Authority {
  AuthorityKind kind = AuthorityKind::unbound;
  std::optional<CheckedBinding> binding;            // bound
  std::shared_ptr<StopController> controller;       // stop kinds
  std::shared_ptr<RunningOperation> operation;      // stop kinds
};

struct AuthorityEntry {
  Authority authority;
  std::uint64_t grants = 1;  // a stop-kind entry is never counted up
};

// Authority digest (64 lowercase hexadecimal characters) -> entry.
using AuthorityTable = std::unordered_map<std::string, AuthorityEntry>;

// Call identities captured by the gate in the self-check run.
struct ProbeRecord {
  std::set<std::uint64_t> captured;
};

// The gate's own counts, present only in the gate self-check run.
struct GateProbe {
  std::map<std::string, std::uint64_t, std::less<>> rejected;
  std::uint64_t unexpected = 0;
  std::uint64_t admitted = 0;  // saturating
  bool report_route_used = false;
};

struct AuthGateState {
  std::shared_ptr<nivra::base::Guarded<AuthorityTable>> table = std::make_shared<nivra::base::Guarded<AuthorityTable>>();
  std::shared_ptr<nivra::base::Guarded<ProbeRecord>> probe_record = std::make_shared<nivra::base::Guarded<ProbeRecord>>();
  std::shared_ptr<std::atomic<std::uint64_t>> captured = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<std::uint64_t>> matched = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<std::uint64_t>> mismatch = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<nivra::base::Guarded<GateProbe>> gate_probe;  // null outside the gate self-check run
  bool selfcheck_run = false;  // web view and core preflight self-check runs
  std::shared_ptr<ConnectionState> connection;
};

// The value of the `auth` argument: a re-checked binding, or empty (unbound).
using CommandAuth = std::optional<CheckedBinding>;

// The gate's decision: a refusal, or admitted with the grant (if any) that the
// call must carry to its command.
struct GateDecision {
  std::optional<ErrorReply> refusal;
  CallGrant grant;
};

// Decides one call, reading it without changing it. Refusals are
// AUTH_REQUIRED unless a called check names another error; a full table gives
// WORK_BUSY.
GateDecision auth_gate_check_invoke(const ManagedStates& states, const Call& call);

// SHA-256 of the compact JSON [label, command, body] as the base JsonWriter
// writes it, object members in byte order (a repeated member keeps its last
// value), streamed through a 64 KiB buffer into a digest behind a counting sink
// capped at 128,100,000 bytes. AUTH_REQUIRED when the body is not strict JSON
// (the base reader's default policy) or any write fails, the cap included.
nivra::base::Result<std::string> auth_authority_digest(std::string_view label, std::string_view command,
                                                       std::string_view body_json);

// Consumes one grant of `digest` (the caller holds the table lock): a stop
// entry leaves whole, others count down and leave at 0. AUTH_REQUIRED when
// there is none.
nivra::base::Result<Authority> auth_authority_lookup(AuthorityTable& table, const std::string& digest);
// Stop kinds: AUTH_REQUIRED; unbound: unbound; bound: the binding after
// connection_binding_check (its error unchanged).
nivra::base::Result<CommandAuth> command_auth_from_authority(const Authority& authority);
// The `auth` argument: consumes the call's authority and re-checks it.
nivra::base::Result<CommandAuth> auth_arg_from_command(const ManagedStates& states, Call& call);
// Sum of grant counts, a stop entry counting 1.
std::uint64_t authority_table_total(const AuthorityTable& table);

struct StopInput {
  std::string workspace;
  std::string command_id;
  std::string active_token;
};
// The stop envelopes {payload: {workspace, commandId, activeToken}}: at most
// 16,384 bytes of compact JSON, strict records (no unknown, missing or
// repeated member; the positional array form is read too), a workspace of 1-64 bytes
// without control characters, a canonical UUID commandId (the manual stop
// refuses the nil one), a 64-character lowercase hexadecimal activeToken.
// AUTH_REQUIRED otherwise.
nivra::base::Result<StopInput> stop_envelope_check(std::string_view body_json);
nivra::base::Result<StopInput> manual_stop_envelope_check(std::string_view body_json);

// What the two stop commands do before their bodies run: consume the call's
// stop authority and check that it is of the command's own kind and that the
// body passes its envelope check; AUTH_REQUIRED otherwise.
nivra::base::Result<Authority> stop_authority_consume(const ManagedStates& states, Call& call);

}  // namespace nivra::app
