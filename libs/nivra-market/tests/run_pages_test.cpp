#include "nivra-market/run_pages.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "nivra-market/market_runs.hpp"
#include "nivra-market/rate_state.hpp"
#include "store_support.hpp"

namespace nivra::market {
namespace {

using testing::bound_store;
using testing::count_rows;
using testing::page_of;
using testing::scope_of;

constexpr std::int64_t kStart = 1000;
constexpr std::int64_t kAt = 2000;

struct Fixture {
  MarketScope scope = scope_of('a');
  MarketStore store = bound_store(scope);
  MarketRunRecord run = market_run_insert(store, scope, "history", kStart).value();
  std::optional<std::int64_t> clock;
  PageResponse p1 = page_of("selling_finished", 1, std::nullopt, "c2", 3, kAt);
  PageResponse p2 = page_of("selling_finished", 2, "c2", std::nullopt, 2, kAt);

  MarketStatus save(const PageResponse& page, std::int64_t now = kAt + 10) {
    return market_run_page_save(store, scope, run, page, now, clock);
  }
  // Everything the page operations write, as one text.
  std::string contents() {
    auto rows = store.db.query_rows(
        "SELECT category||'|'||page||'|'||body||'|'||digest FROM market_pages UNION ALL "
        "SELECT category||'|'||body FROM market_cursors",
        {}, [](const base::Stmt& s) { return s.text(0); });
    std::string out;
    for (const auto& r : rows.value()) out += r + "\n";
    return out;
  }
};

std::string code_of(const MarketStatus& s) { return s ? "ok" : s.error().code; }
template <class T>
std::string code_of(const MarketResult<T>& r) {
  return r ? "ok" : r.error().code;
}

TEST(RunPages, SavedPagesLoadBackWithTheirCursors) {
  Fixture f;
  ASSERT_TRUE(f.save(f.p1));
  ASSERT_TRUE(f.save(f.p2, kAt + 20));
  EXPECT_EQ(f.clock, kAt + 20);
  auto loaded = market_run_pages_load_guarded(f.store, f.scope, f.run).value();
  EXPECT_EQ(loaded.pages, (std::vector<PageResponse>{f.p1, f.p2}));
  ASSERT_EQ(loaded.cursors.size(), 1u);
  EXPECT_EQ(loaded.cursors.at("selling_finished"),
            (PageCheckpoint{2, 2, std::nullopt, true, std::nullopt, TotalBasis::kUnknown, 5, 5}));
  // The stored body is the page's compact text and its digest the SHA-256 of those bytes.
  auto body = f.store.db.query_one("SELECT body,digest FROM market_pages WHERE page=1", {},
                                   [](const base::Stmt& s) -> base::Result<std::pair<std::string, std::string>> {
                                     return std::pair{s.text(0).value(), s.text(1).value()};
                                   });
  EXPECT_EQ(body.value()->first, page_response_serialize(f.p1));
  EXPECT_EQ(body.value()->second, page_response_digest(f.p1));

  // A run without pages and cursors loads empty.
  auto empty = market_run_insert(f.store, f.scope, "active", kStart).value();
  EXPECT_TRUE(market_run_pages_load(f.store, f.scope, empty).value().empty());
}

TEST(RunPages, AnIdenticalSaveWritesNothingAndADifferentOneIsRefused) {
  Fixture f;
  ASSERT_TRUE(f.save(f.p1));
  const std::string before = f.contents();
  const auto changes = f.store.db.total_changes();
  ASSERT_TRUE(f.save(f.p1, kAt + 30));
  EXPECT_EQ(f.store.db.total_changes(), changes);
  EXPECT_EQ(f.clock, kAt + 30);  // it still passed the commit gate

  std::vector<std::pair<std::string, std::function<void(PageResponse&)>>> changed = {
      {"a changed row", [](PageResponse& p) { p.rows[0].size = "270"; }},
      {"another next cursor", [](PageResponse& p) { p.next_cursor = "c3"; }},
      {"a later observation time", [](PageResponse& p) { p.observed_at += 1; }},
  };
  for (const auto& [name, change] : changed) {
    SCOPED_TRACE(name);
    auto page = f.p1;
    change(page);
    EXPECT_EQ(code_of(f.save(page, kAt + 40)), "CHECKPOINT_CONFLICT");
    EXPECT_EQ(f.contents(), before);
    EXPECT_EQ(f.clock, kAt + 30);
    EXPECT_FALSE(f.store.db.in_transaction());
  }
}

TEST(RunPages, RefusedSavesLeaveTheStoreAndClockUnchanged) {
  struct Case {
    std::string name;
    std::function<void(Fixture&, PageResponse&, std::int64_t&)> change;
    std::string code;
  };
  std::vector<Case> cases = {
      {"accepted", [](Fixture&, PageResponse&, std::int64_t&) {}, "ok"},
      {"storage status on a selling page",
       [](Fixture&, PageResponse& p, std::int64_t&) { p.rows[0].status = "storage_expired"; }, "INVALID_DATA"},
      {"run already validated",
       [](Fixture& f, PageResponse&, std::int64_t&) {
         (void)f.store.db.exec("UPDATE market_runs SET phase='validated'");
       },
       "COLLECTION_INCOMPLETE"},
      {"now before the commit clock", [](Fixture& f, PageResponse&, std::int64_t& now) { f.clock = now + 1; },
       "COLLECTION_CLOCK_INVALID"},
      {"negative now", [](Fixture&, PageResponse&, std::int64_t& now) { now = -1; }, "COLLECTION_CLOCK_INVALID"},
      {"cooldown running",
       [](Fixture& f, PageResponse&, std::int64_t& now) {
         auto snap = rate_snapshot_empty(f.scope.account_hash).value();
         snap.known_until = now + 100;
         snap.strikes = 1;
         ASSERT_TRUE(market_rate_record(f.store, snap));
       },
       "RATE_LIMITED"},
      {"temporary hold",
       [](Fixture& f, PageResponse&, std::int64_t& now) { f.store.temporary_holds[f.scope.account_hash] = now + 5; },
       "TEMPORARY_HOLD"},
      {"paging that does not continue", [](Fixture&, PageResponse& p, std::int64_t&) { p.page = 3; },
       "CHECKPOINT_CONFLICT"},
      {"store bound elsewhere", [](Fixture& f, PageResponse&, std::int64_t&) { f.store.bound = scope_of('b'); },
       "SCOPE_MISMATCH"},
      {"run record with another start", [](Fixture& f, PageResponse&, std::int64_t&) { f.run.started_at += 1; },
       "CHECKPOINT_CONFLICT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    ASSERT_TRUE(f.save(f.p1));
    const std::string before = f.contents();
    auto page = f.p2;
    std::int64_t now = kAt + 50;
    c.change(f, page, now);
    const auto clock_set = f.clock;
    EXPECT_EQ(code_of(f.save(page, now)), c.code);
    EXPECT_FALSE(f.store.db.in_transaction());
    if (c.code == "ok") {
      EXPECT_NE(f.contents(), before);
      EXPECT_EQ(f.clock, now);
      continue;
    }
    EXPECT_EQ(f.contents(), before);
    EXPECT_EQ(f.clock, clock_set);
  }
}

TEST(RunPages, LoadingReprovesEveryStoredRow) {
  struct Case {
    std::string name;
    std::string sql;  // run on the store after two good saves
    std::string code;
  };
  Fixture probe;
  const std::string p1_text = page_response_serialize(probe.p1);
  const std::string edited = page_response_serialize([&] {
    auto p = probe.p1;  // one row fewer: the derived cursor no longer matches
    p.rows.pop_back();
    p.raw_count -= 1;
    return p;
  }());
  const std::string spaced = " " + p1_text;
  std::vector<Case> cases = {
      {"untouched", "", "ok"},
      {"body edited, digest of the edit", "UPDATE market_pages SET body='" + edited + "',digest='" +
                                              market_digest_hex(edited) + "' WHERE page=1",
       "CHECKPOINT_CONFLICT"},
      {"body not in canonical form, digest of its own bytes",
       "UPDATE market_pages SET body='" + spaced + "',digest='" + market_digest_hex(spaced) + "' WHERE page=1",
       "CHECKPOINT_CONFLICT"},
      {"body that does not parse", "UPDATE market_pages SET body='{' WHERE page=1", "INVALID_DATA"},
      {"row naming another page", "UPDATE market_pages SET page=7 WHERE page=2", "CHECKPOINT_CONFLICT"},
      {"page number beyond 32 bits", "UPDATE market_pages SET page=4294967296 WHERE page=2", "STORAGE_ERROR"},
      {"cursor body that does not parse", "UPDATE market_cursors SET body='[]'", "INVALID_DATA"},
      {"cursor that differs from the replay",
       "UPDATE market_cursors SET body=replace(body,'\"savedRows\":5','\"savedRows\":6')", "CHECKPOINT_CONFLICT"},
      {"cursor of a category without pages",
       "INSERT INTO market_cursors SELECT scope_key,run_id,'inventory_payout_completed',body FROM market_cursors",
       "CHECKPOINT_CONFLICT"},
      {"no cursor", "DELETE FROM market_cursors", "CHECKPOINT_CONFLICT"},
      {"stored task differs", "UPDATE market_runs SET task='active'", "CHECKPOINT_CONFLICT"},
      {"stored scope not JSON", "UPDATE market_runs SET scope='x'", "INVALID_DATA"},
      {"stored page contract 1", "UPDATE market_runs SET page_contract_version=1", "CHECKPOINT_CONFLICT"},
      {"stored page contract beyond 32 bits", "UPDATE market_runs SET page_contract_version=-1", "STORAGE_ERROR"},
      {"missing run row",
       "PRAGMA foreign_keys=OFF;DELETE FROM market_runs;", "STORAGE_ERROR"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    ASSERT_TRUE(f.save(f.p1));
    ASSERT_TRUE(f.save(f.p2));
    if (!c.sql.empty()) {
      ASSERT_TRUE(f.store.db.exec_batch(c.sql));
    }
    EXPECT_EQ(code_of(market_run_pages_load(f.store, f.scope, f.run)), c.code);
  }

  // A cursor row without any page.
  Fixture f;
  ASSERT_TRUE(f.store.db.exec("INSERT INTO market_cursors VALUES(?,?,'selling_finished',?)",
                              {market_scope_key(f.scope).value(), f.run.run_id,
                               page_checkpoint_serialize(PageCheckpoint{2, 1, "c2", false, {}, {}, 3, 3})}));
  EXPECT_EQ(code_of(market_run_pages_load(f.store, f.scope, f.run)), "CHECKPOINT_CONFLICT");
  // The run record itself must match.
  Fixture g;
  auto other = g.run;
  other.started_at += 1;
  EXPECT_EQ(code_of(market_run_pages_load(g.store, g.scope, other)), "CHECKPOINT_CONFLICT");
  other = g.run;
  other.scope = scope_of('b');
  EXPECT_EQ(code_of(market_run_pages_load(g.store, g.scope, other)), "CHECKPOINT_CONFLICT");
}

// A saver killed after writing a page row but before its cursor leaves a store whose run
// loads with the committed pages only; the same page then saves again.
TEST(RunPages, SaverKilledMidSaveLeavesTheCommittedPages) {
  testing::StoreDir dir;
  const auto scope = scope_of('a');
  const auto p1 = page_of("selling_finished", 1, std::nullopt, "c2", 3, kAt);
  const auto p2 = page_of("selling_finished", 2, "c2", std::nullopt, 2, kAt);
  pid_t child = fork();
  if (child == 0) {
    auto store = market_store_open(dir.file());
    if (!store) _exit(2);
    store->bound = scope;
    auto run = market_run_insert(*store, scope, "history", kStart);
    std::optional<std::int64_t> clock;
    if (!run || !market_run_page_save(*store, scope, *run, p1, kAt, clock)) _exit(3);
    auto tx = market_store_begin(store->db);
    if (!tx || !store->db.exec("INSERT INTO market_pages VALUES(?,?,?,?,?,?)",
                               {market_scope_key(scope).value(), run->run_id, p2.category, p2.page,
                                page_response_serialize(p2), page_response_digest(p2)}))
      _exit(4);
    raise(SIGKILL);
    _exit(5);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

  auto store = market_store_open(dir.file()).value();
  store.bound = scope;
  auto run_id = store.db.query_one("SELECT run_id FROM market_runs", {}, [](const base::Stmt& s) { return s.text(0); });
  const MarketRunRecord run{scope, run_id.value().value(), "history", kStart, 2};
  EXPECT_EQ(market_run_pages_load(store, scope, run).value(), std::vector<PageResponse>{p1});
  std::optional<std::int64_t> clock;
  ASSERT_TRUE(market_run_page_save(store, scope, run, p2, kAt, clock));
  EXPECT_EQ(market_run_pages_load(store, scope, run).value(), (std::vector<PageResponse>{p1, p2}));
}

TEST(RunPages, StorageStatusRule) {
  auto row = [](std::string kind, std::string status) {
    auto o = testing::observation("inventory_in_stock", "r", kAt);
    o.kind = std::move(kind);
    o.status = std::move(status);
    return o;
  };
  struct Case {
    std::string category;
    BusinessObservation row;
    bool ok;
  };
  std::vector<Case> cases = {
      {"inventory_in_stock", row("inventory", "storage_expired"), true},
      {"inventory_in_stock", row("inventory", "storage_retrieving"), true},
      {"inventory_in_stock", row("selling", "storage_expired"), false},
      {"selling_pending", row("inventory", "storage_expired"), false},
      {"inventory_shipped", row("inventory", "storage_retrieving"), false},
      {"selling_pending", row("selling", "bid"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.category + " " + c.row.kind + " " + c.row.status);
    PageResponse page;
    page.category = c.category;
    page.rows = {c.row};
    EXPECT_EQ(market_page_storage_status_check(page).has_value(), c.ok);
  }
}

}  // namespace
}  // namespace nivra::market

namespace nivra::market {
namespace {

// Four active categories saved interleaved, page by page, on a file store.
struct MemoFixture {
  testing::StoreDir dir;
  MarketScope scope = scope_of('a');
  MarketStore store = [&] {
    auto s = market_store_open(dir.file()).value();
    s.bound = scope;
    return s;
  }();
  MarketRunRecord run = market_run_insert(store, scope, "active", kStart).value();
  std::optional<std::int64_t> clock;
  std::vector<PageResponse> pages;

  MemoFixture() {
    for (std::uint32_t n = 1; n <= 3; ++n)
      for (std::string category : {"selling_bidding", "inventory_shipped", "inventory_in_stock"}) {
        pages.push_back(page_of(category, n, n > 1 ? std::optional("c" + std::to_string(n)) : std::nullopt,
                                n < 3 ? std::optional("c" + std::to_string(n + 1)) : std::nullopt, 2 + n, kAt));
      }
  }
  MarketStatus save(const PageResponse& page) { return market_run_page_save(store, scope, run, page, kAt + 10, clock); }
  bool memo_current() {
    return store.run_memo && market_store_mark(store).value() == store.run_memo->mark;
  }
};

TEST(RunPagesMemo, SavingFromTheMemoEqualsTheFullReplay) {
  MemoFixture f;
  std::vector<PageResponse> saved;
  for (const auto& page : f.pages) {
    ASSERT_TRUE(f.save(page));
    saved.push_back(page);
    // The memo the next save will trust holds exactly what a full reload proves.
    ASSERT_TRUE(f.memo_current());
    auto loaded = market_run_pages_and_cursors_load(f.store, f.scope, f.run).value();
    EXPECT_EQ(f.store.run_memo->replay.checkpoints(), loaded.cursors);
    EXPECT_EQ(f.store.run_memo->replay.checkpoints(), market_checkpoint_replay(f.run, saved).value());
    EXPECT_TRUE(f.memo_current());  // a load writes nothing
  }
}

// A write the save did not make, by another connection or through this handle, drops
// the memo: the next save reloads the run and refuses the tampered page.
TEST(RunPagesMemo, AnOutsideWriteSendsTheSaveBackToTheFullCheck) {
  const std::string tamper =
      "UPDATE market_pages SET body=replace(body,'selling_bidding-1-0','selling_bidding-1-x') "
      "WHERE category='selling_bidding' AND page=1";
  std::vector<std::pair<std::string, std::function<void(MemoFixture&)>>> writers = {
      {"another connection", [&](MemoFixture& f) { testing::sql(f.dir.file(), tamper); }},
      {"this handle", [&](MemoFixture& f) { ASSERT_TRUE(f.store.db.exec(tamper)); }},
  };
  for (const auto& [name, write] : writers) {
    SCOPED_TRACE(name);
    MemoFixture f;
    for (std::size_t i = 0; i < 6; ++i) ASSERT_TRUE(f.save(f.pages[i]));
    ASSERT_TRUE(f.memo_current());
    write(f);
    EXPECT_EQ(code_of(f.save(f.pages[6])), "CHECKPOINT_CONFLICT");
    EXPECT_EQ(count_rows(f.store, "SELECT count(*) FROM market_pages"), 6);
    EXPECT_FALSE(f.store.run_memo);
  }

  // A harmless outside write costs one full reload; the memo is current again after it.
  MemoFixture f;
  for (std::size_t i = 0; i < 6; ++i) ASSERT_TRUE(f.save(f.pages[i]));
  testing::sql(f.dir.file(), "INSERT INTO market_cooldowns VALUES('" + testing::hex64('9') + "',0,0)");
  ASSERT_FALSE(f.memo_current());
  ASSERT_TRUE(f.save(f.pages[6]));
  EXPECT_TRUE(f.memo_current());
  // A refused save drops it.
  EXPECT_EQ(code_of(f.save(page_of("inventory_shipped", 5, "c5", std::nullopt, 1, kAt))), "CHECKPOINT_CONFLICT");
  EXPECT_FALSE(f.store.run_memo);
}

// Adding pages one at a time in save order gives the state of the sorted full replay,
// refusals included.
TEST(RunPagesMemo, StepwiseReplayEqualsTheFullReplay) {
  MemoFixture f;
  auto replay = CheckpointReplay::start(f.run).value();
  std::vector<PageResponse> added;
  for (const auto& page : f.pages) {
    ASSERT_TRUE(replay.add(page));
    added.push_back(page);
    EXPECT_EQ(replay.checkpoints(), market_checkpoint_replay(f.run, added).value());
  }
  std::vector<std::pair<std::string, PageResponse>> refused = {
      {"a skipped page", page_of("inventory_shipped", 5, "c5", std::nullopt, 1, kAt)},
      {"after the closing page", page_of("inventory_in_stock", 4, "c4", std::nullopt, 1, kAt)},
      {"a category of another task", page_of("selling_finished", 1, std::nullopt, std::nullopt, 1, kAt)},
      {"a page 0", page_of("selling_bidding", 0, std::nullopt, std::nullopt, 1, kAt)},
  };
  for (const auto& [name, page] : refused) {
    SCOPED_TRACE(name);
    auto step = CheckpointReplay::start(f.run).value();
    for (const auto& p : f.pages) ASSERT_TRUE(step.add(p));
    auto all = f.pages;
    all.push_back(page);
    auto full = market_checkpoint_replay(f.run, all);
    ASSERT_FALSE(full);
    EXPECT_EQ(code_of(step.add(page)), full.error().code);
  }
}

}  // namespace
}  // namespace nivra::market
