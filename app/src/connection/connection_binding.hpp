#pragma once
// The connection binding guard: the token a command takes once (member signed
// in, browser running, account verified, for this workspace and authority
// generation) and re-checks under the status lock before each step that must
// not run on a changed connection. Refusals are AUTH_REQUIRED (stale, revoked,
// incomplete, or a poisoned lock) and WORK_BUSY while a work lease holds the
// connection. Also: the bound-identity matching with its credential rotation
// log, and the comparisons of sync proofs.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command/command_reply.hpp"
#include "connection/connection.hpp"

namespace nivra::app {

using StopFlag = std::shared_ptr<std::atomic<bool>>;

struct CheckedBinding {
  std::string workspace;
  std::shared_ptr<ConnectionState> state;
  StopFlag stop_flag;
  std::uint64_t authority_generation = 0;
};

// Issues a binding (after a refresh) when a given workspace is the
// connection's, member, browser and account are verified with a check time,
// and shutdown has not begun; WORK_BUSY while a work lease is active.
nivra::base::Result<CheckedBinding> connection_admission_check(const std::shared_ptr<ConnectionState>& state,
                                                               std::optional<std::string_view> workspace);
// The rule: the binding is still current (flag clear, same workspace and
// authority, all three verified, no shutdown), then no work lease.
nivra::base::Status connection_binding_check(const CheckedBinding& binding);
// The rule, then `step` while the status lock is still held, so a commit made by
// the step cannot race a disconnection (the step must not take that lock again).
// The rule's error, or the step's.
nivra::base::Status connection_guarded(const CheckedBinding& binding, const std::function<nivra::base::Status()>& step);
// The rule, then the bound member hash (64 lowercase hex), the key the
// member's own stores are opened with.
nivra::base::Result<std::string> connection_binding_check_unverified(const CheckedBinding& binding);
// The request workspace equals the binding's, the rule, then the bound
// identity's owner and account digests.
nivra::base::Result<LegacyScope> connection_binding_check_workspace(const CheckedBinding& binding,
                                                                    std::string_view workspace);
// The rule with the request's five digests matched against the bound identity.
nivra::base::Status connection_binding_check_account(const CheckedBinding& binding, std::string_view workspace,
                                                      const MarketScope& request);
// The rule, then the bound identity as a MarketScope with the status generation.
nivra::base::Result<MarketScope> connection_binding_market_scope(const CheckedBinding& binding);
// The rule's tests without the lock, as yes or no.
bool connection_binding_valid(const CheckedBinding& binding, const ConnectionStatus& status);
// Never waits: true when the binding is stale (a poisoned lock too); false
// when the status lock is busy.
bool connection_binding_stale(const CheckedBinding& binding);
// Notes a failure met under the binding; the first failure of a generation wins.
void connection_binding_note_failure(const CheckedBinding& binding, std::string_view code);
// Applies the noted failure of this binding unless automatic writes run; true
// when it invalidated the status.
bool connection_report_identity_loss(const CheckedBinding& binding);

// --- identity matching (the caller holds the status lock) ---
bool connection_binding_account_matches(const ConnectionStatus& status, std::string_view member_hash,
                                        std::string_view owner_hash, std::string_view account_hash,
                                        std::string_view driver_hash, std::string_view credential_hash);
bool connection_binding_account_matches(const ConnectionStatus& status, const MarketScope& scope);
// Rotates the bound credential digest from `old_hash` to `new_hash`, moving
// proofs of the same identity and authority along; false (nothing changed)
// when the bound digest is not `old_hash`.
bool connection_credential_rotate(ConnectionStatus& status, std::string_view old_hash, std::string_view new_hash);
bool connection_proof_equal(const ConnectionProof& a, const ConnectionProof& b);
bool connection_proof_runs_valid(const std::vector<MarketRunRecord>& runs);
bool connection_proof_matches_stored(const ConnectionStatus& status, const std::optional<ConnectionProof>& stored,
                                     const ConnectionProof& other);

}  // namespace nivra::app
