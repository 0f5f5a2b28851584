#pragma once
// The automatic retry wait plan: after a failed step of a collection run (or a
// failed refresh pass) decides whether the run may try again by itself, and after
// how long. At most five automatic retries per run; network failures wait three
// or five minutes, replay conflicts three, rate limits follow the account's rate
// state with a doubling fallback.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nivra-base/clock.hpp"
#include "nivra-base/error.hpp"
#include "nivra-market/rate_state.hpp"

namespace nivra::app {

// What the engine keeps of the replays of a changing list.
struct CollectionReplayRecord {
  bool present = false;                  // the engine holds an active replay record
  std::uint32_t counter = 0;             // replays of the run
  std::vector<std::uint32_t> per_key;    // replays per list key
};

// The run's fields the plan reads and changes.
struct WaitPlanRun {
  std::uint32_t auto_retry_count = 0;
  std::optional<std::string> account_digest;
  std::string failure_class;  // class of the step's last failure point, e.g. "5xx"
  bool active_only = false;
  CollectionReplayRecord replay;
  std::optional<std::int64_t> retry_delay_override;  // seconds; consumed by a grant
  std::optional<std::int64_t> expiry_wait_mark;      // consumed by a grant and handed back
};

struct WaitGrant {
  std::int64_t wait_seconds = 0;
  std::uint32_t auto_retry_count = 0;  // the run's count after the grant
  bool rate_record = false;            // the next step starts under a rate record
  std::optional<std::int64_t> expiry_wait_mark;
  friend bool operator==(const WaitGrant&, const WaitGrant&) = default;
};

// Reads the account's rate state, after bringing the market store and the
// rate-wait store up to date; any failure means no retry.
using RateSnapshotRead = std::function<base::Result<market::RateSnapshot>(std::string_view account_digest)>;

// The grant for a step that failed with `code`, or none. A grant raises the run's
// count and consumes the override and the expiry-wait mark; none changes nothing.
std::optional<WaitGrant> collection_wait_plan(WaitPlanRun& run, std::string_view code, const RateSnapshotRead& rate,
                                              const base::WallClock& wall);

}  // namespace nivra::app
