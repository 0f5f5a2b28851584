#include "collection/relogin_tally.hpp"

#include "nivra-base/text.hpp"

namespace nivra::app {

namespace {

constexpr std::int64_t kReloginRecentWindowSecs = 86'400;
constexpr std::int64_t kRecentCheckMostSecs = 600;

void add_strike(ReloginTally& tally) {
  base::saturating_increment(tally.strikes);
  if (tally.strikes >= 2) tally.two_strikes = true;
}

void end_with_failure(ReloginTally& tally, std::string_view outcome, std::int64_t now) {
  tally.undo_marker = kReloginUndoNone;
  tally.last_outcome = std::string(outcome);
  tally.last_time = now;
  tally.state = ReloginState::kFailed;
  add_strike(tally);
}

}  // namespace

void relogin_tally_begin(ReloginTally& tally, std::int64_t now) {
  const std::int64_t before_time = tally.last_time;
  const ReloginState before_state = tally.state;
  const std::uint32_t before_strikes = tally.strikes;
  tally.state = ReloginState::kInProgress;
  if (before_state == ReloginState::kSucceeded) {
    std::int64_t gap = 0;
    const bool overflow = __builtin_sub_overflow(now, before_time, &gap);
    tally.strikes = (overflow ? now > before_time : gap > kReloginStrikeQuietSecs)
                        ? 0
                        : base::saturating_add(tally.strikes, std::uint32_t{1});
  }
  tally.undo_last_time = before_time;
  tally.undo_state = before_state;
  tally.undo_strikes = before_strikes;
  tally.undo_new_strikes = tally.strikes;
  tally.undo_marker = 0;
  tally.attempt_times.push_back(now);
  base::saturating_increment(tally.attempt_count);
}

void relogin_tally_rollback(ReloginTally& tally) {
  if (tally.undo_marker == kReloginUndoNone) return;
  tally.undo_marker = kReloginUndoNone;
  if (!tally.attempt_times.empty()) {
    tally.attempt_times.pop_back();
    if (tally.attempt_count > 0) --tally.attempt_count;
  }
  if (tally.state == ReloginState::kInProgress && tally.strikes == tally.undo_new_strikes) {
    tally.last_time = tally.undo_last_time;
    tally.state = tally.undo_state;
    tally.strikes = tally.undo_strikes;
  }
  tally.undo_last_time = 0;
  tally.undo_state = ReloginState::kFailed;
  tally.undo_strikes = tally.undo_new_strikes = 0;
}

void relogin_tally_needs_user(ReloginTally& tally, std::int64_t now) { end_with_failure(tally, "needs_user", now); }

void relogin_tally_failed(ReloginTally& tally, std::int64_t now) { end_with_failure(tally, "failed", now); }

void relogin_tally_outcome(ReloginTally& tally, std::string_view outcome, std::int64_t now) {
  if (outcome != "ok") {
    end_with_failure(tally, outcome, now);
    return;
  }
  tally.undo_marker = kReloginUndoNone;
  tally.last_outcome = std::string(outcome);
  tally.last_time = now;
  tally.state = ReloginState::kSucceeded;
  tally.success_times.push_back(now);
  base::saturating_increment(tally.success_count);
}

void relogin_tally_session_bound(ReloginTally& tally) {
  if (!tally.two_strikes) return;
  tally.two_strikes = false;
  tally.strikes = 0;
  tally.state = ReloginState::kInProgress;
}

ReloginSnapshot relogin_tally_snapshot(const ReloginTally& tally, std::string_view outcome) {
  return ReloginSnapshot{tally.attempt_count, tally.success_count, std::string(outcome)};
}

ReloginSnapshot relogin_tally_snapshot_unavailable(std::string_view outcome) {
  return ReloginSnapshot{0, 0, std::string(outcome)};
}

ReloginRecent relogin_tally_recent(const ReloginTally& tally, std::int64_t now) {
  ReloginRecent recent;
  for (const std::int64_t at : tally.success_times) {
    if (at > now || now - at >= kReloginRecentWindowSecs) continue;
    base::saturating_increment(recent.count);
    if (!recent.latest || at > *recent.latest) recent.latest = at;
  }
  return recent;
}

bool collection_recent_check_at(const RefreshCheckFacts& record, std::string_view workspace,
                                std::optional<std::int64_t> now) {
  if (!now || record.workspace != workspace || !record.checked_at || record.has_error) return false;
  std::int64_t age = 0;
  if (__builtin_sub_overflow(*now, *record.checked_at, &age)) return false;
  return age >= 0 && age <= kRecentCheckMostSecs;
}

}  // namespace nivra::app
