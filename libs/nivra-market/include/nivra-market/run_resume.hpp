#pragma once
// Giving unfinished collection runs back: adopting the newest resumable collection of a
// scope, restarting chosen categories of the current runs, and checking that a stored
// page is a sound point to continue from. Adopting and restarting never continue a run
// in place: they copy its proven material into a fresh run (new id, same task and start
// time, the old activity time) and delete the old run, in one immediate transaction, so
// a refused or declined call leaves the store as it was.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nivra-market/market_errors.hpp"
#include "nivra-market/market_records.hpp"
#include "nivra-market/repository.hpp"
#include "nivra-market/typed_pages.hpp"
#include "nivra-market/validated_traversal.hpp"

namespace nivra::market {

inline constexpr std::string_view kWorkshopExpired = "WORKSHOP_EXPIRED";
inline constexpr std::string_view kRestartResumeMissing = "RESTART_RESUME_MISSING";

inline constexpr std::int64_t kResumeStartMaxAge = 43'200;   // a collection started at most 12 hours ago
inline constexpr std::int64_t kResumeIdleMax = 1'800;        // and active at most 30 minutes ago
inline constexpr std::int64_t kContinueRunMaxAge = 86'400;   // a run continued from a page: 24 hours

struct RunAdoption {
  std::vector<MarketRunRecord> runs;     // one per requested task, in task order
  std::vector<TraversalPage> traversal;  // every carried page, run order then page order
};

// Adopts the newest collection of the scope whose "collecting" runs (one start time)
// are exactly one per task of `tasks`, when it started at most 12 hours before `now`,
// holds at least one resumable page, and its latest receipt or activity time is at most
// 30 minutes before `now`. None when there is no such collection (nothing written). The
// write gate's refusals come first; a run whose pages cannot be rebuilt as traversal
// pages fails the adoption.
MarketResult<std::optional<RunAdoption>> market_run_resume_tx(MarketStore& store, const MarketScope& scope,
                                                              std::int64_t now, const std::vector<std::string>& tasks);

struct RunRestart {
  std::vector<MarketRunRecord> runs;                       // in the order of the given runs
  std::vector<std::pair<std::string, std::uint32_t>> pages;  // carried pages holding rows
};

// Replaces each run of a collection by a fresh run holding every category except
// `restart_categories`. SCOPE_MISMATCH for no runs or a run of another scope;
// CHECKPOINT_CONFLICT for a run that is gone; COLLECTION_INCOMPLETE for one no longer
// "collecting"; RESTART_RESUME_MISSING when a kept page has no sound resume point.
MarketResult<RunRestart> market_run_page_resume_tx(MarketStore& store, const MarketScope& scope,
                                                   const std::vector<MarketRunRecord>& runs,
                                                   const std::vector<std::string>& restart_categories,
                                                   std::int64_t now);

struct ContinuationPoint {
  PageResponse page;
  std::optional<VerifiedTypedPair> pair;
};

// The stored page (category, page) of `run` as a point to continue from, read in one
// transaction: the store bound to `scope` and the run under its key (INVALID_DATA,
// SCOPE_MISMATCH); `now` not before the run's start, the page's time or its receipt's
// saved_at (COLLECTION_CLOCK_INVALID); the run at most 24 hours old (WORKSHOP_EXPIRED);
// the page stored (CHECKPOINT_CONFLICT).
MarketResult<ContinuationPoint> market_traversal_resume_check(MarketStore& store, const MarketScope& scope,
                                                              const MarketRunRecord& run, std::string_view category,
                                                              std::uint32_t page, std::int64_t now);

// Copies the material of a run into a new "collecting" run of `scope` inside the
// caller's transaction, leaving out `skip_categories`; every carried page must load
// back with its typed page and receipt. Returns the new run.
MarketResult<MarketRunRecord> market_run_copy_forward(MarketStore& store, std::string_view scope_key,
                                                      const MarketScope& scope, const ResumeMaterial& material,
                                                      const std::vector<std::string>& skip_categories);

}  // namespace nivra::market
