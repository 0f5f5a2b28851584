#include "connection.hpp"

namespace nivra::app {

namespace {

bool account_key_form(std::string_view key) {
  if (key.size() != 64) return false;
  for (char c : key)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

nivra::base::Status facts_admit(const ConnectionFacts& f) {
  if (!f.member_verified || !f.chrome_running || !f.account_verified || f.shut_down)
    return std::unexpected(auth_required());
  if (f.work_running) return std::unexpected(connection_busy());
  return {};
}

}  // namespace

nivra::base::Result<CheckedBinding> connection_admission_check(const std::shared_ptr<ConnectionState>& state,
                                                               std::optional<std::string_view> workspace) {
  if (!state) return std::unexpected(auth_required());
  auto facts = state->facts.lock_any();
  if (facts.poisoned()) return std::unexpected(auth_required());
  if (!facts->member_verified || !facts->chrome_running || !facts->account_verified || facts->shut_down ||
      (workspace && *workspace != facts->workspace))
    return std::unexpected(auth_required());
  if (facts->work_running) return std::unexpected(connection_busy());
  CheckedBinding binding{facts->workspace, state, std::make_shared<std::atomic<bool>>(false), facts->generation};
  facts->binding_stops.push_back(binding.stop);
  return binding;
}

nivra::base::Status connection_binding_check(const CheckedBinding& binding) {
  return connection_guarded(binding, [] { return nivra::base::Status{}; });
}

nivra::base::Status connection_guarded(const CheckedBinding& binding, const std::function<nivra::base::Status()>& step) {
  if (!binding.state || !binding.stop) return std::unexpected(auth_required());
  auto facts = binding.state->facts.lock_any();
  if (facts.poisoned() || binding.stop->load() || facts->workspace != binding.workspace ||
      facts->generation != binding.generation)
    return std::unexpected(auth_required());
  if (auto ok = facts_admit(*facts); !ok) return ok;
  return step();
}

nivra::base::Result<std::string> connection_binding_check_unverified(const CheckedBinding& binding) {
  if (auto ok = connection_binding_check(binding); !ok) return std::unexpected(ok.error());
  auto facts = binding.state->facts.lock_any();
  if (facts.poisoned() || !account_key_form(facts->account_key)) return std::unexpected(auth_required());
  return facts->account_key;
}

nivra::base::Result<BoundIdentity> connection_binding_check_workspace(const CheckedBinding& binding,
                                                                      std::string_view workspace) {
  if (auto ok = connection_binding_check(binding); !ok) return std::unexpected(ok.error());
  if (workspace != binding.workspace) return std::unexpected(auth_required());
  auto facts = binding.state->facts.lock_any();
  if (facts.poisoned()) return std::unexpected(auth_required());
  return BoundIdentity{binding.workspace, facts->member_key, facts->account_key};
}

}  // namespace nivra::app
