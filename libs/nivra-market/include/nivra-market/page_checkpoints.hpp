#pragma once
// Page checkpoints: the replay of a run's stored pages that derives the paging state of
// every category (`PageCheckpoint`), with its two wrappers, the trade workroom check and
// the observation totals. The store runs the replay on every page save and load, and the
// whole-run steps run the wrappers; all three are pure functions of their arguments.
//
// Paging that does not continue a category's saved state is CHECKPOINT_CONFLICT, data
// that is malformed or repeated INVALID_DATA, a run past the workroom limits
// TRADE_WORKROOM_LIMIT, and a run whose categories are not all closed
// COLLECTION_INCOMPLETE. The first failing page (in replay order) decides the result.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "nivra-market/market_errors.hpp"
#include "nivra-market/market_records.hpp"

namespace nivra::market {

inline constexpr std::uint32_t kCheckpointPageMax = 100;
inline constexpr std::size_t kCheckpointPageEntriesMax = 50;   // rows plus unresolved asks
inline constexpr std::uint64_t kCheckpointRawCountMax = 10'000;  // per page; also the largest total
inline constexpr std::uint64_t kCheckpointSavedRawMax = 1'000'000;
inline constexpr std::size_t kWorkroomPagesMax = 900;
inline constexpr std::uint64_t kWorkroomRowsMax = 45'000;

// Category name -> checkpoint after its last page, ordered by name (bytewise).
using CheckpointMap = std::map<std::string, PageCheckpoint, std::less<>>;

// The replay's state after some pages of a run: each category's checkpoint and what it
// has seen (cursors, rows by kind and external id, unresolved ask ids). Categories do
// not affect one another, so adding a page that comes after every earlier page of its
// category gives the same state, and the same refusal, as replaying the whole list.
class CheckpointReplay {
 public:
  // The run's page contract must be 2 (CHECKPOINT_CONFLICT) and its task known (INVALID_DATA).
  static MarketResult<CheckpointReplay> start(const MarketRunRecord& run);
  // Adds one page; the caller gives a category's pages in page-number order. On a
  // refusal the state is left part-way and must not be used again.
  MarketStatus add(const PageResponse& page);
  const CheckpointMap& checkpoints() const { return checkpoints_; }

 private:
  struct CategorySeen {
    std::set<std::string, std::less<>> cursors;
    std::set<std::pair<std::string, std::string>, std::less<>> rows;  // (kind, externalId)
    std::set<std::string, std::less<>> unresolved;
  };
  MarketRunRecord run_;
  std::vector<std::string> categories_;
  CheckpointMap checkpoints_;
  std::map<std::string, CategorySeen, std::less<>> seen_;
};

// The replay of `pages` in category then page-number order (equal keys in list order).
MarketResult<CheckpointReplay> market_checkpoint_replay_state(const MarketRunRecord& run,
                                                              const std::vector<PageResponse>& pages);

// Replays `pages` (taken in category then page-number order, equal keys in list order)
// for `run`: the run's page contract must be 2 and its task one of "active"/"history";
// each page must continue its category (page 1 without a cursor first, then page n+1
// with the previous next cursor, the same total and basis, never after a closed page),
// stay within the page limits, use each cursor once, and carry valid unresolved asks and
// rows (each row once per category by kind and external id, observed between the run's
// start and the page's time). Returns one checkpoint per category that has pages.
MarketResult<CheckpointMap> market_checkpoint_replay(const MarketRunRecord& run, const std::vector<PageResponse>& pages);

// The replay, then at most 900 pages and 45,000 rows (TRADE_WORKROOM_LIMIT), then every
// category of the run's task present and closed (COLLECTION_INCOMPLETE).
MarketStatus market_trade_workroom_check(const MarketRunRecord& run, const std::vector<PageResponse>& pages);

struct ObservationTotals {
  std::uint64_t saved_rows = 0;
  std::uint64_t saved_raw_count = 0;
  friend bool operator==(const ObservationTotals&, const ObservationTotals&) = default;
};
// The replay, then every category of the task closed with a total and a known basis
// (COLLECTION_INCOMPLETE); the sums of savedRows and savedRawCount over those categories.
MarketResult<ObservationTotals> market_observation_check(const MarketRunRecord& run,
                                                         const std::vector<PageResponse>& pages);

}  // namespace nivra::market
