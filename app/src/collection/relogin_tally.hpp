#pragma once
// The relogin tally: every automatic relogin attempt of a collection and its outcome,
// so repeated failures and relogins that follow a success too closely can be recognised
// (strikes, and the two-strikes mark that stops further attempts), the status can show
// how often and when the account was signed in again, and an attempt that was begun but
// never really made can be undone.
//
// The tally lives inside the collection state and every operation here runs under that
// state's lock; the operations themselves are plain functions of the tally and the
// current time (Unix seconds; a clock before the epoch reads as 0 here).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nivra::app {

enum class ReloginState : std::uint8_t { kFailed = 0, kSucceeded = 1, kInProgress = 2 };

struct ReloginTally {
  std::vector<std::int64_t> attempt_times;  // one per begun attempt
  std::uint32_t attempt_count = 0;          // saturating
  std::vector<std::int64_t> success_times;  // one per successful attempt
  std::uint32_t success_count = 0;          // saturating
  std::int64_t last_time = 0;               // of the last change
  ReloginState state = ReloginState::kFailed;
  std::string last_outcome;
  std::uint32_t strikes = 0;  // saturating
  bool two_strikes = false;
  // The undo copy of the last begun attempt; `undo_marker` is 255 when nothing is saved.
  std::int64_t undo_last_time = 0;
  ReloginState undo_state = ReloginState::kFailed;
  std::uint32_t undo_strikes = 0;
  std::uint32_t undo_new_strikes = 0;
  std::uint8_t undo_marker = 255;
  friend bool operator==(const ReloginTally&, const ReloginTally&) = default;
};

inline constexpr std::uint8_t kReloginUndoNone = 255;
// An attempt begun more than this long after a success starts the strikes afresh.
inline constexpr std::int64_t kReloginStrikeQuietSecs = 1'799;

// An attempt starts.
void relogin_tally_begin(ReloginTally& tally, std::int64_t now);
// The last begun attempt is undone (a second call, or one after an outcome, does nothing
// but clear the undo copy).
void relogin_tally_rollback(ReloginTally& tally);
// The attempt ended needing the user ("needs_user"), or failed ("failed"): a strike.
void relogin_tally_needs_user(ReloginTally& tally, std::int64_t now);
void relogin_tally_failed(ReloginTally& tally, std::int64_t now);
// Records an outcome text: exactly "ok" is a success, any other text a failure (a strike).
void relogin_tally_outcome(ReloginTally& tally, std::string_view outcome, std::int64_t now);
// A successful session bind of a step: when the two-strikes mark is set, it is cleared,
// the strikes start again from 0 and the state becomes "attempt in progress".
void relogin_tally_session_bound(ReloginTally& tally);

// What a run's relogin record keeps of the tally (the diagnostic file reads it).
struct ReloginSnapshot {
  std::uint32_t attempts = 0;
  std::uint32_t successes = 0;
  std::string outcome;
  friend bool operator==(const ReloginSnapshot&, const ReloginSnapshot&) = default;
};
ReloginSnapshot relogin_tally_snapshot(const ReloginTally& tally, std::string_view outcome);
// The snapshot a poisoned collection-state lock leaves: no counts, the outcome alone.
ReloginSnapshot relogin_tally_snapshot_unavailable(std::string_view outcome);

// The status members: successful relogins of the last 86,400 seconds and the latest one.
struct ReloginRecent {
  std::uint32_t count = 0;
  std::optional<std::int64_t> latest;
  friend bool operator==(const ReloginRecent&, const ReloginRecent&) = default;
};
ReloginRecent relogin_tally_recent(const ReloginTally& tally, std::int64_t now);

// The recent-check probe's rule: a successful refresh check of `workspace` without a
// refresh error that lies 0 to 600 seconds before `now`; false without a valid clock.
struct RefreshCheckFacts {
  std::string workspace;
  std::optional<std::int64_t> checked_at;  // the last successful check
  bool has_error = false;
};
bool collection_recent_check_at(const RefreshCheckFacts& record, std::string_view workspace,
                                std::optional<std::int64_t> now);

}  // namespace nivra::app
