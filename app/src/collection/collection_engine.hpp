#pragma once
// The collection engine: one call works one window of a collection run in short,
// bounded steps (list page, pending detail, finalization, save), replays the seam at
// the start of the next window, replays the whole traversal at the end, and then hands
// the validated run to the market store's run steps and the sales ledger.
//
// The engine never sleeps, retries or waits: every pause is returned to run control.
// It reads the marketplace only through a CollectionReadPort and learns whether the
// run still owns the connection only through a CollectionConnection, so the same
// engine runs against the signed-in browser and against scripted pages.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "collection/engine_state.hpp"
#include "nivra-base/clock.hpp"
#include "nivra-base/error.hpp"
#include "nivra-market/kream_read.hpp"
#include "nivra-market/market_records.hpp"
#include "nivra-market/repository.hpp"

namespace nivra::market {
struct RunStepDriver;
}
namespace nivra::legacy {
class LegacyStore;
}

namespace nivra::app {

struct PhotoUrlHarvest;

// ---- the ports ----

// One detail reply with the id the reply itself reported.
struct DetailReply {
  std::string id;
  std::string body;
};

// The marketplace as the engine reads it. A failure is a collection code:
// COLLECTION_BUDGET_PAUSED when the read must not be made now, COLLECTION_CANCELLED,
// or the code under which the read failed (the port records the read failure facts).
class CollectionReadPort {
 public:
  virtual ~CollectionReadPort() = default;
  // One list page of `category` (0 to 8), read and checked by the list reader.
  virtual base::Result<market::KreamListPage> list(std::uint8_t category, const std::optional<std::string>& cursor) = 0;
  virtual base::Result<DetailReply> detail(std::string_view row_id) = 0;
};

// The facts of the last failed marketplace read.
struct ReadFailureFacts {
  std::string stage;  // "target" for the page itself
  std::string failure_code;
  std::string failure_class;
  std::uint16_t status = 0;
};

// Progress the engine publishes.
struct ProgressSnapshot {
  std::string state;
  std::optional<std::string> category;
  std::optional<std::uint64_t> reported_total;
  std::uint64_t recorded_pages = 0;
  std::uint64_t stored_rows = 0;
  std::uint64_t pending_details = 0;
  std::uint64_t held_rows = 0;
  std::uint64_t list_gets = 0;
  std::uint64_t detail_gets = 0;
  std::uint64_t unresolved_rows = 0;
  std::uint64_t same_detail_failures = 0;
  std::uint64_t restarts = 0;
  std::uint64_t left_out = 0;
};

// The collection binding recorded in the connection state after a completed run.
struct CollectionBinding {
  std::string workspace;
  std::vector<market::MarketRunRecord> runs;
  std::uint64_t generation = 0;
  std::string receipts_digest;
  std::int64_t bound_at = 0;
  std::int64_t lifetime = 300;
};

// The run's hold on the marketplace connection. Every check answers
// COLLECTION_CANCELLED once the connection no longer belongs to the run (workspace,
// generation, verified flags, shut-down), and for a poisoned connection lock.
class CollectionConnection {
 public:
  virtual ~CollectionConnection() = default;
  // The check on its own.
  virtual base::Status holds() = 0;
  // Takes the connection lock, checks, runs `body` with the lock held and answers its
  // result; the store transaction is already open (store first, connection second).
  virtual base::Status commit_under(const std::function<base::Status()>& body) = 0;
  // Publishes a progress copy while the connection still belongs to the run.
  virtual base::Status publish(const ProgressSnapshot& progress) = 0;
  // Re-checks the member session; COLLECTION_CONNECTION_REQUIRED when unconfirmed.
  virtual base::Status member_recheck() = 0;
  // True when other work waits for the connection.
  virtual bool yield_requested() = 0;
  // Under the connection lock: the binding is still current in phase
  // "identityVerified" at the scope's generation; then stores `binding` in both slots.
  virtual base::Status binding_store(const CollectionBinding& binding) = 0;
};

// ---- the step context ----

struct EngineWindowContext {
  std::string stage;  // "boundary", "list", "detail", "save", "traversal", ...
  const base::WallClock* wall = &base::system_wall_clock();
  const base::MonotonicClock* monotonic = &base::system_monotonic_clock();
  base::MonotonicClock::time_point window_start{};
  bool quiet = true;
  bool foreground = false;
  ProgressSnapshot progress;
  CollectionReadPort* port = nullptr;
  CollectionConnection* connection = nullptr;
  market::MarketStore* store = nullptr;
  market::MarketScope scope;
  std::vector<market::MarketRunRecord> runs;  // "active" and, unless active-only, "history"
  std::filesystem::path ledger_path;          // legacy.sqlite3
  // The run's ledger handle, opened (and verified) at its first page hand-over and kept
  // for the run's later pages and its whole-run hand-over; dropped after a failure, so
  // the next hand-over opens and verifies the file again.
  std::shared_ptr<legacy::LegacyStore> ledger;
  bool active_only = false;
  std::optional<std::string> market_error;
  std::optional<std::string> sticky_error;
  std::optional<std::int64_t> commit_clock;
  std::optional<ReadFailureFacts> last_read_failure;
  std::set<std::pair<std::string, std::uint32_t>> synced_pages;
  // Whole-listing receipts the hand-over kept, one per market run, and the binding made.
  std::vector<std::pair<std::string, std::string>> kept_receipts;  // (run id, receipt JSON)
  std::optional<CollectionBinding> binding;
  // The run's photo addresses, offered every successful list and detail reply; none: not kept.
  PhotoUrlHarvest* photo_harvest = nullptr;
};

// Window limits.
inline constexpr std::chrono::seconds kWindowTime{60};
inline constexpr std::uint64_t kWindowListReads = 16;
inline constexpr std::uint64_t kWindowReads = 64;
inline constexpr std::uint64_t kWindowReadsRefresh = 40;
inline constexpr std::uint64_t kWindowDetailReads = 48;

// Works one window of the run.
base::Result<StepOutcome> collection_engine_main(CollectionEngineState& state, EngineWindowContext& context);

// The boundary check: a sticky error, the connection (COLLECTION_CANCELLED), the clock
// (COLLECTION_CLOCK_INVALID before the epoch), the rate hold of the scope
// (COLLECTION_RATE_LIMITED; a failed check COLLECTION_INTERNAL); else the time in
// whole seconds.
base::Result<std::int64_t> collection_boundary_check(EngineWindowContext& context);

// The progress snapshot of the state under `state_text`.
ProgressSnapshot progress_snapshot(const CollectionEngineState& state, std::string_view state_text);

// ---- restarts (engine_restart.cpp) ----

// A diagnostic code text: 1 to 64 of A-Z, 0-9 and "_" stays, anything else is "OTHER".
std::string diagnostic_code_text(std::string_view text);

bool restart_allowed(const CollectionEngineState& state, std::uint8_t category);
base::Status restart_scope(CollectionEngineState& state, EngineWindowContext& context, std::uint8_t category,
                           std::vector<std::string> rules, const RestartRequest& request);
void restart_limit_record(CollectionEngineState& state, std::string_view failure_point, std::uint8_t category,
                          std::uint32_t page, std::uint64_t raw_count, std::vector<std::string> rules);
// A replayed history row whose stored detail is missing, expired, fails its audit or no
// longer applies (`code`): a restart of its category, else COLLECTION_REPLAY_CONFLICT.
base::Status stored_detail_conflict(CollectionEngineState& state, EngineWindowContext& context, std::uint8_t category,
                                    std::string_view code);
base::Status replay_mismatch_resolve(CollectionEngineState& state, EngineWindowContext& context,
                                     std::size_t replay_index, std::uint8_t category, std::uint32_t page,
                                     std::uint64_t raw_count, std::vector<std::string> rules,
                                     const RestartRequest& request);

// ---- failed detail reads (engine_detail_failure.cpp) ----

// The status of the last read failure when it failed at its target request, else 0.
std::uint16_t collection_last_target_status(const EngineWindowContext& context);
// True when no pending row reference carries `id`: an anchored row has left the list.
bool page_rows_lack_id(const std::vector<market::PendingDetailRef>& refs, std::string_view id);
// A failed detail read of the open page's pending row `ref` (detail key `key`): success
// means the step loop goes on (the page closed behind an anchor, or the row accepted as
// late); otherwise the read's code, after the diagnostic "executor_detail" (none for
// COLLECTION_CANCELLED).
base::Status executor_detail_failure(CollectionEngineState& state, EngineWindowContext& context,
                                     const market::PendingDetailRef& ref, const std::string& key,
                                     std::string_view code);
// Whether a repeated server error on a history detail is taken as a late row or a late
// restart (true), left to the caller (false), or fails.
base::Result<bool> late_detail_decision(CollectionEngineState& state, EngineWindowContext& context,
                                        const market::PendingDetailRef& ref, const std::string& key);

// ---- the store side (page_save.cpp) ----

// Saves a page with its cursor, typed page, resume point and receipt in one
// transaction that commits only while the run owns the connection; a page already
// stored identically is accepted without writing. Failures are collection codes, the
// store's own code left in context.market_error. With `recheck` the member session is
// re-checked first and, after the commit, the saved page goes to the ledger as its
// overlay batch (joining context.synced_pages); a failed hand-over does not fail the
// save but becomes context.sticky_error, which the next boundary check answers.
base::Status collection_page_save(EngineWindowContext& context, const market::PageResponse& page,
                                  const market::TypedPage& typed, bool recheck = true);
// Restarts categories of the run's market runs in the store (the runs are replaced by
// fresh ones holding the other categories), then hands the pages that stand in the new
// runs to the ledger again: all of them, or in a quiet run those in
// context.synced_pages. A failed hand-over becomes context.sticky_error.
base::Status collection_store_restart_categories(EngineWindowContext& context,
                                                 const std::vector<std::string>& categories);
// Hands one saved page of `run` to the ledger: its typed page and receipt loaded back
// from the store (a store error or a page without them: COLLECTION_LEDGER_UNCERTAIN),
// COLLECTION_CANCELLED when the run no longer holds the connection, then the page sync
// (collection_ledger_sync_run). A page that reached the ledger joins
// context.synced_pages.
base::Status collection_saved_page_sync(EngineWindowContext& context, const market::MarketRunRecord& run,
                                        const market::PageResponse& page);
// The driver the run's market steps end in: the context's wall clock in whole seconds,
// the connection-bound commit and the run's commit clock.
market::RunStepDriver collection_step_driver(EngineWindowContext& context);
// Maps a market store code to the code of a page save.
std::string_view collection_save_error(std::string_view market_code);

// ---- the hand-over (ledger_handover.cpp) ----

// Validates every market run of the context from its first pass and replay, marks it
// validated, applies one ledger batch per saved page and the whole-listing receipt,
// marks it applied and published, then records the collection binding.
base::Status collection_ledger_handover(EngineWindowContext& context,
                                        const std::vector<market::TraversalPage>& first_pass,
                                        const std::vector<market::TraversalPage>& replay);
std::string_view collection_handover_error(std::string_view market_code);
std::string_view collection_ledger_error(std::string_view ledger_code);
// The run's one ledger handle (context.ledger, opened and verified on first use) with the
// commit guard of the current window set; a failed open answers the ledger's own error.
base::Result<std::shared_ptr<legacy::LegacyStore>> collection_run_ledger(EngineWindowContext& context);

}  // namespace nivra::app
