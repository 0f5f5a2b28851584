#pragma once
// Collection runs in the market store: one `market_runs` row per run (scope key and run
// id as its key), created in phase "collecting" with page contract 2, then moved forward
// one step at a time ("validated", "applied", "published") by single UPDATEs that name
// the old phase, or deleted (discarded, pruned, replaced on adoption). This module
// creates runs, gates writes on the account's rate decision, records run activity,
// checks a run record against its stored row, and discards and prunes runs.
//
// Every operation takes the store handle; SQLite failures are STORAGE_ERROR, and an
// operation that opens a transaction rolls it back on any failure, so a refused call
// leaves the store as it was. Times are Unix seconds.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nivra-market/market_errors.hpp"
#include "nivra-market/market_records.hpp"
#include "nivra-market/rate_recheck.hpp"
#include "nivra-market/repository.hpp"

namespace nivra::market {

inline constexpr std::string_view kCheckpointConflict = "CHECKPOINT_CONFLICT";
inline constexpr std::string_view kCollectionIncomplete = "COLLECTION_INCOMPLETE";

inline constexpr std::string_view kRunPhaseCollecting = "collecting";
inline constexpr std::string_view kRunPhaseValidated = "validated";
inline constexpr std::string_view kRunPhaseApplied = "applied";
inline constexpr std::string_view kRunPhasePublished = "published";
inline constexpr std::string_view kRunPhaseLegacyObsolete = "legacy_obsolete";

// The write gate: the rate decision for the scope's account with the store's bound scope
// and its temporary hold at `now`. Its errors come through (INVALID_DATA for a bad scope
// or negative now, SCOPE_MISMATCH for an unbound or other store, STORAGE_ERROR); a
// decision that does not allow work refuses with its code, or WRITE_BLOCKED.
MarketStatus market_store_write_gate(MarketStore& store, const MarketScope& scope, std::int64_t now);

// Creates a run: the write gate at `started_at`, the task "active" or "history"
// (else INVALID_DATA), a new random version-4 run id, and one INSERT outside any
// transaction (phase "collecting", page contract 2). Returns the run record.
MarketResult<MarketRunRecord> market_run_insert(MarketStore& store, const MarketScope& scope, std::string_view task,
                                                std::int64_t started_at);

// Opens the scope's runs for its next collection, one per task of `tasks` ("active",
// "history"), started at `started_at`: the write gate first, then in one immediate
// transaction the scope's "collecting" runs of those tasks that hold no page yet go
// (runs opened earlier and never used) and the new runs are inserted. Runs with pages,
// which a resume may still adopt, stay.
MarketResult<std::vector<MarketRunRecord>> market_runs_open_next(MarketStore& store, const MarketScope& scope,
                                                                 const std::vector<std::string>& tasks,
                                                                 std::int64_t started_at);

// What a whole-run step reads from the handle at its start: a copy of the bound scope
// (none when unbound) and the scope account's temporary hold (0 when none). No file read.
struct MarketBoundState {
  std::optional<MarketScope> bound;
  std::int64_t temporary_hold = 0;
};
MarketBoundState market_store_bound_state(const MarketStore& store, const MarketScope& scope);

// Raises the activity time of each run to at least `activity_at` (it never goes back).
// The bound-scope check and a negative time (INVALID_DATA) come before any transaction;
// then, in one immediate transaction, every run must belong to `scope`
// (SCOPE_MISMATCH) and be stored in phase "collecting" (CHECKPOINT_CONFLICT, a missing
// run included). One refusal records nothing for any run of the list.
MarketStatus market_run_activity_touch(MarketStore& store, const MarketScope& scope,
                                       std::span<const MarketRunRecord> runs, std::int64_t activity_at);

// The run's stored phase after checking the record against its row: the bound-scope
// check; the record's scope equal to `scope` (SCOPE_MISMATCH); page contract 2 on the
// record and in the row, a row present, and its task and start time equal to the
// record's (CHECKPOINT_CONFLICT); its scope text a scope (INVALID_DATA) equal to
// `scope` (CHECKPOINT_CONFLICT). Callers decide what each phase allows.
MarketResult<std::string> market_run_page_contract(MarketStore& store, const MarketScope& scope,
                                                   const MarketRunRecord& run);

struct MarketRunRow {
  std::string scope;  // the stored scope text
  std::string task;
  std::string phase;
  std::int64_t started_at = 0;
};
// The run's row (scope, task, phase, started_at), or none.
MarketResult<std::optional<MarketRunRow>> market_run_row_read(MarketStore& store, std::string_view scope_key,
                                                              std::string_view run_id);

// Deletes the runs of the list that are stored in phase "collecting", with all their
// rows, in one immediate transaction; missing runs and runs in other phases stay.
// No scope or binding check (INVALID_DATA only for a record whose scope has no key).
// Returns the number of page rows deleted.
MarketResult<std::int64_t> market_runs_discard_unfinished(MarketStore& store, std::span<const MarketRunRecord> runs);

// Prunes the runs of the scope's workspace in one immediate transaction, after the
// bound-scope check; returns the page rows deleted. Runs named in `keep` stay, and so do
// runs of other workspaces. Runs of the workspace under another scope key go in every
// phase. The scope's own runs go unless published (kept unless `include_published`) or,
// when `tasks` is given, of a task outside the list. A row whose scope text does not
// parse counts as the same workspace.
MarketResult<std::int64_t> market_runs_prune(MarketStore& store, const MarketScope& scope,
                                             std::span<const MarketRunRecord> keep, bool include_published,
                                             const std::optional<std::vector<std::string>>& tasks);
MarketResult<std::int64_t> market_runs_prune_all_tasks(MarketStore& store, const MarketScope& scope,
                                                       std::span<const MarketRunRecord> keep, bool include_published);

// Forwards to market_rate_hold_release.
MarketResult<PendingHoldClear> market_store_clear_rate_hold(MarketStore& store, const MarketScope& scope,
                                                            const MarketBinding& binding,
                                                            const std::optional<RateSnapshot>& expected);

}  // namespace nivra::market
