#include "connection/connection_binding.hpp"

namespace nivra::app {

namespace {

constexpr std::size_t kRotationsKept = 512;

bool hex64(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Tests 2 to 6 of the rule.
bool binding_test(const CheckedBinding& b, const ConnectionStatus& s, const ConnectionState& state) {
  return b.stop_flag && !b.stop_flag->load() && s.workspace == b.workspace &&
         s.authority_generation == b.authority_generation && s.member_verified && s.chrome_running &&
         s.account_verified && !state.shutdown_started.load();
}

bool issue_test(const ConnectionStatus& s, const ConnectionState& state, std::optional<std::string_view> workspace) {
  return (!workspace || *workspace == s.workspace) && s.member_verified && s.chrome_running && s.account_verified &&
         s.checked_at.has_value() && !state.shutdown_started.load();
}

// Runs the rule and then `more` under the status lock.
template <class F>
auto checked(const CheckedBinding& b, F&& more) -> decltype(more(std::declval<ConnectionStatus&>())) {
  if (!b.state) return std::unexpected(auth_required());
  auto s = b.state->status.lock_any();
  if (s.poisoned()) return std::unexpected(auth_required());
  if (!binding_test(b, *s, *b.state)) return std::unexpected(auth_required());
  return more(*s);
}

nivra::base::Status lease_free(const ConnectionState& state) {
  if (state.active_lease_id.load() != 0) return std::unexpected(connection_busy());
  return {};
}

bool scope_same(const MarketScope& a, const MarketScope& b) { return a == b; }

}  // namespace

nivra::base::Result<CheckedBinding> connection_admission_check(const std::shared_ptr<ConnectionState>& state,
                                                               std::optional<std::string_view> workspace) {
  if (!state) return std::unexpected(auth_required());
  if (state->active_lease_id.load() != 0) {
    auto s = state->status.lock_any();
    if (s.poisoned() || !issue_test(*s, *state, workspace)) return std::unexpected(auth_required());
    if (state->active_lease_id.load() != 0) return std::unexpected(connection_busy());
  }
  connection_state_refresh(*state);
  auto s = state->status.lock_any();
  if (s.poisoned() || !issue_test(*s, *state, workspace)) return std::unexpected(auth_required());
  if (state->active_lease_id.load() != 0) return std::unexpected(connection_busy());
  auto flag = std::make_shared<std::atomic<bool>>(false);
  {
    auto flags = state->binding_stop_flags.lock_any();
    if (flags.poisoned()) return std::unexpected(auth_required());
    std::erase_if(*flags, [](const std::weak_ptr<std::atomic<bool>>& w) { return w.expired(); });
    flags->push_back(flag);
  }
  return CheckedBinding{s->workspace, state, std::move(flag), s->authority_generation};
}

nivra::base::Status connection_binding_check(const CheckedBinding& binding) {
  return checked(binding, [&](ConnectionStatus&) { return lease_free(*binding.state); });
}

nivra::base::Status connection_guarded(const CheckedBinding& binding, const std::function<nivra::base::Status()>& step) {
  return checked(binding, [&](ConnectionStatus&) -> nivra::base::Status {
    if (auto ok = lease_free(*binding.state); !ok) return ok;
    return step();
  });
}

nivra::base::Result<std::string> connection_binding_check_unverified(const CheckedBinding& binding) {
  return checked(binding, [&](ConnectionStatus& s) -> nivra::base::Result<std::string> {
    if (auto ok = lease_free(*binding.state); !ok) return std::unexpected(ok.error());
    if (!s.bound_identity || !hex64(s.bound_identity->member_hash)) return std::unexpected(auth_required());
    return s.bound_identity->member_hash;
  });
}

nivra::base::Result<LegacyScope> connection_binding_check_workspace(const CheckedBinding& binding,
                                                                    std::string_view workspace) {
  if (workspace != binding.workspace) return std::unexpected(auth_required());
  return checked(binding, [&](ConnectionStatus& s) -> nivra::base::Result<LegacyScope> {
    if (auto ok = lease_free(*binding.state); !ok) return std::unexpected(ok.error());
    if (!s.bound_identity) return std::unexpected(auth_required());
    return LegacyScope{std::string(workspace), s.bound_identity->owner_hash, s.bound_identity->account_hash};
  });
}

nivra::base::Status connection_binding_check_account(const CheckedBinding& binding, std::string_view workspace,
                                                      const MarketScope& request) {
  if (workspace != binding.workspace) return std::unexpected(auth_required());
  return checked(binding, [&](ConnectionStatus& s) -> nivra::base::Status {
    if (!connection_binding_account_matches(s, request)) return std::unexpected(auth_required());
    return lease_free(*binding.state);
  });
}

nivra::base::Result<MarketScope> connection_binding_market_scope(const CheckedBinding& binding) {
  return checked(binding, [&](ConnectionStatus& s) -> nivra::base::Result<MarketScope> {
    if (!s.bound_identity) return std::unexpected(auth_required());
    if (auto ok = lease_free(*binding.state); !ok) return std::unexpected(ok.error());
    const BoundIdentity& id = *s.bound_identity;
    return MarketScope{binding.workspace, id.owner_hash,      id.member_hash, id.account_hash,
                       id.driver_hash,    id.credential_hash, s.generation};
  });
}

bool connection_binding_valid(const CheckedBinding& binding, const ConnectionStatus& status) {
  return binding.state && binding_test(binding, status, *binding.state);
}

bool connection_binding_stale(const CheckedBinding& binding) {
  if (!binding.state || !binding.stop_flag || binding.stop_flag->load() || binding.state->shutdown_started.load())
    return true;
  auto s = binding.state->status.try_lock();
  if (!s) return false;
  if (s->poisoned()) return true;
  return (*s)->workspace != binding.workspace || (*s)->authority_generation != binding.authority_generation;
}

void connection_binding_note_failure(const CheckedBinding& binding, std::string_view code) {
  if (!binding.state) return;
  ConnectionState& state = *binding.state;
  {
    auto s = state.status.lock_any();
    if (s.poisoned()) return;
    if (s->workspace != binding.workspace || s->authority_generation != binding.authority_generation) return;
    if (connection_error_is_identity_loss(code)) state.relogin_required.store(true);
  }
  auto pending = state.pending_failure.lock_any();
  if (pending.poisoned()) return;
  if (*pending && (*pending)->workspace == binding.workspace &&
      (*pending)->authority_generation == binding.authority_generation)
    return;
  *pending = PendingFailure{binding.workspace, std::string(code), binding.authority_generation};
}

bool connection_report_identity_loss(const CheckedBinding& binding) {
  if (!binding.state || binding.state->auto_writes_in_flight.load() != 0) return false;
  std::optional<PendingFailure> report;
  {
    auto pending = binding.state->pending_failure.lock_any();
    if (pending.poisoned()) return false;
    if (*pending && (*pending)->workspace == binding.workspace &&
        (*pending)->authority_generation == binding.authority_generation)
      report = std::exchange(*pending, std::nullopt);
  }
  if (!report) return false;
  connection_state_invalidate(*binding.state, binding.workspace, binding.authority_generation, report->code);
  return true;
}

// --- identity matching ---

bool connection_binding_account_matches(const ConnectionStatus& status, std::string_view member_hash,
                                        std::string_view owner_hash, std::string_view account_hash,
                                        std::string_view driver_hash, std::string_view credential_hash) {
  if (!status.bound_identity) return false;
  const BoundIdentity& id = *status.bound_identity;
  if (member_hash != id.member_hash || owner_hash != id.owner_hash || account_hash != id.account_hash ||
      driver_hash != id.driver_hash)
    return false;
  std::string key(credential_hash);
  for (std::size_t round = 0; round <= status.credential_rotations.size(); ++round) {
    if (key == id.credential_hash) return true;
    const CredentialRotation* next = nullptr;
    for (const CredentialRotation& r : status.credential_rotations)
      if (r.authority_generation == status.authority_generation && r.old_hash == key) {
        next = &r;
        break;
      }
    if (next == nullptr) return false;
    key = next->new_hash;
  }
  return false;
}

bool connection_binding_account_matches(const ConnectionStatus& status, const MarketScope& scope) {
  return connection_binding_account_matches(status, scope.member_hash, scope.owner_hash, scope.account_hash,
                                            scope.driver_hash, scope.credential_hash);
}

bool connection_credential_rotate(ConnectionStatus& status, std::string_view old_hash, std::string_view new_hash) {
  if (!status.bound_identity || status.bound_identity->credential_hash != old_hash) return false;
  const BoundIdentity before = *status.bound_identity;
  status.bound_identity->credential_hash = std::string(new_hash);
  for (auto* proof : {&status.initial_sync_proof, &status.sales_list_proof})
    if (*proof && (*proof)->identity == before && (*proof)->authority_generation == status.authority_generation)
      (*proof)->identity = *status.bound_identity;
  if (status.credential_rotations.size() >= kRotationsKept)
    status.credential_rotations.erase(status.credential_rotations.begin());
  status.credential_rotations.push_back(
      CredentialRotation{std::string(old_hash), std::string(new_hash), status.authority_generation});
  return true;
}

namespace {
bool runs_equal(const std::vector<MarketRunRecord>& a, const std::vector<MarketRunRecord>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].started_at != b[i].started_at || a[i].page_contract_version != b[i].page_contract_version ||
        !scope_same(a[i].scope, b[i].scope) || a[i].run_id != b[i].run_id || a[i].task != b[i].task)
      return false;
  return true;
}
}  // namespace

bool connection_proof_equal(const ConnectionProof& a, const ConnectionProof& b) {
  return a.workspace == b.workspace && a.identity == b.identity && a.authority_generation == b.authority_generation &&
         a.generation == b.generation && a.digest == b.digest && a.taken_at == b.taken_at && runs_equal(a.runs, b.runs);
}

bool connection_proof_runs_valid(const std::vector<MarketRunRecord>& runs) {
  if (runs.size() == 1) return runs[0].task == "active";
  if (runs.size() != 2) return false;
  const auto& a = runs[0];
  const auto& b = runs[1];
  return a.task != b.task && a.run_id != b.run_id &&
         ((a.task == "history" && b.task == "active") || (a.task == "active" && b.task == "history"));
}

bool connection_proof_matches_stored(const ConnectionStatus& status, const std::optional<ConnectionProof>& stored,
                                     const ConnectionProof& other) {
  if (!stored || !status.bound_identity || !(*status.bound_identity == stored->identity)) return false;
  if (stored->workspace != other.workspace || !(stored->identity == other.identity) ||
      stored->run_credential_hash != other.run_credential_hash ||
      stored->authority_generation != other.authority_generation || stored->generation != other.generation ||
      stored->digest != other.digest || stored->taken_at != other.taken_at || !runs_equal(stored->runs, other.runs))
    return false;
  const BoundIdentity& id = other.identity;
  return connection_binding_account_matches(status, id.member_hash, id.owner_hash, id.account_hash, id.driver_hash,
                                            id.credential_hash);
}

}  // namespace nivra::app
