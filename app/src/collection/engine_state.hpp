#pragma once
// The collection engine's records: the walk order of the nine list categories, the
// per-run engine state with the record of every saved page, the page being worked on
// and the page waiting to be saved, and the outcome of one engine call.
//
// One run's state is used by one thread at a time; only EngineSharedState (see
// engine_shared_state.hpp) is touched by several runs.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "collection/detail_binding_probe.hpp"
#include "collection/restart_log_entry.hpp"
#include "nivra-base/error.hpp"
#include "nivra-market/kream_draft.hpp"
#include "nivra-market/market_records.hpp"
#include "nivra-market/published_reads.hpp"
#include "nivra-market/stored_trade.hpp"
#include "nivra-market/validated_traversal.hpp"

namespace nivra::app {

class EngineSharedState;

// ---- codes ----
namespace collection_code {
inline constexpr std::string_view kClockInvalid = "COLLECTION_CLOCK_INVALID";
inline constexpr std::string_view kInternal = "COLLECTION_INTERNAL";
inline constexpr std::string_view kInvalidPage = "COLLECTION_INVALID_PAGE";
inline constexpr std::string_view kPageNeedsCheck = "COLLECTION_PAGE_NEEDS_CHECK";
inline constexpr std::string_view kPageLimit = "COLLECTION_PAGE_LIMIT";
inline constexpr std::string_view kReplayConflict = "COLLECTION_REPLAY_CONFLICT";
inline constexpr std::string_view kTraversalUnproven = "COLLECTION_TRAVERSAL_UNPROVEN";
inline constexpr std::string_view kNetwork = "COLLECTION_NETWORK";
inline constexpr std::string_view kCancelled = "COLLECTION_CANCELLED";
inline constexpr std::string_view kBudgetPaused = "COLLECTION_BUDGET_PAUSED";
inline constexpr std::string_view kStorageUncertain = "COLLECTION_STORAGE_UNCERTAIN";
inline constexpr std::string_view kRateLimited = "COLLECTION_RATE_LIMITED";
inline constexpr std::string_view kStale = "COLLECTION_STALE";
inline constexpr std::string_view kIdleExpired = "COLLECTION_IDLE_EXPIRED";
inline constexpr std::string_view kCheckpointConflict = "COLLECTION_CHECKPOINT_CONFLICT";
inline constexpr std::string_view kIncomplete = "COLLECTION_INCOMPLETE";
inline constexpr std::string_view kLedgerConflict = "COLLECTION_LEDGER_CONFLICT";
inline constexpr std::string_view kLedgerUncertain = "COLLECTION_LEDGER_UNCERTAIN";
inline constexpr std::string_view kLedgerLimit = "COLLECTION_LEDGER_LIMIT";
}  // namespace collection_code

// A collection failure: the static code text (no message; run control words it).
inline std::unexpected<base::Error> collection_fail(std::string_view code) {
  return std::unexpected(base::Error{std::string(code), {}});
}

// ---- the walk ----

// Position -> category index: the active categories first, then the two history ones.
inline constexpr std::array<std::uint8_t, 9> kWalkOrder = {0, 1, 3, 4, 5, 6, 8, 2, 7};
inline constexpr std::size_t kActivePositions = 7;
// Category index -> position.
std::size_t category_position(std::uint8_t category);
std::string_view category_name(std::uint8_t category);
std::optional<std::uint8_t> category_index(std::string_view name);
constexpr bool category_is_history(std::uint8_t category) { return category == 2 || category == 7; }
// "selling:<id>" for the categories 0 to 2, "inventory:<id>" for 3 to 8.
std::string detail_key(std::uint8_t category, std::string_view row_id);

// ---- records ----

struct UnresolvedPair {
  std::string ask_id;
  std::string list_digest;
  friend bool operator==(const UnresolvedPair&, const UnresolvedPair&) = default;
};

// What the engine remembers of one saved page; replays are compared against it.
struct TraversalPageRecord {
  std::optional<std::uint64_t> total;
  std::string material_digest;
  std::string list_digest;
  std::string details_digest;
  std::vector<std::array<std::uint32_t, 20>> field_digests;
  std::vector<std::string> trade_groups;
  std::vector<std::optional<std::string>> ship_deadlines;
  std::string trade_digest;
  std::vector<std::string> unresolved_ids;
  std::vector<std::pair<std::string, std::string>> row_keys;  // (kind, externalId)
  std::vector<std::string> pending_ids;
  std::vector<UnresolvedPair> unresolved_asks;
  std::optional<std::string> cursor;
  std::optional<std::string> traversal_material;  // 64 hex
  std::optional<std::string> next_cursor;
  std::optional<std::string> raw_list_material;  // 64 hex
  std::uint64_t evidence_bytes = 0;
  std::uint64_t rows = 0;
  std::uint64_t raw_count = 0;   // the reply's raw items
  std::uint64_t page_raw = 0;    // the stored page's running raw count of its category
  std::uint32_t page = 0;
  bool restored = false;
  std::uint8_t category = 0;
};

enum class PageMode : std::uint8_t { kFirstPass, kReplay };

// The list page being worked on.
struct OpenPage {
  PageMode mode = PageMode::kFirstPass;
  std::size_t replay_index = 0;
  market::KreamPageDraft draft;
  std::vector<market::PendingDetailRef> pending;
  std::size_t next_pending = 0;
  std::string list_digest;
  std::optional<std::string> raw_list_material;
  std::optional<std::string> traversal_material;
  std::optional<std::string> cursor;
  std::uint64_t reply_raw_count = 0;
  std::uint32_t page = 0;
  std::uint8_t category = 0;
  std::vector<std::string> resolved_detail_texts;
  std::vector<std::array<std::uint32_t, 20>> resolved_field_digests;
  std::vector<std::string> resolved_detail_ids;
};

// A finalized first-pass page waiting for its save.
struct PendingSave {
  market::TraversalPage traversal;  // the page and its typed page with its resume point
  TraversalPageRecord record;
  std::uint64_t evidence_bytes = 0;
  std::uint64_t rows = 0;
  std::uint8_t category = 0;
};

struct RestartRequest {
  std::string_view mode;  // "boundary", "rederive", "fullReplay", "savePrecheck"
  std::uint32_t page = 0;
  std::optional<bool> list_same;
  std::optional<std::uint64_t> unresolved_before, unresolved_after, rows_before, rows_after;
};

// The diagnostic of the last failed step: closed vocabularies and counts only.
struct EngineDiagnostic {
  std::string failure_point;
  std::string code;
  std::string detail_code;
  std::vector<std::string> reasons;
  std::optional<std::string> category;
  std::uint32_t page = 0;
  std::uint64_t raw_count = 0;
  std::uint32_t same_key_failures = 0;
  std::uint64_t held_rows = 0;
  std::optional<DetailProbe> detail;  // a detail reply that could not be applied to its row
};

// Left by a detail read answered "not found" for the next list step: the row, its
// detail key, and the ids the page had already resolved (they may take a cached detail).
struct DetailAnchor {
  std::string id;
  std::string text;
  std::set<std::string> resolved_ids;
};

// The run's first server error on a detail read: the clock reading and the run's
// detail reads at that moment.
struct FirstDetailServerError {
  std::int64_t at = 0;
  std::uint64_t detail_reads = 0;
};

enum class StepOutcome : std::uint8_t { kYielded = 0, kCompleted = 2, kRefreshComplete = 3 };

inline constexpr std::size_t kRestartLogMax = 16;

struct CollectionEngineState {
  bool clock_seen = false;
  std::int64_t last_now = 0;
  std::optional<std::int64_t> first_now;
  std::optional<std::size_t> restart_insert;
  std::optional<OpenPage> open_page;
  std::optional<PendingSave> pending_save;
  std::optional<EngineDiagnostic> last_diagnostic;
  std::vector<TraversalPageRecord> traversal;
  std::vector<market::TraversalPage> typed_pages;     // the typed page of each record, aligned
  std::vector<market::TraversalPage> replayed_pages;  // re-derived by the full replay
  std::optional<std::string> next_cursor;
  std::optional<std::string> last_failed_detail_id;  // the detail key of the last failed read
  std::uint8_t same_detail_failures = 0;
  std::shared_ptr<EngineSharedState> shared;
  std::map<std::string, std::string> pending_detail_versions;
  std::optional<std::string> last_finished_category;
  std::map<std::pair<std::string, std::uint32_t>, std::vector<std::string>> own_signatures;
  std::size_t position = 0;
  std::uint64_t stored_bytes = 0;
  std::uint64_t stored_rows = 0;
  std::size_t replay_position = 0;
  std::size_t replay_end = 0;
  std::uint64_t window_list_reads = 0;
  std::uint64_t window_detail_reads = 0;
  std::uint64_t window_cache_hits = 0;
  std::uint64_t window_stored_details = 0;
  std::set<std::string> left_out_keys;
  std::map<std::string, std::uint64_t> reason_counts;
  std::uint64_t detail_reads_total = 0;
  std::optional<DetailAnchor> anchor;
  bool anchor_set_this_call = false;
  std::optional<FirstDetailServerError> first_detail_5xx;
  bool late_accepted = false;  // cleared by run control
  // Pages saved with new content (a refresh pass's unchanged pages do not count).
  std::uint64_t change_total = 0;
  std::set<std::string> anchor_ids;
  // Stored details of history rows, loaded on first need, and the keys a first pass took.
  std::optional<market::FinishedTrades> stored_details;
  std::set<std::string> used_stored_details;
  // Reason -> labels ("selling:<id>" / "inventory:<id>") of rows stored from the list alone.
  std::map<std::string, std::vector<std::string>> list_only_rows;
  std::uint32_t page_number = 1;
  bool refresh = false;
  bool full_replay_started = false;
  bool replay_requested = false;
  bool boundary_replay = false;
  bool rederive = false;
  bool save_precheck = true;
  std::map<std::string, std::uint8_t> restarts_by_category;
  std::map<std::string, std::uint8_t> replay_cycles_by_category;
  std::uint8_t replay_cycles_total = 0;
  std::uint64_t restarts = 0;
  std::vector<RestartLogEntry> restart_log;
  std::optional<std::uint64_t> reported_total;
  std::uint64_t refresh_pages_checked = 0;
  std::uint64_t refresh_pages_unchanged = 0;
  std::uint64_t refresh_pages_saved = 0;
  bool detail_fetched = false;
  bool replay_forced = false;
  bool restart_limit_hit = false;
  bool audit = false;
  bool active_only = false;
  bool page_opened_this_call = false;
};

// ---- construction, restart, resume ----

CollectionEngineState engine_state_new(bool refresh, std::shared_ptr<EngineSharedState> shared);
// A normal run's new state; empties the shared page signature table first.
CollectionEngineState engine_state_new_locked(std::shared_ptr<EngineSharedState> shared);
// Starts the run over on the same shared state, keeping only the audit and active-only flags.
void engine_state_restart(CollectionEngineState& state);
// Rebuilds the walk from the typed pages a store kept for an interrupted run (each with
// its resume point); the next call begins with a replay of the seam. Any failure is
// COLLECTION_REPLAY_CONFLICT and leaves the state as it was.
base::Status engine_resume_from_checkpoints(CollectionEngineState& state, std::vector<market::TypedPage> pages);

// ---- walk arithmetic and list-level revalidation ----

bool traversal_chain_consistent(const CollectionEngineState& state);
base::Status resume_position_from_traversal(CollectionEngineState& state);
struct WalkPoint {
  std::size_t position = 0;
  std::uint32_t page = 1;
  std::optional<std::string> cursor;
};
std::optional<WalkPoint> next_position_after(const TraversalPageRecord& record);
bool page_list_identity_equal(const TraversalPageRecord& a, const TraversalPageRecord& b);
bool pairs_all_contained(const std::vector<UnresolvedPair>& a, const std::vector<UnresolvedPair>& b);
bool ids_all_contained(const std::vector<UnresolvedPair>& a, const std::vector<std::string>& b,
                       const std::vector<UnresolvedPair>& c);

// The page signature refresh runs compare: trade groups, ship deadlines and, for the
// inventory categories, the unresolved ids.
std::vector<std::string> page_signature(const TraversalPageRecord& record);

}  // namespace nivra::app
