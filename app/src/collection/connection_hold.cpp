#include "collection/connection_hold.hpp"

#include <chrono>

namespace nivra::app {

namespace {

constexpr std::string_view kConnectionLost = "수집 작업의 현재 연결을 확인하지 못했습니다.";

base::Status cancelled() { return base::fail(std::string(collection_code::kCancelled), std::string(kConnectionLost)); }

}  // namespace

bool ConnectionStateHold::bound(const ConnectionStatus& status) const {
  return status.workspace == workspace_ && status.member_verified && status.account_verified &&
         status.chrome_running && status.generation == generation_ && !state_->shutdown_started.load();
}

base::Status ConnectionStateHold::holds() {
  auto status = state_->status.lock_any();
  if (status.poisoned() || !bound(*status)) return cancelled();
  return {};
}

base::Status ConnectionStateHold::commit_under(const std::function<base::Status()>& body) {
  auto status = state_->status.lock_any();
  if (status.poisoned() || !bound(*status)) return cancelled();
  return body();
}

base::Status ConnectionStateHold::publish(const ProgressSnapshot& progress) {
  {
    auto status = state_->status.lock_any();
    if (status.poisoned()) return collection_fail(collection_code::kInternal);
    if (!bound(*status)) return collection_fail(collection_code::kCancelled);
  }
  return hooks_.publish ? hooks_.publish(progress) : base::Status{};
}

base::Status ConnectionStateHold::member_recheck() { return hooks_.member_recheck ? hooks_.member_recheck() : base::Status{}; }

bool ConnectionStateHold::yield_requested() {
  if (state_->work_lock && state_->work_lock->waiters.load() != 0) return true;
  return hooks_.yield_requested && hooks_.yield_requested();
}

base::Status ConnectionStateHold::binding_store(const CollectionBinding& binding) {
  auto status = state_->status.lock_any();
  if (status.poisoned()) return collection_fail(collection_code::kInternal);
  if (!bound(*status) || status->phase != phase::kIdentityVerified || !status->bound_identity ||
      binding.generation != status->generation)
    return collection_fail(collection_code::kCancelled);
  ConnectionProof proof;
  proof.workspace = binding.workspace;
  proof.identity = *status->bound_identity;
  proof.run_credential_hash = status->bound_identity->credential_hash;
  proof.digest = binding.receipts_digest;
  for (const auto& run : binding.runs)
    proof.runs.push_back(MarketRunRecord{run.scope, run.run_id, run.task, run.started_at, run.page_contract_version});
  proof.taken_at = std::chrono::steady_clock::now();
  proof.max_age = std::chrono::seconds(binding.lifetime);
  proof.authority_generation = status->authority_generation;
  proof.generation = binding.generation;
  status->initial_sync_proof = proof;
  status->sales_list_proof = std::move(proof);
  return {};
}

}  // namespace nivra::app
