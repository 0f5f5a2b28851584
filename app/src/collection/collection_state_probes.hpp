#pragma once
// Small reads of the collection state and the connection that other parts of the
// collection use to decide whether to wait, yield or refuse, and the relogin tally's
// operations under the collection lock. Each takes exactly one lock briefly and never
// fails: a poisoned lock gives the fallback each one names.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "collection/connection_collection.hpp"
#include "collection/relogin_tally.hpp"
#include "connection/connection.hpp"

namespace nivra::app {

// Whether a run is registered; a poisoned lock counts as running.
bool collection_running_get(CollectionState& state);
// True when the refresh worker generation is no longer `refresh_generation` (or the
// lock is poisoned): the refresh worker then gives way.
bool collection_state_moved(CollectionState& state, std::uint64_t refresh_generation);
// Whether the relogin retry scheduled under `relogin_epoch` is still pending; false
// when the epoch moved on or the lock is poisoned.
bool collection_relogin_pending(ConnectionState& connection, std::uint64_t relogin_epoch);
// A successful refresh check of `workspace` without a refresh error, 0 to 600 seconds
// old by the collection's wall clock; false without a valid clock.
bool collection_recent_check(CollectionState& state, std::string_view workspace);
// Under the session lock: the member session's two profile texts (member digest,
// member-name digest); none without a session, without a profile or with a poisoned lock.
std::optional<std::pair<std::string, std::string>> member_session_profile_pair(ConnectionState& connection);
// Takes the collection lock and gives it back at once, so the caller goes on only
// after a holder of the lock has let go.
void collection_state_barrier(CollectionState& state);

// One operation on the relogin tally, given the time in Unix seconds; skipped under a
// poisoned lock.
enum class ReloginTallyOp : std::uint8_t { kBegin, kRollback, kNeedsUser, kFailed };
void collection_relogin_tally_apply(CollectionState& state, ReloginTallyOp op, std::int64_t now);
// Copies the attempt and success counts (both 0 under a poisoned lock) with `outcome`.
ReloginSnapshot collection_relogin_tally_snapshot(CollectionState& state, std::string_view outcome);
// Records an outcome text ("ok" a success, anything else a strike) at the
// collection's wall clock (0 before the epoch), then takes the snapshot.
ReloginSnapshot collection_relogin_tally_outcome(CollectionState& state, std::string_view outcome);

}  // namespace nivra::app
