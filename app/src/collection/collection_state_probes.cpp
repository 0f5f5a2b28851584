#include "collection/collection_state_probes.hpp"

#include "connection/connection_member.hpp"

namespace nivra::app {

namespace {

// The collection's wall time for bookkeeping: 0 before the epoch.
std::int64_t bookkeeping_now(const CollectionState& state) {
  const std::int64_t seconds = state.hooks.wall->now().seconds;
  return seconds < 0 ? 0 : seconds;
}

}  // namespace

bool collection_running_get(CollectionState& state) {
  auto shared = state.shared.lock_any();
  return shared.poisoned() || shared->running.has_value();
}

bool collection_state_moved(CollectionState& state, std::uint64_t refresh_generation) {
  auto shared = state.shared.lock_any();
  return shared.poisoned() || shared->refresh.current != refresh_generation;
}

bool collection_relogin_pending(ConnectionState& connection, std::uint64_t relogin_epoch) {
  auto control = connection.collection_control.lock_any();
  return !control.poisoned() && control->relogin_epoch == relogin_epoch && control->relogin_enabled;
}

bool collection_recent_check(CollectionState& state, std::string_view workspace) {
  const base::WallReading reading = state.hooks.wall->now();
  const std::optional<std::int64_t> now = reading.seconds < 0 ? std::nullopt : std::optional(reading.seconds);
  auto shared = state.shared.lock_any();
  if (shared.poisoned() || !shared->refresh_record) return false;
  const CollectionRefreshRecord& r = *shared->refresh_record;
  return collection_recent_check_at(RefreshCheckFacts{r.workspace, r.last_checked_at, r.refresh_error_code.has_value()},
                                    workspace, now);
}

std::optional<std::pair<std::string, std::string>> member_session_profile_pair(ConnectionState& connection) {
  auto sessions = connection.browser.lock_any();
  if (sessions.poisoned() || !sessions->member) return std::nullopt;
  const MemberSession& member = *sessions->member;
  if (!member.member_hash || member.member_hash->empty() || member.member_name_hash.empty()) return std::nullopt;
  return std::pair(*member.member_hash, member.member_name_hash);
}

void collection_state_barrier(CollectionState& state) { (void)state.shared.lock_any(); }

void collection_relogin_tally_apply(CollectionState& state, ReloginTallyOp op, std::int64_t now) {
  auto shared = state.shared.lock_any();
  if (shared.poisoned()) return;
  ReloginTally& tally = shared->relogin_tally;
  switch (op) {
    case ReloginTallyOp::kBegin:
      relogin_tally_begin(tally, now);
      break;
    case ReloginTallyOp::kRollback:
      relogin_tally_rollback(tally);
      break;
    case ReloginTallyOp::kNeedsUser:
      relogin_tally_needs_user(tally, now);
      break;
    case ReloginTallyOp::kFailed:
      relogin_tally_failed(tally, now);
      break;
  }
}

ReloginSnapshot collection_relogin_tally_snapshot(CollectionState& state, std::string_view outcome) {
  auto shared = state.shared.lock_any();
  if (shared.poisoned()) return relogin_tally_snapshot_unavailable(outcome);
  return relogin_tally_snapshot(shared->relogin_tally, outcome);
}

ReloginSnapshot collection_relogin_tally_outcome(CollectionState& state, std::string_view outcome) {
  const std::int64_t now = bookkeeping_now(state);
  {
    auto shared = state.shared.lock_any();
    if (!shared.poisoned()) relogin_tally_outcome(shared->relogin_tally, outcome, now);
  }
  return collection_relogin_tally_snapshot(state, outcome);
}

}  // namespace nivra::app
