// The collection engine over a scripted marketplace: whole runs to the ledger, windows
// that pause and replay their seam, replay mismatches and restarts, cancellation at the
// commit, and the ledger hand-over's idempotence.
#include "collection/collection_engine.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>

#include "collection/engine_shared_state.hpp"
#include "collection/ledger_sync.hpp"
#include "nivra-base/sha256.hpp"
#include "nivra-legacy/repository.hpp"
#include "nivra-market/market_runs.hpp"
#include "nivra-market/run_pages.hpp"
#include "nivra-market/run_resume.hpp"
#include "nivra-market/run_steps.hpp"
#include "nivra-market/typed_pages.hpp"
#include "support/collection_script.hpp"

namespace nivra::app {
namespace {

namespace nm = market;
namespace cc = collection_code;
using testing::FakeConnection;
using testing::ScriptedReadPort;
using testing::scripted_market;

constexpr std::int64_t kStart = 1'709'607'600;  // 2024-03-05T03:00:00Z, after every fixture date

std::string hex64(char c) { return std::string(64, c); }

nm::MarketScope scope_of() {
  return nm::MarketScope{"lab-main", hex64('1'), hex64('2'), hex64('3'), hex64('4'), hex64('5'), 1};
}

class TempFolder {
 public:
  TempFolder() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() / ("nivra-engine-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A run of the engine: market store and ledger on disk, clocks, scripted port, connection.
struct EngineRun {
  TempFolder dir;
  nm::MarketScope scope = scope_of();
  nm::MarketStore store = nm::market_store_open((dir.path() / "market.sqlite3").string()).value();
  base::FakeWallClock wall;
  base::FakeMonotonicClock mono;
  ScriptedReadPort port;
  FakeConnection connection{1};
  std::shared_ptr<EngineSharedState> shared = std::make_shared<EngineSharedState>();
  CollectionEngineState state = engine_state_new_locked(shared);
  EngineWindowContext context;

  explicit EngineRun(testing::ScriptedMarket market, bool active_only = false) : port(std::move(market)) {
    wall.set_ms(kStart * 1000);
    port.failure_slot = &context.last_read_failure;
    store.bound = scope;
    (void)legacy::legacy_store_open_create((dir.path() / "legacy.sqlite3").string()).value();
    context.wall = &wall;
    context.monotonic = &mono;
    context.window_start = mono.now();
    context.quiet = false;
    context.port = &port;
    context.connection = &connection;
    context.store = &store;
    context.scope = scope;
    context.ledger_path = dir.path() / "legacy.sqlite3";
    context.active_only = active_only;
    state.active_only = active_only;
    context.runs.push_back(nm::market_run_insert(store, scope, "active", kStart).value());
    if (!active_only) context.runs.push_back(nm::market_run_insert(store, scope, "history", kStart).value());
  }
  // One window: a fresh window start and a second of wall time.
  base::Result<StepOutcome> window() {
    wall.advance_ms(1000);
    context.window_start = mono.now();
    return collection_engine_main(state, context);
  }
  std::int64_t count(const std::string& table) {
    auto stmt = store.db.prepare("SELECT count(*) FROM " + table);
    EXPECT_TRUE(stmt);
    EXPECT_TRUE(stmt->step().value());
    return stmt->i64(0).value();
  }
  std::string phase(std::size_t run) { return nm::market_run_page_contract(store, scope, context.runs[run]).value(); }
  // Rows of a ledger table, optionally only those whose request names `run_id`.
  std::int64_t ledger_count(const std::string& table, const std::string& run_id = {}) {
    auto ledger = base::Db::open(context.ledger_path.string()).value();
    auto stmt = ledger.prepare("SELECT count(*) FROM " + table + " WHERE instr(request_body, ?) > 0").value();
    EXPECT_TRUE(stmt.bind({run_id.empty() ? std::string("{") : "\"runId\":\"" + run_id + "\""}));
    EXPECT_TRUE(stmt.step().value());
    return stmt.i64(0).value();
  }
};

std::size_t page_count(const testing::ScriptedMarket& m) {
  std::size_t n = 0;
  for (const auto& [c, pages] : m.pages) n += std::max<std::size_t>(pages.size(), 1);
  return n;
}

TEST(CollectionEngine, NineCategoryRunReachesThePublishedRunAndTheLedger) {
  auto market = scripted_market(60, 4);
  // Two selling_bidding rows whose facts come from their detail replies.
  market.pages[0][0].push_back(testing::scripted_pending_row("900001"));
  market.pages[0][0].push_back(testing::scripted_pending_row("900002"));
  market.details["900001"] = testing::scripted_detail("900001");
  market.details["900002"] = testing::scripted_detail("900002", 120000);
  const std::size_t pages = page_count(market);
  EngineRun run(market);
  base::Result<StepOutcome> outcome;
  for (int i = 0; i < 40; ++i) {
    outcome = run.window();
    if (!outcome || *outcome != StepOutcome::kYielded) break;
  }
  ASSERT_TRUE(outcome) << outcome.error().code << " at " << run.context.stage << " "
                       << (run.state.last_diagnostic ? run.state.last_diagnostic->failure_point : "");
  ASSERT_EQ(*outcome, StepOutcome::kCompleted);
  EXPECT_EQ(run.count("market_pages"), static_cast<std::int64_t>(pages));
  EXPECT_EQ(run.count("market_typed_pages"), static_cast<std::int64_t>(pages));
  EXPECT_EQ(run.count("market_typed_receipts"), static_cast<std::int64_t>(pages));
  EXPECT_EQ(run.count("market_validation_evidence"), 2);
  EXPECT_EQ(run.phase(0), "published");
  EXPECT_EQ(run.phase(1), "published");
  auto ready = nm::market_ready_read(run.store, run.scope, kStart + 100).value();
  EXPECT_TRUE(ready.ready);
  EXPECT_EQ(run.port.detail_reads, 4u);  // once in the first pass, once in the full replay
  // Every page was read twice (first pass and full replay), plus the seams of the windows.
  EXPECT_GE(run.port.list_reads, 2 * pages);
  ASSERT_TRUE(run.connection.binding);
  EXPECT_EQ(run.connection.binding->runs.size(), 2u);
  EXPECT_EQ(run.context.kept_receipts.size(), 2u);

  // The ledger holds one batch per page with rows and one whole-listing receipt per run.
  auto ledger = base::Db::open(run.context.ledger_path.string()).value();
  auto batches = ledger.prepare("SELECT count(*) FROM ledger_overlay_batches").value();
  ASSERT_TRUE(batches.step().value());
  std::int64_t row_pages = 0;
  for (const auto& [c, list] : market.pages) row_pages += static_cast<std::int64_t>(list.size());
  EXPECT_EQ(batches.i64(0).value(), row_pages);
  auto wholes = ledger.prepare("SELECT count(*) FROM ledger_overlay_whole_receipts").value();
  ASSERT_TRUE(wholes.step().value());
  EXPECT_EQ(wholes.i64(0).value(), 2);
  EXPECT_NE(std::find(run.connection.states.begin(), run.connection.states.end(), "validatingWhole"),
            run.connection.states.end());
}

TEST(CollectionEngine, ActiveOnlyRunNeverReadsTheHistoryCategories) {
  EngineRun run(scripted_market(18, 3), true);
  std::vector<std::uint8_t> read;
  run.port.before_list = [&](std::uint8_t c, const auto&) { read.push_back(c); };
  base::Result<StepOutcome> outcome;
  for (int i = 0; i < 20; ++i) {
    outcome = run.window();
    if (!outcome || *outcome != StepOutcome::kYielded) break;
  }
  ASSERT_TRUE(outcome) << outcome.error().code;
  EXPECT_EQ(*outcome, StepOutcome::kCompleted);
  EXPECT_EQ(std::count(read.begin(), read.end(), 2), 0);
  EXPECT_EQ(std::count(read.begin(), read.end(), 7), 0);
  EXPECT_EQ(run.phase(0), "published");
}

TEST(CollectionEngine, BudgetedWindowsYieldAfterTheirReadsAndSaveNothingTwice) {
  for (std::uint64_t budget : {1u, 3u, 7u}) {
    SCOPED_TRACE(budget);
    EngineRun run(scripted_market(45, 5));
    base::Result<StepOutcome> outcome;
    int windows = 0;
    for (; windows < 400; ++windows) {
      const auto before = run.port.list_reads + run.port.detail_reads;
      run.port.budget = budget;
      outcome = run.window();
      ASSERT_TRUE(outcome) << outcome.error().code;
      EXPECT_LE(run.port.list_reads + run.port.detail_reads - before, budget);
      if (*outcome != StepOutcome::kYielded) break;
    }
    EXPECT_EQ(*outcome, StepOutcome::kCompleted);
    EXPECT_GT(windows, 1);
    EXPECT_EQ(run.count("market_pages"), static_cast<std::int64_t>(page_count(run.port.market)));
    EXPECT_EQ(run.count("market_typed_receipts"), run.count("market_pages"));
  }
}

TEST(CollectionEngine, WindowLimitsAndTheClockRule) {
  {
    // A window that starts with its 60 s used yields at its first read without reading.
    EngineRun run(scripted_market(9, 5));
    run.context.window_start = run.mono.now();
    run.mono.advance(std::chrono::seconds(60));
    auto outcome = collection_engine_main(run.state, run.context);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, StepOutcome::kYielded);
    EXPECT_EQ(run.port.list_reads, 0u);
    EXPECT_FALSE(run.state.replay_requested);  // nothing saved, nothing to replay
  }
  {
    // One window reads at most 16 list pages.
    EngineRun run(scripted_market(90, 1));
    ASSERT_EQ(*run.window(), StepOutcome::kYielded);
    EXPECT_EQ(run.port.list_reads, 16u);
    EXPECT_TRUE(run.state.replay_requested);
  }
  {
    // The wall clock may stand still but never go back.
    EngineRun run(scripted_market(9, 5));
    run.port.budget = 2;
    ASSERT_EQ(*run.window(), StepOutcome::kYielded);
    run.wall.advance_ms(-2000);
    run.port.budget = 2;
    auto outcome = collection_engine_main(run.state, run.context);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, cc::kClockInvalid);
  }
}

TEST(CollectionEngine, ReplayMismatchRestartsOnlyItsCategoryUpToTheLimit) {
  EngineRun run(scripted_market(27, 3));
  // First window: save the first two categories' pages, then pause.
  run.port.budget = 5;
  ASSERT_EQ(*run.window(), StepOutcome::kYielded);
  ASSERT_GE(run.state.traversal.size(), 3u);
  const auto first_category = run.state.traversal.front().category;
  const auto last_category = run.state.traversal.back().category;
  ASSERT_NE(first_category, last_category);
  const auto kept_first = std::count_if(run.state.traversal.begin(), run.state.traversal.end(),
                                        [&](const auto& r) { return r.category == first_category; });
  // The marketplace changes the last page read: the seam replay no longer matches.
  auto& pages = run.port.market.pages[last_category];
  pages[run.state.traversal.back().page - 1][0] = testing::scripted_row(last_category, "777001");
  run.port.budget = 1;  // the seam read only
  ASSERT_EQ(*run.window(), StepOutcome::kYielded);
  EXPECT_EQ(run.state.restarts, 1u);
  ASSERT_EQ(run.state.restart_log.size(), 1u);
  EXPECT_EQ(run.state.restart_log[0].rules.front(), "REPLAY_MISMATCH");
  EXPECT_EQ(run.state.restart_log[0].mode, "boundary");
  EXPECT_EQ(std::count_if(run.state.traversal.begin(), run.state.traversal.end(),
                          [&](const auto& r) { return r.category == first_category; }),
            kept_first);
  EXPECT_EQ(std::count_if(run.state.traversal.begin(), run.state.traversal.end(),
                          [&](const auto& r) { return r.category == last_category; }),
            0);
  EXPECT_EQ(run.state.position, category_position(last_category));
  EXPECT_EQ(run.state.page_number, 1u);

  // A category that keeps changing: three restarts, then the limit.
  int flips = 0;
  run.port.before_list = [&](std::uint8_t c, const std::optional<std::string>&) {
    if (c == last_category)
      run.port.market.pages[c][0][0] = testing::scripted_row(c, std::to_string(880000 + flips++));
  };
  base::Result<StepOutcome> outcome;
  for (int i = 0; i < 50; ++i) {
    run.port.budget = 2;
    outcome = run.window();
    if (!outcome || *outcome != StepOutcome::kYielded) break;
  }
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().code, cc::kReplayConflict);
  EXPECT_TRUE(run.state.restart_limit_hit);
  ASSERT_TRUE(run.state.last_diagnostic);
  EXPECT_EQ(run.state.last_diagnostic->reasons.back(), "RESTART_LIMIT");
  EXPECT_LE(run.state.restart_log.size(), kRestartLogMax);
}

TEST(CollectionEngine, RestartLogKeepsSixteenEntries) {
  EngineRun run(scripted_market(9, 5));
  for (int i = 0; i < 20; ++i) {
    run.state.restarts_by_category.clear();  // a fresh budget each time
    ASSERT_TRUE(restart_scope(run.state, run.context, 0, {"TOTAL_CHANGED"}, RestartRequest{"savePrecheck", 1}));
  }
  EXPECT_EQ(run.state.restarts, 20u);
  EXPECT_EQ(run.state.restart_log.size(), kRestartLogMax);
  EXPECT_EQ(run.state.reason_counts["TOTAL_CHANGED"], 20u);
}

TEST(CollectionEngine, GenerationBumpBeforeCommitCancelsAndLeavesNoRows) {
  EngineRun run(scripted_market(9, 5));
  // The connection moves on between the save's BEGIN and its COMMIT.
  run.connection.on_commit = [&](std::uint64_t) { run.connection.generation = 2; };
  auto outcome = run.window();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().code, cc::kCancelled);
  EXPECT_EQ(run.count("market_pages"), 0);
  EXPECT_EQ(run.count("market_cursors"), 0);
  EXPECT_EQ(run.count("market_typed_pages"), 0);
  EXPECT_EQ(run.count("market_page_resume"), 0);
  EXPECT_EQ(run.count("market_typed_receipts"), 0);
  EXPECT_TRUE(run.state.pending_save);  // a later call tries the save again
}

TEST(CollectionEngine, ResentPageIsReplayedAndAChangedOneConflicts) {
  EngineRun run(scripted_market(9, 5));
  run.port.budget = 1;
  ASSERT_EQ(*run.window(), StepOutcome::kYielded);
  ASSERT_EQ(run.state.traversal.size(), 1u);
  const auto& saved = run.state.typed_pages.front();
  const auto receipts = run.count("market_typed_receipts");
  // The same page again: accepted without a write.
  ASSERT_TRUE(collection_page_save(run.context, saved.page, saved.typed));
  EXPECT_EQ(run.count("market_typed_receipts"), receipts);
  // The same page number with other content: a conflict, the store's code kept.
  auto changed = saved.page;
  changed.observed_at += 1;
  auto refused = collection_page_save(run.context, changed, saved.typed);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, cc::kCheckpointConflict);
}

TEST(CollectionEngine, ResentLedgerBatchKeepsTheRevisionAndAChangedOneConflicts) {
  EngineRun run(scripted_market(18, 3));
  base::Result<StepOutcome> outcome;
  for (int i = 0; i < 40; ++i) {
    outcome = run.window();
    if (!outcome || *outcome != StepOutcome::kYielded) break;
  }
  ASSERT_TRUE(outcome) << outcome.error().code;
  ASSERT_EQ(*outcome, StepOutcome::kCompleted);
  auto ledger = legacy::legacy_store_open_create(run.context.ledger_path.string()).value();
  auto revision = [&] {
    auto stmt = ledger.db().prepare("SELECT coalesce(sum(revision),0) FROM ledger_overlay_scopes").value();
    EXPECT_TRUE(stmt.step().value());
    return stmt.i64(0).value();
  };
  const auto before = revision();
  ASSERT_GT(before, 0);
  // The first saved page of the active run, sent again as the hand-over sent it.
  const auto& first = run.state.typed_pages.front();
  const auto& active = run.context.runs[0];
  auto pair = nm::market_typed_page_pair_check(run.store, nm::market_scope_key(run.scope).value(), active, first.page)
                  .value()
                  .value();
  const auto binding = legacy::overlay_native_binding_digest(run.scope).value();
  auto batch = collection_page_batch(run.scope, active, pair, binding, 0, std::nullopt);
  auto again = collection_page_batch_apply(ledger, batch);
  ASSERT_TRUE(again) << again.error().code;
  EXPECT_TRUE(again->replayed);
  EXPECT_EQ(revision(), before);
  batch.rows[0].size = "999";
  auto changed = collection_page_batch_apply(ledger, batch);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().code, cc::kLedgerConflict);
  EXPECT_EQ(revision(), before);
}

TEST(CollectionEngine, KilledRunResumesFromTheStoreWithoutSavingAPageTwice) {
  auto market = scripted_market(36, 3);
  const std::size_t pages = page_count(market);
  EngineRun run(market);
  // A child process collects on the same files and is killed in the middle of a page save.
  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    auto store = nm::market_store_open((run.dir.path() / "market.sqlite3").string());
    if (!store) ::_exit(3);
    store->bound = run.scope;
    run.context.store = &*store;
    run.connection.on_commit = [](std::uint64_t n) {
      if (n == 6) ::kill(::getpid(), SIGKILL);
    };
    for (int i = 0; i < 40; ++i) (void)run.window();
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);

  // The stores open cleanly; the saved pages come back as the engine's walk.
  auto store = nm::market_store_open((run.dir.path() / "market.sqlite3").string());
  ASSERT_TRUE(store) << store.error().code;
  store->bound = run.scope;
  ASSERT_TRUE(legacy::legacy_store_open_create(run.context.ledger_path.string()));
  run.store = std::move(*store);
  run.context.store = &run.store;
  const auto saved = run.count("market_pages");
  ASSERT_GT(saved, 0);
  ASSERT_LT(saved, static_cast<std::int64_t>(pages));
  std::vector<nm::TypedPage> typed;
  for (const auto& market_run : run.context.runs) {
    auto material = nm::market_run_resume_material_load(run.store, nm::market_scope_key(run.scope).value(),
                                                        market_run, {});
    ASSERT_TRUE(material) << material.error().code;
    ASSERT_TRUE(*material);
    for (auto& entry : (*material)->entries) typed.push_back(entry.typed);
  }
  ASSERT_TRUE(engine_resume_from_checkpoints(run.state, typed));
  EXPECT_TRUE(run.state.replay_requested);
  EXPECT_EQ(run.state.traversal.size(), static_cast<std::size_t>(saved));
  base::Result<StepOutcome> outcome;
  for (int i = 0; i < 40; ++i) {
    outcome = run.window();
    if (!outcome || *outcome != StepOutcome::kYielded) break;
  }
  ASSERT_TRUE(outcome) << outcome.error().code;
  EXPECT_EQ(*outcome, StepOutcome::kCompleted);
  EXPECT_EQ(run.count("market_pages"), static_cast<std::int64_t>(pages));
  EXPECT_EQ(run.phase(0), "published");
}

TEST(CollectionEngine, ResumeRefusesAGapInTheChainAndLeavesTheStateAlone) {
  EngineRun run(scripted_market(27, 3));
  run.port.budget = 6;
  ASSERT_EQ(*run.window(), StepOutcome::kYielded);
  ASSERT_GE(run.state.typed_pages.size(), 3u);
  std::vector<nm::TypedPage> typed;
  for (const auto& t : run.state.typed_pages) typed.push_back(t.typed);
  // Given in reverse order, they are sorted into the walk.
  std::reverse(typed.begin(), typed.end());
  auto fresh = engine_state_new_locked(run.shared);
  ASSERT_TRUE(engine_resume_from_checkpoints(fresh, typed));
  EXPECT_EQ(fresh.position, run.state.position);
  EXPECT_EQ(fresh.page_number, run.state.page_number);
  EXPECT_EQ(fresh.next_cursor, run.state.next_cursor);
  // Without the first page the chain does not start at page 1 of the first category.
  auto gap = engine_state_new_locked(run.shared);
  typed.pop_back();
  EXPECT_EQ(engine_resume_from_checkpoints(gap, typed).error().code, cc::kReplayConflict);
  EXPECT_TRUE(gap.traversal.empty());
  EXPECT_EQ(gap.position, 0u);
  EXPECT_EQ(engine_resume_from_checkpoints(gap, {}).error().code, cc::kReplayConflict);
}

TEST(CollectionEngine, SeamMismatchAfterTheRestartsWidensTheBoundaryReplayOnce) {
  EngineRun run(scripted_market(27, 2));
  run.port.budget = 4;  // selling_bidding pages 1 and 2, then selling_pending pages 1 and 2
  ASSERT_EQ(*run.window(), StepOutcome::kYielded);
  const auto category = run.state.traversal.back().category;
  run.state.restarts_by_category[std::string(category_name(category))] = 3;  // its restarts used up
  const std::size_t last = run.state.traversal.size() - 1;
  // The seam replay meets a changed last page: the replay widens to the category's first page.
  run.port.market.pages[category][run.state.traversal.back().page - 1][0] = testing::scripted_row(category, "555001");
  run.port.budget = 1;
  ASSERT_EQ(*run.window(), StepOutcome::kYielded);
  EXPECT_FALSE(run.state.boundary_replay);
  std::size_t first = last;
  while (first > 0 && run.state.traversal[first - 1].category == category) --first;
  ASSERT_LT(first, last);
  EXPECT_EQ(run.state.replay_position, first);
  EXPECT_EQ(run.state.restarts, 0u);
}

TEST(CollectionEngine, SavePrecheckRestartsTheCategoryThenFails) {
  struct Case {
    const char* reason;
    std::function<void(testing::ScriptedMarket&)> change;
  };
  const std::vector<Case> cases = {
      {"DUPLICATE_ROW",
       [](testing::ScriptedMarket& m) { m.pages[1][1][0] = m.pages[1][0][0]; }},  // a row listed on two pages
      {"TOTAL_CHANGED", [](testing::ScriptedMarket& m) { m.totals[{1, 1}] = 99; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    auto market = scripted_market(36, 2);
    c.change(market);
    EngineRun run(market);
    base::Result<StepOutcome> outcome;
    for (int i = 0; i < 20; ++i) {
      outcome = run.window();
      if (!outcome || *outcome != StepOutcome::kYielded) break;
    }
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, cc::kReplayConflict);
    EXPECT_EQ(run.state.restarts, 3u);
    ASSERT_FALSE(run.state.restart_log.empty());
    EXPECT_EQ(run.state.restart_log[0].mode, "savePrecheck");
    EXPECT_EQ(run.state.restart_log[0].category, "selling_pending");
    EXPECT_EQ(run.state.restart_log[0].rules, std::vector<std::string>{c.reason});
    ASSERT_TRUE(run.state.last_diagnostic);
    EXPECT_EQ(run.state.last_diagnostic->failure_point, "save_precheck");
    EXPECT_EQ(run.state.last_diagnostic->reasons, (std::vector<std::string>{c.reason, "RESTART_LIMIT"}));
    // The restarted category keeps only its page 1 read again; the store's current runs
    // hold exactly the recorded pages.
    for (const auto& r : run.state.traversal) EXPECT_TRUE(r.category == 0 || (r.category == 1 && r.page == 1));
    std::int64_t stored = 0;
    for (const auto& market_run : run.context.runs)
      stored += nm::market_run_pages_load(run.store, run.scope, market_run).value().size();
    EXPECT_EQ(stored, static_cast<std::int64_t>(run.state.traversal.size()));
  }
}

TEST(CollectionEngine, RefreshRunFindsUnchangedPagesAndCompletesWithoutTheHandOver) {
  auto market = scripted_market(36, 2);
  EngineRun run(market);
  base::Result<StepOutcome> outcome;
  for (int i = 0; i < 40; ++i) {
    outcome = run.window();
    if (!outcome || *outcome != StepOutcome::kYielded) break;
  }
  ASSERT_TRUE(outcome) << outcome.error().code;
  ASSERT_EQ(*outcome, StepOutcome::kCompleted);
  publish_traversal_signatures(run.state);

  // A refresh run on new market runs: history categories are read on page 1 only.
  const std::int64_t now = base::epoch_seconds_saturating(run.wall);
  run.context.runs = {nm::market_run_insert(run.store, run.scope, "active", now).value(),
                      nm::market_run_insert(run.store, run.scope, "history", now).value()};
  run.state = engine_state_new(true, run.shared);
  run.connection.states.clear();
  std::vector<std::pair<std::uint8_t, bool>> reads;  // (category, with cursor)
  run.port.before_list = [&](std::uint8_t c, const std::optional<std::string>& cursor) {
    reads.emplace_back(c, cursor.has_value());
  };
  for (int i = 0; i < 40; ++i) {
    outcome = run.window();
    if (!outcome || *outcome != StepOutcome::kYielded) break;
  }
  ASSERT_TRUE(outcome) << outcome.error().code << " "
                       << run.context.market_error.value_or("");
  EXPECT_EQ(*outcome, StepOutcome::kRefreshComplete);
  EXPECT_FALSE(run.state.full_replay_started);
  EXPECT_EQ(std::count(reads.begin(), reads.end(), std::pair<std::uint8_t, bool>{2, true}), 0);
  EXPECT_EQ(std::count(reads.begin(), reads.end(), std::pair<std::uint8_t, bool>{7, true}), 0);
  EXPECT_EQ(run.state.refresh_pages_checked, run.state.traversal.size());
  EXPECT_EQ(run.state.refresh_pages_unchanged, run.state.refresh_pages_checked);
  EXPECT_EQ(std::count(run.connection.states.begin(), run.connection.states.end(), "savingPage"), 0);
  EXPECT_EQ(run.phase(0), "collecting");
}

TEST(CollectionEngine, ConnectionLostAtTheFirstLedgerCommitCancelsWithoutLedgerRows) {
  EngineRun run(scripted_market(18, 3));
  // The first page's market commit goes through; the next commit, the first of its
  // hand-over to the ledger (the ledger's verified open), finds the connection moved on.
  run.connection.on_commit = [&](std::uint64_t n) {
    if (n == 2) run.connection.generation = 2;
  };
  auto outcome = run.window();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().code, cc::kCancelled);
  EXPECT_EQ(run.count("market_pages"), 1);
  EXPECT_EQ(run.phase(0), "collecting");
  EXPECT_TRUE(run.context.synced_pages.empty());
  EXPECT_EQ(run.ledger_count("ledger_overlay_batches"), 0);
}

TEST(CollectionEngine, EachPageReachesTheLedgerAtItsSave) {
  auto market = scripted_market(18, 3);
  const std::size_t pages = page_count(market);
  EngineRun run(market);
  run.port.budget = 1;
  ASSERT_EQ(*run.window(), StepOutcome::kYielded);
  ASSERT_EQ(run.state.traversal.size(), 1u);
  const auto& first = run.state.typed_pages.front().page;
  EXPECT_TRUE(run.context.synced_pages.contains({first.category, first.page}));
  EXPECT_EQ(run.ledger_count("ledger_overlay_batches", run.context.runs[0].run_id), 1);
  run.port.budget = 1'000;
  base::Result<StepOutcome> outcome;
  for (int i = 0; i < 40; ++i) {
    outcome = run.window();
    if (!outcome || *outcome != StepOutcome::kYielded) break;
  }
  ASSERT_TRUE(outcome) << outcome.error().code;
  ASSERT_EQ(*outcome, StepOutcome::kCompleted);
  // Every page once, at its save; the hand-over found them all applied.
  std::size_t with_rows = 0;
  for (const auto& t : run.state.typed_pages) with_rows += t.page.rows.empty() ? 0 : 1;
  EXPECT_EQ(run.context.synced_pages.size(), pages);
  EXPECT_EQ(run.ledger_count("ledger_overlay_batches"), static_cast<std::int64_t>(with_rows));
  EXPECT_EQ(run.ledger_count("ledger_overlay_whole_receipts"), 2);
  EXPECT_EQ(run.phase(0), "published");
  EXPECT_EQ(run.phase(1), "published");
}

TEST(CollectionEngine, FailedPageHandOverKeepsTheSaveAndStopsTheRunAtTheNextBoundary) {
  EngineRun run(scripted_market(18, 3));
  std::filesystem::remove(run.context.ledger_path);
  {
    std::ofstream foreign(run.context.ledger_path, std::ios::binary);
    foreign << "not a ledger";
  }
  auto outcome = run.window();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().code, cc::kLedgerUncertain);
  EXPECT_EQ(run.context.sticky_error, std::optional<std::string>(cc::kLedgerUncertain));
  EXPECT_EQ(run.count("market_pages"), 1);
  EXPECT_EQ(run.state.traversal.size(), 1u);  // the save stood
  EXPECT_TRUE(run.context.synced_pages.empty());
}

TEST(CollectionEngine, CategoryRestartHandsTheStandingPagesToTheLedgerAgain) {
  struct Case {
    const char* name;
    bool quiet;
    bool forget_synced;  // the pages' first hand-over is not remembered
    bool expect_again;
  };
  const Case cases[] = {
      {"loud run: every standing page", false, true, true},
      {"quiet run: the pages that had reached the ledger", true, false, true},
      {"quiet run: none that had not", true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineRun run(scripted_market(27, 3));
    run.context.quiet = c.quiet;
    run.port.budget = 5;
    ASSERT_EQ(*run.window(), StepOutcome::kYielded);
    const auto first_category = run.state.traversal.front().category;
    const auto last_category = run.state.traversal.back().category;
    ASSERT_NE(first_category, last_category);
    // Every page but the restarted category's stands in the new runs.
    const auto standing = std::count_if(run.state.traversal.begin(), run.state.traversal.end(),
                                        [&](const auto& r) { return r.category != last_category; });
    ASSERT_GT(standing, 0);
    if (c.forget_synced) run.context.synced_pages.clear();
    const std::string old_run = run.context.runs[0].run_id;
    auto& pages = run.port.market.pages[last_category];
    pages[run.state.traversal.back().page - 1][0] = testing::scripted_row(last_category, "777001");
    run.port.budget = 1;  // the seam read only: it no longer matches, the category restarts
    ASSERT_EQ(*run.window(), StepOutcome::kYielded);
    ASSERT_EQ(run.state.restarts, 1u);
    const std::string new_run = run.context.runs[0].run_id;
    ASSERT_NE(new_run, old_run);
    EXPECT_EQ(run.ledger_count("ledger_overlay_batches", new_run), c.expect_again ? standing : 0);
    EXPECT_FALSE(run.context.sticky_error);
  }
}

TEST(CollectionEngine, DetailChangedInTheFullReplayRestartsTheCategoryInPlace) {
  auto market = scripted_market(27, 3);
  market.pages[0][0].push_back(testing::scripted_pending_row("900001"));
  market.details["900001"] = testing::scripted_detail("900001");
  EngineRun run(market);
  bool changed = false;
  base::Result<StepOutcome> outcome;
  for (int i = 0; i < 200; ++i) {
    run.port.budget = 1;
    outcome = run.window();
    if (!outcome || *outcome != StepOutcome::kYielded) break;
    if (run.state.full_replay_started && !changed) {
      run.port.market.details["900001"] = testing::scripted_detail("900001", 101000);
      changed = true;
    }
  }
  ASSERT_TRUE(changed);
  ASSERT_TRUE(outcome) << outcome.error().code;
  EXPECT_EQ(*outcome, StepOutcome::kCompleted);
  ASSERT_EQ(run.state.restart_log.size(), 1u);
  const auto& entry = run.state.restart_log[0];
  EXPECT_EQ(entry.mode, "fullReplay");
  EXPECT_EQ(entry.category, "selling_bidding");
  ASSERT_GE(entry.rules.size(), 2u);
  EXPECT_EQ(entry.rules[0], "REPLAY_MISMATCH");
  EXPECT_NE(std::find(entry.rules.begin(), entry.rules.end(), "DETAILS_CHANGED"), entry.rules.end());
  // The category read again sits where it was, before the categories that followed it.
  EXPECT_EQ(run.state.traversal.front().category, 0);
  EXPECT_EQ(run.phase(0), "published");
}

// ---- failed detail reads: anchors, late rows ----

// Windows until the run completes, fails with a code not in `passing`, or `most` windows
// have run; the codes met on the way are counted in `seen`.
base::Result<StepOutcome> run_windows(EngineRun& run, std::map<std::string, int>* seen = nullptr,
                                      const std::set<std::string>& passing = {}, int most = 80) {
  base::Result<StepOutcome> outcome;
  for (int i = 0; i < most; ++i) {
    outcome = run.window();
    if (!outcome) {
      if (seen) ++(*seen)[outcome.error().code];
      if (passing.contains(outcome.error().code)) continue;
      return outcome;
    }
    if (*outcome != StepOutcome::kYielded) return outcome;
  }
  return outcome;
}

// A market with two selling_bidding rows that need their details.
testing::ScriptedMarket two_pending_market() {
  auto market = scripted_market(18, 4);
  for (const std::string id : {"900001", "900002"}) {
    market.pages[0][0].push_back(testing::scripted_pending_row(id));
    market.details[id] = testing::scripted_detail(id);
  }
  return market;
}

void remove_row(testing::ScriptedMarket& market, std::uint8_t category, const std::string& id) {
  for (auto& page : market.pages[category])
    std::erase_if(page, [&](const std::string& row) { return row.find(id) != std::string::npos; });
}

TEST(CollectionEngineDetailFailure, NotFoundRowThatLeftTheListIsDroppedWithoutReReadingResolvedRows) {
  EngineRun run(two_pending_market());
  run.port.detail_failures["900002"] = {testing::scripted_not_found()};
  run.port.after_detail_failure = [&](const std::string& id) { remove_row(run.port.market, 0, id); };
  std::uint64_t first_page_reads = 0;
  run.port.before_list = [&](std::uint8_t c, const std::optional<std::string>& cursor) {
    if (c == 0 && !cursor && !run.state.full_replay_started) ++first_page_reads;
  };
  auto outcome = run_windows(run);
  ASSERT_TRUE(outcome) << outcome.error().code;
  EXPECT_EQ(*outcome, StepOutcome::kCompleted);
  EXPECT_EQ(first_page_reads, 2u);  // read again behind the anchor
  // The row resolved before the anchor took its detail from the cache on the re-read;
  // the full replay reads it once more.
  EXPECT_EQ(run.port.detail_reads_by_id["900001"], 2u);
  EXPECT_EQ(run.port.detail_reads_by_id["900002"], 1u);
  EXPECT_EQ(run.phase(0), "published");
}

TEST(CollectionEngineDetailFailure, NotFoundRowStillListedIsReportedAndRemembered) {
  struct Case {
    const char* name;
    bool known_in_ring;              // the row is already remembered for its page
    std::uint64_t first_page_reads;  // list reads of the page in the failing window
  };
  for (const Case& c : {Case{"anchored, then still listed", false, 2}, Case{"already remembered", true, 1}}) {
    SCOPED_TRACE(c.name);
    EngineRun run(two_pending_market());
    run.port.detail_failures["900002"] = {testing::scripted_not_found()};
    if (c.known_in_ring) recent_rows_push(*run.shared, 0, 1, "selling:900002");
    std::uint64_t first_page_reads = 0;
    run.port.before_list = [&](std::uint8_t cat, const std::optional<std::string>& cursor) {
      if (cat == 0 && !cursor) ++first_page_reads;
    };
    auto failed = run.window();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, cc::kInvalidPage);
    ASSERT_TRUE(run.state.last_diagnostic);
    EXPECT_EQ(run.state.last_diagnostic->failure_point, "executor_detail");
    EXPECT_EQ(first_page_reads, c.first_page_reads);
    ASSERT_TRUE(run.state.open_page);  // the page stays open for the next window
    {
      auto data = run.shared->data.lock_any();
      ASSERT_EQ(data->recent_rows.size(), 1u);
      EXPECT_EQ(data->recent_rows[0].key, "selling:900002");
      EXPECT_EQ(data->recent_rows[0].page, 1u);
      EXPECT_EQ(data->recent_rows[0].category, 0u);
    }
    // The detail answers again: the run goes on and forgets the row.
    auto outcome = run_windows(run);
    ASSERT_TRUE(outcome) << outcome.error().code;
    EXPECT_EQ(*outcome, StepOutcome::kCompleted);
    EXPECT_TRUE(run.shared->data.lock_any()->recent_rows.empty());
  }
}

TEST(CollectionEngineDetailFailure, OneAnchorPerCall) {
  EngineRun run(two_pending_market());
  run.port.detail_failures["900001"] = {testing::scripted_not_found()};
  run.port.detail_failures["900002"] = {testing::scripted_not_found()};
  run.port.after_detail_failure = [&](const std::string& id) {
    if (id == "900001") remove_row(run.port.market, 0, id);
  };
  auto failed = run.window();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, cc::kInvalidPage);
  ASSERT_TRUE(run.state.last_diagnostic);
  EXPECT_EQ(run.state.last_diagnostic->failure_point, "executor_detail");
  EXPECT_EQ(run.port.detail_reads_by_id["900002"], 1u);
}

// A selling_finished row whose settlement facts only its detail has.
std::string finished_pending_row(const std::string& id) {
  return R"({"ask_id":)" + id +
         R"(,"product":{"id":701,"name":"Adidas Samba OG","model_no":"B75806"},"size":"255","status":"정산완료"})";
}
std::string finished_detail(const std::string& id) {
  return R"({"data":{"id":)" + id +
         R"(,"product":{"id":701,"name":"Adidas Samba OG","model_no":"B75806"},"size":"255","status":"정산완료","price":"139,000","fee":"-8,340","payout_amount":130660,"transaction":{"date_created":"2024-02-28T14:10:00+09:00","date_paid":"2024-03-04"}}})";
}

testing::ScriptedMarket late_row_market() {
  auto market = two_pending_market();
  market.pages[2][0].push_back(finished_pending_row("930001"));
  market.details["930001"] = finished_detail("930001");
  return market;
}

TEST(CollectionEngineDetailFailure, HistoryDetailThatKeepsFailingIsAcceptedAsLate) {
  struct Case {
    const char* name;
    bool listed;              // the key is already in the shared late set
    std::size_t left_out;     // keys already left out in the run
    int failures;             // server errors before acceptance (or the limit)
    bool accepted;
  };
  for (const Case& c : {Case{"third failure", false, 0, 3, true}, Case{"listed: first failure", true, 0, 1, true},
                        Case{"ten keys left out already", false, 10, 4, false}}) {
    SCOPED_TRACE(c.name);
    EngineRun run(late_row_market());
    run.port.detail_failures["930001"] = std::vector<testing::ScriptedDetailFailure>(
        static_cast<std::size_t>(c.failures), testing::scripted_server_error());
    if (c.listed) run.shared->data.lock_any()->late_keys.insert("selling:930001");
    for (std::size_t i = 0; i < c.left_out; ++i) run.state.left_out_keys.insert("selling:99999" + std::to_string(i));
    std::map<std::string, int> seen;
    auto outcome = run_windows(run, &seen, {std::string(cc::kNetwork)});
    EXPECT_EQ(seen[std::string(cc::kNetwork)], c.accepted ? c.failures - 1 : c.failures);
    EXPECT_EQ(run.state.late_accepted, c.accepted);
    EXPECT_EQ(run.state.left_out_keys.contains("selling:930001"), c.accepted);
    ASSERT_TRUE(run.state.first_detail_5xx);
    if (c.accepted) {
      ASSERT_TRUE(outcome) << outcome.error().code;
      EXPECT_EQ(*outcome, StepOutcome::kCompleted);
      // Left unresolved on its page, and never read again by the full replay.
      EXPECT_EQ(run.port.detail_reads_by_id["930001"], static_cast<std::uint64_t>(c.failures));
      const auto history = std::find_if(run.state.traversal.begin(), run.state.traversal.end(),
                                        [](const TraversalPageRecord& r) { return r.category == 2; });
      ASSERT_NE(history, run.state.traversal.end());
      EXPECT_EQ(history->unresolved_ids, std::vector<std::string>{"930001"});
      EXPECT_TRUE(run.shared->data.lock_any()->late_keys.contains("selling:930001"));
      EXPECT_EQ(run.phase(1), "published");
    } else {
      // The failures ran out and the detail answered: resolved the ordinary way.
      ASSERT_TRUE(outcome) << outcome.error().code;
      EXPECT_EQ(*outcome, StepOutcome::kCompleted);
    }
  }
}

TEST(CollectionEngineDetailFailure, FullReplayRowResolvedBeforeRestartsItsCategoryWhenItKeepsFailing) {
  EngineRun run(late_row_market());
  bool armed = false;
  run.port.before_list = [&](std::uint8_t c, const std::optional<std::string>&) {
    if (c == 2 && run.state.full_replay_started && !armed) {
      armed = true;
      run.port.detail_failures["930001"] =
          std::vector<testing::ScriptedDetailFailure>(6, testing::scripted_server_error());
    }
  };
  std::map<std::string, int> seen;
  auto outcome = run_windows(run, &seen, {std::string(cc::kNetwork)});
  ASSERT_TRUE(armed);
  ASSERT_TRUE(outcome) << outcome.error().code;
  EXPECT_EQ(*outcome, StepOutcome::kCompleted);
  EXPECT_EQ(seen[std::string(cc::kNetwork)], 5);
  EXPECT_EQ(run.state.reason_counts["LATE_UNCONFIRMED"], 1u);
  ASSERT_FALSE(run.state.restart_log.empty());
  EXPECT_EQ(run.state.restart_log.back().category, "selling_finished");
  EXPECT_EQ(run.state.restart_log.back().mode, "fullReplay");
  EXPECT_TRUE(run.state.late_accepted);
}

TEST(CollectionEngineDetailFailure, DetailThatDoesNotFitItsRowKeepsAProbeWithoutItsValues) {
  auto market = two_pending_market();
  market.details["900002"] = testing::scripted_detail("900003");  // another ask's reply under this id
  EngineRun run(market);
  auto failed = run.window();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, cc::kPageNeedsCheck);
  ASSERT_TRUE(run.state.last_diagnostic);
  EXPECT_EQ(run.state.last_diagnostic->failure_point, "resolve_pending");
  ASSERT_TRUE(run.state.last_diagnostic->detail);
  const DetailProbe& probe = *run.state.last_diagnostic->detail;
  ASSERT_TRUE(probe.binding);
  EXPECT_EQ(probe.binding->requested, "canonical");
  ASSERT_TRUE(probe.binding->fields.contains("id"));
  EXPECT_EQ(probe.binding->fields.at("id").pattern, "digits");
  EXPECT_EQ(probe.binding->fields.at("id").vs_request, "mismatch");
  EXPECT_TRUE(probe.data);
}

// ---- stored details of history rows ----

// A minute later, the scope's next collection on the same stores and shared state.
void start_next_collection(EngineRun& run) {
  run.wall.advance_ms(60'000);
  run.state = engine_state_new_locked(run.shared);
  run.context.synced_pages.clear();
  run.context.kept_receipts.clear();
  run.context.binding.reset();
  run.context.runs = nm::market_runs_open_next(run.store, run.scope, {"active", "history"},
                                               base::epoch_seconds_saturating(run.wall))
                         .value();
}

TEST(CollectionEngineStoredDetails, HistoryRowTakesTheDetailAnEarlierRunStored) {
  auto market = scripted_market(18, 4);
  market.pages[2][0].push_back(finished_pending_row("930001"));
  market.details["930001"] = finished_detail("930001");
  EngineRun run(market);
  auto first = run_windows(run);
  ASSERT_TRUE(first) << first.error().code;
  ASSERT_EQ(*first, StepOutcome::kCompleted);
  EXPECT_EQ(run.port.detail_reads_by_id["930001"], 2u);
  // A resume from saved pages knows which history rows took a stored detail: none yet.
  auto resumed_keys = [&] {
    std::vector<nm::TypedPage> typed;
    for (const auto& t : run.state.typed_pages) typed.push_back(t.typed);
    auto resumed = engine_state_new_locked(run.shared);
    EXPECT_TRUE(engine_resume_from_checkpoints(resumed, typed));
    return resumed.used_stored_details;
  };
  EXPECT_TRUE(resumed_keys().empty());

  // The next collection of the scope: its history row comes from the stored detail, in
  // the first pass and again in the full replay.
  start_next_collection(run);
  auto second = run_windows(run);
  ASSERT_TRUE(second) << second.error().code;
  EXPECT_EQ(*second, StepOutcome::kCompleted);
  EXPECT_EQ(run.port.detail_reads_by_id["930001"], 2u);
  EXPECT_TRUE(run.state.used_stored_details.contains("selling:930001"));
  EXPECT_EQ(resumed_keys(), std::set<std::string>{"selling:930001"});
}

TEST(CollectionEngineStoredDetails, ReplayedStoredDetailThatNoLongerFitsRestartsItsCategory) {
  auto market = scripted_market(18, 4);
  market.pages[2][0].push_back(finished_pending_row("930001"));
  market.details["930001"] = finished_detail("930001");
  EngineRun run(market);
  ASSERT_EQ(run_windows(run).value(), StepOutcome::kCompleted);
  start_next_collection(run);
  // Between the first pass and the full replay the stored row stops fitting its list row.
  bool changed = false;
  run.port.before_list = [&](std::uint8_t c, const std::optional<std::string>&) {
    if (c == 2 && run.state.full_replay_started && !changed && run.state.stored_details) {
      run.state.stored_details->at({"selling_finished", "930001"}).list_signature = std::string(64, '0');
      changed = true;
    }
  };
  auto outcome = run_windows(run);
  ASSERT_TRUE(changed);
  ASSERT_TRUE(outcome) << outcome.error().code;
  EXPECT_EQ(*outcome, StepOutcome::kCompleted);
  EXPECT_EQ(run.state.reason_counts["STORED_DETAIL_MISMATCH"], 1u);
  ASSERT_FALSE(run.state.restart_log.empty());
  EXPECT_EQ(run.state.restart_log.back().category, "selling_finished");
  // The category read again took the marketplace's detail instead.
  EXPECT_EQ(run.port.detail_reads_by_id["930001"], 4u);
}

TEST(CollectionEngine, CompletedRunOpensTheScopesNextRunsOnce) {
  EngineRun run(scripted_market(18, 6));
  auto outcome = run_windows(run);
  ASSERT_TRUE(outcome) << outcome.error().code;
  ASSERT_EQ(*outcome, StepOutcome::kCompleted);
  auto collecting = [&] {
    auto stmt = run.store.db.prepare("SELECT count(*) FROM market_runs WHERE phase='collecting'").value();
    EXPECT_TRUE(stmt.step().value());
    return stmt.i64(0).value();
  };
  EXPECT_EQ(collecting(), 2);
  // Opening again replaces the unused runs instead of adding to them.
  ASSERT_TRUE(nm::market_runs_open_next(run.store, run.scope, {"active", "history"},
                                        base::epoch_seconds_saturating(run.wall)));
  EXPECT_EQ(collecting(), 2);
}

}  // namespace
}  // namespace nivra::app
