// Run control driving the real collection engine over a scripted marketplace: a run
// from its start to the published result, a read budget that pauses the run and a
// resume that finishes it, and the failure record made from the engine's state.
// Time runs on fake clocks; the tests wait on the collection's condition variable.
#include "collection/engine_window.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <functional>
#include <random>
#include <set>
#include <thread>

#include "collection/collection_failure_codes.hpp"
#include "collection/collection_refresh.hpp"
#include "product/photo_url_cache.hpp"
#include "collection/connection_collection.hpp"
#include "connection/connection_binding.hpp"
#include "nivra-legacy/repository.hpp"
#include "nivra-market/kream_row.hpp"
#include "nivra-market/market_runs.hpp"
#include "nivra-market/repository.hpp"
#include "support/collection_run_support.hpp"
#include "support/collection_script.hpp"
#include "support/road_fixture.hpp"

namespace nivra::app {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedReadPort;
using testing::scripted_market;

constexpr std::int64_t kStart = 1'709'607'600;  // after every date of the scripted rows

// Each window reads through the one scripted marketplace of the test.
class ForwardPort final : public CollectionReadPort {
 public:
  explicit ForwardPort(ScriptedReadPort& to) : to_(to) {}
  base::Result<market::KreamListPage> list(std::uint8_t category, const std::optional<std::string>& cursor) override {
    return to_.list(category, cursor);
  }
  base::Result<DetailReply> detail(std::string_view row_id) override { return to_.detail(row_id); }

 private:
  ScriptedReadPort& to_;
};

struct EngineRunFixture {
  std::filesystem::path dir;
  testing::RoadFixture road;
  base::FakeWallClock wall;
  base::FakeMonotonicClock mono;
  ScriptedReadPort port;
  CollectionState* state = nullptr;
  std::optional<CheckedBinding> binding;
  testing::RunThreads threads;  // last: joined first

  explicit EngineRunFixture(testing::ScriptedMarket market) : port(std::move(market)) {
    std::random_device rd;
    dir = std::filesystem::temp_directory_path() / ("nivra-window-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(dir);
    (void)legacy::legacy_store_open_create((dir / "legacy.sqlite3").string()).value();
    road.connection->market_store_path = dir / "market.sqlite3";
    wall.set_ms(kStart * 1000);
    road.sign_in();
    road.connection->status.lock_any()->generation = 1;  // the market store binds a connected generation
    testing::initial_sync_fresh(*road.connection, mono.now());
    state = &collection_state(*road.connection);
    state->hooks.wall = &wall;
    state->hooks.mono = &mono;
    state->hooks.spawn = [this](std::string, std::function<void()> body) { return threads.spawn(std::move(body)); };
    state->hooks.step = std::make_shared<CollectionStepHooks>();
    EngineWindowHooks hooks;
    hooks.wall = &wall;
    hooks.mono = &mono;
    hooks.read_port = [this](CollectionStepContext&, std::optional<ReadFailureFacts>&)
        -> base::Result<std::unique_ptr<CollectionReadPort>> { return std::make_unique<ForwardPort>(port); };
    state->hooks.engine = engine_window_port(std::move(hooks));
    auto issued = connection_admission_check(road.connection, "lab-main");
    EXPECT_TRUE(issued.has_value());
    if (issued) binding = *issued;
  }
  ~EngineRunFixture() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  template <class Ready>
  bool until(Ready ready) {
    return testing::shared_until(*state, ready, 20s);
  }
  // Waits for the run to pause on its budget or to end; true when it paused.
  bool paused_or_ended() {
    EXPECT_TRUE(until([](const CollectionShared& s) {
      return !s.running || (s.status && s.status->phase == kPhasePausedBudget && !s.request_pending);
    }));
    auto shared = state->shared.lock_any();
    return shared->running.has_value();
  }
  CollectionStatus stored() { return *state->shared.lock_any()->status; }
  CollectionStatus start() {
    auto first = collection_run_start(road.connection, "lab-main", *binding);
    EXPECT_TRUE(first.has_value()) << (first ? "" : first.error().code);
    return first ? *first : CollectionStatus{};
  }
  // Reads shown by the pauses so far: each pause shows the reads of its own segment.
  std::uint64_t paused_reads = 0;
  // Resumes every pause until the run ends; the number of pauses.
  int resume_to_end(const CollectionStatus& first) {
    int pauses = 0;
    while (paused_or_ended() && pauses < 200) {
      ++pauses;
      const CollectionStatus paused = stored();
      EXPECT_EQ(collection_status_fault(paused, "lab-main"), std::nullopt) << paused.list_gets;
      paused_reads += paused.targets_used;
      auto resumed = collection_resume_run(*road.connection, "lab-main", *first.id);
      EXPECT_TRUE(resumed.has_value()) << resumed.error().code;
      if (!resumed) break;
    }
    threads.join_all();  // the run thread closes the market store as it ends
    return pauses;
  }
  std::int64_t count(const std::string& table) {
    auto db = base::Db::open((dir / "market.sqlite3").string()).value();
    auto stmt = db.prepare("SELECT count(*) FROM " + table).value();
    EXPECT_TRUE(stmt.step().value());
    return stmt.i64(0).value();
  }
};

std::size_t page_count(const testing::ScriptedMarket& m) {
  std::size_t n = 0;
  for (const auto& [c, pages] : m.pages) n += std::max<std::size_t>(pages.size(), 1);
  return n;
}

TEST(EngineWindow, StartRunsTheEngineToThePublishedResult) {
  auto market = scripted_market(45, 5);
  market.pages[0][0].push_back(testing::scripted_pending_row("900001"));
  market.details["900001"] = testing::scripted_detail("900001");
  EngineRunFixture f(market);
  const CollectionStatus first = f.start();
  f.resume_to_end(first);

  const CollectionStatus done = f.stored();
  EXPECT_EQ(done.phase, "complete");
  EXPECT_EQ(done.error_code, std::nullopt);
  EXPECT_TRUE(done.published && done.applied && done.cursor_closed);
  EXPECT_EQ(done.pages_stored, page_count(market));
  // The status counts the reads of the last segment; every segment's status passes the
  // status bounds, and together they count every read once.
  EXPECT_EQ(collection_status_fault(done, "lab-main"), std::nullopt);
  EXPECT_GT(f.paused_reads, 0u);
  EXPECT_EQ(f.paused_reads + done.targets_used, f.port.list_reads + f.port.detail_reads);
  EXPECT_EQ(f.count("market_pages"), static_cast<std::int64_t>(page_count(market)));
  // The completed run left its proof on the connection.
  auto status = f.road.connection->status.lock_any();
  ASSERT_TRUE(status->initial_sync_proof.has_value());
  EXPECT_EQ(status->initial_sync_proof->runs.size(), 2u);
}

TEST(EngineWindow, PhotoAddressesTheRunMeetsReachTheProductPhotoStore) {
  auto market = scripted_market(27, 3);
  const std::string photo = market::kream_hosts().image_origin + "/p/801.png";
  auto& row = market.pages[3][0][0];
  const std::string product = R"("product":{"id":801,)";
  ASSERT_NE(row.find(product), std::string::npos);
  row.replace(row.find(product), product.size(), product + R"("image_url":")" + photo + "\",");
  EngineRunFixture f(market);
  connection_state_set_data_dir(*f.road.connection, f.dir);
  const auto store = f.dir / kPhotoUrlStoreFile;
  f.resume_to_end(f.start());
  ASSERT_EQ(f.stored().phase, "complete");
  EXPECT_EQ(product_photo_url_get(store, "801"), photo);
  EXPECT_EQ(product_photo_url_get(store, "802"), std::nullopt);  // a row without a photo
}

TEST(EngineWindow, SpentReadBudgetPausesAndAResumeFinishesWithoutSavingTwice) {
  auto market = scripted_market(27, 3);
  EngineRunFixture f(market);
  f.port.budget = 3;
  const CollectionStatus first = f.start();
  ASSERT_TRUE(f.paused_or_ended());
  const CollectionStatus paused = f.stored();
  EXPECT_EQ(paused.phase, "pausedBudget");
  EXPECT_TRUE(paused.can_resume);
  EXPECT_EQ(paused.error_code, "COLLECTION_BUDGET_PAUSED");
  EXPECT_EQ(paused.idle_expires_at, kStart + 300);
  EXPECT_EQ(paused.targets_used, 3u);
  EXPECT_GT(paused.pages_stored, 0u);
  EXPECT_LT(paused.pages_stored, page_count(market));

  f.port.budget.reset();
  auto resumed = collection_resume_run(*f.road.connection, "lab-main", *first.id);
  ASSERT_TRUE(resumed.has_value()) << resumed.error().code;
  f.resume_to_end(first);
  const CollectionStatus done = f.stored();
  EXPECT_EQ(done.phase, "complete");
  EXPECT_TRUE(done.published);
  EXPECT_EQ(f.count("market_pages"), static_cast<std::int64_t>(page_count(market)));
  EXPECT_EQ(f.count("market_typed_receipts"), f.count("market_pages"));
}

TEST(EngineWindow, WaitingForegroundWorkGetsTheLockAtTheNextReadAndTheRunGoesOnAfter) {
  auto market = scripted_market(27, 3);
  EngineRunFixture f(market);
  f.state->hooks.lease_quiet = 0ns;
  const std::shared_ptr<WorkLock> lock = f.road.connection->work_lock;
  // During the second list read a foreground command starts waiting for the lock.
  std::optional<WorkLockGuard> foreground;
  std::atomic<bool> answered = false;
  std::jthread waiter;
  f.port.before_list = [&](std::uint8_t, const std::optional<std::string>&) {
    if (f.port.list_reads != 2 || waiter.joinable()) return;
    waiter = std::jthread([&] {
      foreground = connection_work_lock_acquire(lock, 30s);
      answered = true;
    });
    while (lock->waiters.load() == 0 && !answered.load()) std::this_thread::yield();
  };
  const CollectionStatus first = f.start();
  ASSERT_TRUE(f.paused_or_ended());
  waiter.join();
  // The window gave way before its next read, and the waiter continued the run's ticket.
  EXPECT_EQ(f.port.list_reads, 2u);
  const CollectionStatus paused = f.stored();
  EXPECT_EQ(paused.phase, "pausedBudget");
  EXPECT_EQ(paused.error_code, "COLLECTION_BUDGET_PAUSED");
  ASSERT_TRUE(foreground && foreground->acquired());
  EXPECT_TRUE(foreground->continued());
  EXPECT_EQ(foreground->ticket(), first.generation);
  foreground->release();

  auto resumed = collection_resume_run(*f.road.connection, "lab-main", *first.id);
  ASSERT_TRUE(resumed.has_value()) << resumed.error().code;
  f.resume_to_end(first);
  const CollectionStatus done = f.stored();
  EXPECT_EQ(done.phase, "complete");
  EXPECT_EQ(f.count("market_pages"), static_cast<std::int64_t>(page_count(market)));
  EXPECT_EQ(f.count("market_typed_receipts"), f.count("market_pages"));
}

// The ledger's records, as (kind, key) in key order.
std::vector<std::pair<std::string, std::string>> ledger_records(const std::filesystem::path& dir) {
  auto db = base::Db::open((dir / "legacy.sqlite3").string()).value();
  auto stmt = db.prepare("SELECT kind, record_key FROM ledger_overlay_records ORDER BY kind, record_key").value();
  std::vector<std::pair<std::string, std::string>> rows;
  while (stmt.step().value()) rows.emplace_back(stmt.text(0).value(), stmt.text(1).value());
  return rows;
}

TEST(EngineWindow, RunKilledMidwayLeavesBothStoresOpeningAndTheNextRunWritesNoLedgerRowTwice) {
  const auto market = scripted_market(36, 2);
  const std::size_t pages = page_count(market);
  // What one uninterrupted run reads and leaves in the ledger.
  std::vector<std::pair<std::string, std::string>> whole;
  std::uint64_t clean_reads = 0;
  {
    EngineRunFixture clean(market);
    clean.resume_to_end(clean.start());
    ASSERT_EQ(clean.stored().phase, "complete");
    whole = ledger_records(clean.dir);
    clean_reads = clean.port.list_reads;
    ASSERT_FALSE(whole.empty());
  }
  struct Case {
    const char* name;
    std::uint64_t killed_at;  // list reads before the kill
    std::int64_t idle_ms;     // wall time between the kill and the next start
    bool resumed;
  };
  const Case cases[] = {
      {"first pass, started again at once: resumed", 7, 0, true},
      {"full replay, started again at once: resumed", pages + 5, 0, true},
      {"first pass, started again after 31 minutes: read anew", 7, 31 * 60'000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineRunFixture f(market);
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
      f.port.before_list = [&](std::uint8_t, const std::optional<std::string>&) {
        if (f.port.list_reads == c.killed_at) ::kill(::getpid(), SIGKILL);
      };
      const CollectionStatus first = f.start();
      f.resume_to_end(first);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);

    // Both stores open; the killed run left its saved pages behind.
    ASSERT_TRUE(market::market_store_open((f.dir / "market.sqlite3").string()));
    ASSERT_TRUE(legacy::legacy_store_open_create((f.dir / "legacy.sqlite3").string()));
    const std::int64_t left = f.count("market_pages");
    EXPECT_GT(left, 0);

    // The next run takes the killed run's pages over (they move to its own market runs)
    // or, when the killed run went quiet too long ago, reads everything as a new run;
    // either way it completes and the ledger holds each record once, as after an
    // uninterrupted run.
    f.wall.advance_ms(c.idle_ms);
    f.resume_to_end(f.start());
    const CollectionStatus done = f.stored();
    EXPECT_EQ(done.phase, "complete") << done.error_code.value_or("");
    EXPECT_EQ(done.pages_stored, pages);
    if (c.resumed) {
      EXPECT_EQ(f.count("market_pages"), static_cast<std::int64_t>(pages));
      EXPECT_LT(f.port.list_reads, clean_reads);
    } else {
      EXPECT_EQ(f.count("market_pages"), left + static_cast<std::int64_t>(pages));
      EXPECT_EQ(f.port.list_reads, clean_reads);
    }
    EXPECT_EQ(f.count("market_typed_receipts"), f.count("market_pages"));
    EXPECT_EQ(ledger_records(f.dir), whole);
  }
}

// One refresh pass of the real engine, window after window as the refresh worker steps
// it, then the discard of the market runs it left open: its outcome kind, whether it
// changed stored data, and the market runs it worked on.
struct RefreshPass {
  std::optional<std::string> code;
  std::uint8_t kind = 0;
  bool changed = false;
  std::vector<market::MarketRunRecord> runs;
};
RefreshPass refresh_pass(EngineRunFixture& f) {
  RefreshPass pass;
  auto engine = f.state->hooks.engine->begin_refresh_run(false);
  std::string stage;
  CollectionFailurePoint failure_point;
  for (int i = 0; i < 40; ++i) {
    auto sessions = f.road.connection->browser.lock_any();
    CollectionStepContext step{*f.road.connection, *sessions, *f.binding, "lab-main", 1,
                               false, false, true, f.mono.now(), stage, failure_point};
    const CollectionStepOutcome outcome = engine->run_window(step);
    f.wall.advance_ms(5'000);
    pass.code = outcome.code;
    pass.kind = outcome.kind;
    if (outcome.code || outcome.kind != 0) break;
  }
  pass.changed = engine->changed_data();
  pass.runs = engine->market_runs();
  collection_refresh_runs_discard(*f.road.connection, pass.runs);
  return pass;
}

TEST(EngineWindow, RefreshPassReportsChangedDataAndLeavesNoMarketRunOpen) {
  auto market = scripted_market(36, 2);
  EngineRunFixture f(market);
  f.resume_to_end(f.start());
  ASSERT_EQ(f.stored().phase, "complete");
  const std::int64_t published = f.count("market_runs WHERE phase='published'");
  ASSERT_GT(published, 0);

  struct Case {
    const char* name;
    std::function<void()> change;
    bool changed;
  };
  const Case cases[] = {
      {"nothing changed on the marketplace", [] {}, false},
      {"a row of the first page changed",
       [&] { f.port.market.pages[0][0][0] = testing::scripted_row(0, "777001"); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    const RefreshPass pass = refresh_pass(f);
    ASSERT_EQ(pass.code, std::nullopt);
    EXPECT_EQ(pass.kind, 3);  // the lists are read; no whole-run hand-over
    EXPECT_EQ(pass.changed, c.changed);
    ASSERT_FALSE(pass.runs.empty());
    // The pass's runs are gone with their pages; the collection's published runs stay.
    EXPECT_EQ(f.count("market_runs WHERE phase='collecting'"), 0);
    EXPECT_EQ(f.count("market_runs WHERE phase='published'"), published);
    EXPECT_EQ(f.count("market_pages"), f.count("market_typed_receipts"));
  }
}

TEST(EngineWindow, RefreshDiscardDeletesOnlyTheCollectingRunsItIsGiven) {
  EngineRunFixture f(scripted_market(9, 5));
  auto store = market::market_store_open((f.dir / "market.sqlite3").string()).value();
  const market::MarketScope scope{"lab-main", std::string(64, '1'), std::string(64, '2'), std::string(64, '3'),
                                  std::string(64, '4'),   std::string(64, '5'), 1};
  store.bound = scope;
  auto run = [&](std::string_view task) { return market::market_run_insert(store, scope, task, kStart).value(); };
  const auto given_collecting = run("active");
  const auto given_published = run("history");
  const auto not_given = run("active");
  ASSERT_TRUE(market::market_store_exec(store.db, "UPDATE market_runs SET phase='published' WHERE run_id=?",
                                        {given_published.run_id}));
  auto gone = given_published;
  gone.run_id = "run-that-was-never-stored";
  collection_refresh_runs_discard(*f.road.connection, {given_collecting, given_published, gone});
  std::set<std::string> left;
  auto stmt = store.db.prepare("SELECT run_id FROM market_runs").value();
  while (stmt.step().value()) left.insert(stmt.text(0).value());
  EXPECT_EQ(left, (std::set<std::string>{given_published.run_id, not_given.run_id}));
}

TEST(EngineWindow, FailureRecordCarriesTheEngineCountsAndTheDiagnosticPage) {
  CollectionEngineState state = engine_state_new(false, std::make_shared<EngineSharedState>());
  state.stored_rows = 12;
  state.restarts = 1;
  state.reason_counts = {{"LIST_CHANGED", 1}, {"list_changed", 2}};
  RestartLogEntry entry;
  entry.at_secs = 4;
  entry.category = "selling_pending";
  entry.page = 2;
  entry.mode = "boundary";
  entry.rules = {"list_changed"};
  state.restart_log = std::vector<RestartLogEntry>(kRestartLogMost + 3, entry);
  state.last_diagnostic = EngineDiagnostic{"list", std::string(kCollectionInvalidPage), "", {"shape", "shape"},
                                           std::string("selling_pending"), 2, 7};

  const auto record =
      engine_failure_record(state, EngineReadTotals{5, 2}, "list", kCollectionInvalidPage, kStart);
  EXPECT_EQ(record.error_code, kCollectionInvalidPage);
  EXPECT_EQ(record.recorded_at, static_cast<std::uint64_t>(kStart));
  ASSERT_TRUE(record.page.has_value());
  EXPECT_EQ(*record.page, (FailurePage{"selling_pending", 2, 7, 0}));
  EXPECT_EQ(record.reasons, (NamedCounts{{"shape", 2}}));
  EXPECT_EQ(record.list_requests, 5u);
  EXPECT_EQ(record.detail_requests, 2u);
  EXPECT_EQ(record.rows_stored, 12u);
  // Rule names outside the code vocabulary are written as "OTHER".
  EXPECT_EQ(record.restart_rules, (NamedCounts{{"LIST_CHANGED", 1}, {"OTHER", 2}}));
  ASSERT_EQ(record.restart_log.size(), kRestartLogMost);
  EXPECT_EQ(record.restart_log.front(), entry);

  // A diagnostic made for another code lends the record no page, and a clock before
  // the epoch records 0.
  const auto other = engine_failure_record(state, {}, kOutsideEngineStep, kCollectionInternal, -5);
  EXPECT_FALSE(other.page.has_value());
  EXPECT_TRUE(other.reasons.empty());
  EXPECT_EQ(other.recorded_at, 0u);
  EXPECT_EQ(other.failure_point, kOutsideEngineStep);
}

TEST(EngineWindow, ListOnlyRecordCountsTheRowsStoredFromTheirListAlone) {
  CollectionEngineState state = engine_state_new(false, std::make_shared<EngineSharedState>());
  EXPECT_FALSE(collection_engine_list_only(state, {}, kStart));  // nothing noted: no file
  state.stored_rows = 9;
  state.list_only_rows["LIST_ONLY_STORAGE"] = {"inventory:11", "inventory:12"};
  state.list_only_rows["LIST_ONLY_MISSING_PAYOUT"] = {"inventory:11"};
  state.restarts = 3;
  const auto record = collection_engine_list_only(state, EngineReadTotals{4, 1}, kStart);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->failure_point, "list_only_storage");
  EXPECT_EQ(record->error_code, "LIST_ONLY_STORAGE");
  EXPECT_EQ(record->reasons, (NamedCounts{{"LIST_ONLY_MISSING_PAYOUT", 1}, {"LIST_ONLY_STORAGE", 2}}));
  EXPECT_EQ(record->rows_stored, 9u);
  EXPECT_EQ(record->restarts, 0u);
  EXPECT_EQ(record->list_requests, 4u);
  EXPECT_FALSE(record->page);
  // No row id reaches the file.
  EXPECT_EQ(collection_failure_record_json(*record).find("inventory:1"), std::string::npos);
}

}  // namespace
}  // namespace nivra::app
