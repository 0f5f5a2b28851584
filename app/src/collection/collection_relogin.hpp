#pragma once
// Signing the marketplace account in again by itself when its session lapses during
// collection work, with the account the seller saved. Such a login happens without
// the user watching, so it is guarded: never while a marketplace write of the account
// may be under way, never landing on another account than the one the run proved,
// spaced 300 s apart, at most 14 attempts per rolling day, and stopped for good after
// two relogins that did not hold (until a later step binds its session again).
//
// The tally of attempts lives in the collection state (relogin_tally.hpp) and is read
// and changed only under that state's lock; the retry schedule lives in the
// connection's collection control, where the connection's status shows its time.
//
// The relogin itself (`collection_relogin`) runs on the thread "nivra-relogin" after a
// run ended with the browser closed, and on the retry thread "nivra-relogin-retry".
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "collection/collection_member_recheck.hpp"
#include "collection/collection_state_probes.hpp"
#include "collection/relogin_tally.hpp"
#include "connection/connection.hpp"
#include "nivra-base/clock.hpp"

namespace nivra::app {

struct CollectionState;

// ---- the tally under the collection lock ----

// (the operations on the tally and the pending probe are the collection state probes')
// Records an outcome text ("ok" is a success, any other a failure), then the snapshot.
void collection_relogin_tally_outcome(CollectionState& state, CollectionReloginRecord& record,
                                      std::string_view outcome);
// Copies the attempt and success counts (0 and 0 when poisoned) and `outcome` into the
// run's relogin record.
void collection_relogin_tally_snapshot(CollectionReloginRecord& record, CollectionState& state,
                                       std::string_view outcome);
// A successful relogin at `now` ("ok", a success time); the undo copy is dropped.
void relogin_tally_ok(ReloginTally& tally, std::int64_t now);
// A login that landed on another account: "identity_changed", a strike; a strike
// already counted sets the two-strikes mark.
void relogin_tally_identity_changed(ReloginTally& tally, std::int64_t now);

// ---- the throttle ----

struct ReloginThrottle {
  enum class Kind : std::uint8_t { kGo, kTooSoon, kCircuitOpen, kDailyLimit };
  Kind kind = Kind::kGo;
  std::int64_t wait_seconds = 0;  // kTooSoon: until 300 s after the last attempt
  friend bool operator==(const ReloginThrottle&, const ReloginThrottle&) = default;
};
inline constexpr std::int64_t kReloginSpacingSecs = 300;
inline constexpr std::size_t kReloginDailyAttempts = 14;
// The decision before an attempt at `now`: drops attempt and success times of more
// than a day ago; two strikes (counting a success of at most 1,799 s ago as one more)
// open the circuit and set the two-strikes mark.
ReloginThrottle relogin_throttle_decide(ReloginTally& tally, std::int64_t now);
// The same under the collection lock; a poisoned lock is an open circuit.
ReloginThrottle collection_relogin_throttle(CollectionState& state, std::int64_t now);

// ---- pending marketplace writes ----

// True when a marketplace write of the account may still be under way, or when that
// cannot be told: no data folder, a journal or store that cannot be read, a foreign
// file. Journals that do not exist hold nothing. Nothing is changed.
// The auto-bid store, the ask registration journal and the storage request journal
// are read by features this program does not hold yet: one that exists counts as
// unsettled.
bool collection_writes_pending(const std::optional<std::filesystem::path>& data_dir);

// ---- the relogin ----

// What ties a retry to what it was scheduled for.
struct ReloginToken {
  std::string member;  // member digest
  std::uint64_t epoch = 0;
};

// The relogin plan's answer: a code, or none with the logged-in mark.
struct ReloginPlanAnswer {
  std::optional<std::string> code;
  bool logged_in = false;
  bool submitted = false;  // the login form was submitted
};

// What the relogin works with; collection_relogin_world gives the real one.
struct CollectionReloginWorld {
  std::shared_ptr<ConnectionState> connection;
  const base::WallClock* wall = &base::system_wall_clock();
  const base::MonotonicClock* mono = &base::system_monotonic_clock();
  std::function<void(std::chrono::milliseconds)> sleep;  // one slice; empty: a real sleep
  // The member digest of the member session's profile; none without one.
  std::function<std::optional<std::string>()> session_member;
  // Whether the workspace has a saved account for that member.
  std::function<bool(std::string_view workspace, std::string_view member)> saved_account;
  // collection_writes_pending for the workspace and the relogin account's owner.
  std::function<bool(std::string_view workspace)> writes_pending;
  // One run of the relogin plan (the sign-in with the saved account).
  std::function<ReloginPlanAnswer(std::string_view workspace, const std::optional<ReloginToken>& token)> plan;
  // The account digest now bound to the browser session; none also for a poisoned lock.
  std::function<std::optional<std::string>()> bound_account;
  std::function<void()> close_browser;
};

enum class ReloginOutcome : std::uint8_t { kRelogged = 0, kPassing = 1, kBusy = 2, kStopped = 3 };
struct ReloginResult {
  ReloginOutcome outcome = ReloginOutcome::kStopped;
  std::optional<std::string> code;  // with kPassing
};

// Whether a token is still current: the member session holds its member and the
// schedule is pending with its epoch.
bool collection_relogin_token_current(CollectionReloginWorld& world, const ReloginToken& token);

// One relogin attempt for `workspace`, with its guards and limits.
ReloginResult collection_relogin(CollectionReloginWorld& world, std::string_view workspace,
                                 const std::optional<ReloginToken>& token);

// Under the collection lock: the stored run status of `workspace` in phase "failed"
// takes `code`; otherwise nothing changes.
void collection_run_failure_code_set(CollectionState& state, std::string_view workspace, std::string_view code);

// The real world of `connection`: its sessions, saved accounts, journals and the
// sign-in flow in its relogin mode.
CollectionReloginWorld collection_relogin_world(const std::shared_ptr<ConnectionState>& connection);

// The relogin plan: the sign-in with the saved account as a connection operation,
// never waiting for the session holder (WORK_BUSY while it is held).
ReloginPlanAnswer collection_relogin_plan(CollectionReloginWorld& world, std::string_view workspace,
                                          const std::optional<ReloginToken>& token);

// The relogin plan again every 1.5 s while it answers WORK_BUSY, at most 40 more
// times, and not once the connection shuts down or the token is no longer current.
ReloginPlanAnswer collection_relogin_plan_wait(CollectionReloginWorld& world, std::string_view workspace,
                                               const std::optional<ReloginToken>& token);

// Schedules a retry 60 s ahead and starts its thread: false when nothing was scheduled
// (shutdown, identity loss, no member, no saved account, no relogin account, or the
// thread did not start); true when scheduled or already scheduled for the same
// workspace and member.
bool collection_relogin_retry_start(CollectionReloginWorld& world, std::string_view workspace);
// The retry thread's body for the schedule of `epoch`.
void collection_relogin_task(std::function<std::optional<CollectionReloginWorld>()> world, std::uint64_t epoch);

// The relogin thread "nivra-relogin" for `workspace`: one relogin; a passing failure
// schedules a retry.
void collection_relogin_spawn(const std::shared_ptr<ConnectionState>& connection, std::string_view workspace);

}  // namespace nivra::app
