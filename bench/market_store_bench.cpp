// The market store's two hot paths against raw SQLite on the same file layout:
//
// - Saving a collection run of 200 pages (four active categories of 50 pages, 50 rows a
//   page, the most a page may hold): per page the store's page save (which proves the
//   page against the run's earlier pages, from its memo while the file is unchanged,
//   else by reloading and replaying them all, before it writes, and ends in
//   the commit gate), then the store's typed page save (one transaction with the
//   typed-page workroom check and the typed page and receipt rows). The baseline writes the same page, cursor, typed page
//   and receipt bytes with prepared INSERTs, one transaction per page, into a second
//   store file of the same shape.
// - The rate decision for an account with a stored cooldown against one raw indexed
//   SELECT of that cooldown row on a kept prepared statement.
//
// Both sides of each pair run in the same program on files in the same temporary folder;
// the ratio is reported by comparing their times.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "nivra-base/sqlite.hpp"
#include "nivra-market/market_runs.hpp"
#include "nivra-market/rate_state.hpp"
#include "nivra-market/run_pages.hpp"
#include "nivra-market/stored_trade.hpp"
#include "nivra-market/typed_pages.hpp"

namespace nm = nivra::market;
namespace nb = nivra::base;

namespace {

constexpr std::int64_t kStart = 1'709'600'000;
constexpr std::int64_t kAt = kStart + 60;

class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() / ("nivra-market-bench-" + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

nm::MarketScope bench_scope() {
  return nm::MarketScope{"lab-main", std::string(64, '1'), std::string(64, '2'), std::string(64, '3'),
                         std::string(64, '4'), std::string(64, '5'), 1};
}

nm::BusinessObservation row_of(const std::string& category, std::uint32_t page, int i) {
  nm::BusinessObservation o;
  o.kind = category.starts_with("selling_") ? "selling" : "inventory";
  o.external_id = std::to_string(100'000'000 + page * 100 + i);
  o.product_id = std::to_string(80'000 + i);
  o.product_name = "나이키 덩크 로우 레트로 블랙 화이트";
  o.model_code = "DD1391-100";
  o.size = std::to_string(220 + (i % 16) * 5);
  o.status = o.kind == "selling" ? "bid" : "in_stock";
  o.sale_price = 139'000;
  o.observed_at = kAt;
  return o;
}

// 200 pages: four categories of 50 pages, each page 50 rows, chained by cursors.
std::vector<nm::PageResponse> run_pages() {
  std::vector<nm::PageResponse> pages;
  for (std::string category : {"selling_bidding", "inventory_shipped", "inventory_in_transit", "inventory_in_stock"})
    for (std::uint32_t n = 1; n <= 50; ++n) {
      nm::PageResponse p;
      p.category = category;
      p.page = n;
      if (n > 1) p.cursor = "c" + std::to_string(n);
      if (n < 50) p.next_cursor = "c" + std::to_string(n + 1);
      p.raw_count = 50;
      p.normalization_complete = true;
      p.observed_at = kAt;
      for (int i = 0; i < 50; ++i) p.rows.push_back(row_of(category, n, i));
      pages.push_back(std::move(p));
    }
  return pages;
}

struct TypedRows {
  std::string body, digest, receipt, receipt_digest;
};

TypedRows typed_rows(const std::string& key, const nm::MarketRunRecord& run, const nm::PageResponse& page) {
  TypedRows t;
  t.body = nm::page_body_encode(nm::PageBody{1, page, {}}).value();
  t.digest = nm::market_digest_hex(t.body);
  nm::TypedPage typed{page, t.body, t.digest, std::nullopt};
  auto receipt = nm::receipt_body_build(key, run, page, typed, kAt).value();
  t.receipt = nm::receipt_body_serialize(receipt.receipt).value();
  t.receipt_digest = receipt.digest;
  return t;
}

void BM_StoreRunSave200Pages(benchmark::State& state) {
  const auto pages = run_pages();
  const auto scope = bench_scope();
  TempDir dir;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string path = dir.file("store" + std::to_string(round++) + ".sqlite3");
    auto store = nm::market_store_open(path).value();
    store.bound = scope;
    auto run = nm::market_run_insert(store, scope, "active", kStart).value();
    const std::string key = nm::market_scope_key(scope).value();
    std::vector<TypedRows> typed;
    for (const auto& p : pages) typed.push_back(typed_rows(key, run, p));
    state.ResumeTiming();

    std::optional<std::int64_t> clock;
    for (std::size_t i = 0; i < pages.size(); ++i) {
      const auto& p = pages[i];
      if (!nm::market_run_page_save(store, scope, run, p, kAt + 1, clock)) state.SkipWithError("page save failed");
      const nm::TypedPageRows rows{p.category, p.page, typed[i].body, typed[i].digest, typed[i].receipt,
                                   typed[i].receipt_digest};
      if (!nm::market_typed_page_pair_save(store, scope, run, rows)) state.SkipWithError("typed page save failed");
    }
  }
  state.counters["pages"] = static_cast<double>(pages.size());
}
BENCHMARK(BM_StoreRunSave200Pages)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_RawInsert200Pages(benchmark::State& state) {
  const auto pages = run_pages();
  const auto scope = bench_scope();
  TempDir dir;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string path = dir.file("raw" + std::to_string(round++) + ".sqlite3");
    auto store = nm::market_store_open(path).value();
    store.bound = scope;
    auto run = nm::market_run_insert(store, scope, "active", kStart).value();
    const std::string key = nm::market_scope_key(scope).value();
    std::vector<TypedRows> typed;
    std::vector<std::string> bodies, digests, cursors;
    for (const auto& p : pages) {
      typed.push_back(typed_rows(key, run, p));
      bodies.push_back(nm::page_response_serialize(p));
      digests.push_back(nm::market_digest_hex(bodies.back()));
      cursors.push_back(nm::page_checkpoint_serialize(nm::PageCheckpoint{2, p.page, p.next_cursor, !p.next_cursor,
                                                                         std::nullopt, nm::TotalBasis::kUnknown,
                                                                         p.page * 50ull, p.page * 50ull}));
    }
    state.ResumeTiming();

    nb::StmtCache statements(store.db);
    for (std::size_t i = 0; i < pages.size(); ++i) {
      const auto& p = pages[i];
      auto tx = nb::Tx::begin(store.db, nb::TxMode::kImmediate).value();
      auto run_stmt = [&](std::string_view sql, std::initializer_list<nb::Param> params) {
        auto* s = statements.get(sql).value();
        (void)s->bind(params);
        (void)s->step();
      };
      run_stmt("INSERT INTO market_pages VALUES(?,?,?,?,?,?)",
               {key, run.run_id, p.category, p.page, bodies[i], digests[i]});
      run_stmt("INSERT INTO market_cursors VALUES(?,?,?,?) ON CONFLICT(scope_key,run_id,category) DO UPDATE SET "
               "body=excluded.body",
               {key, run.run_id, p.category, cursors[i]});
      run_stmt("INSERT INTO market_typed_pages VALUES(?,?,?,?,?,?,?)",
               {key, run.run_id, p.category, p.page, typed[i].body, typed[i].digest,
                static_cast<std::int64_t>(typed[i].body.size())});
      run_stmt("INSERT INTO market_typed_receipts VALUES(?,?,?,?,?,?)",
               {key, run.run_id, p.category, p.page, typed[i].receipt, typed[i].receipt_digest});
      if (!tx.commit()) state.SkipWithError("commit failed");
    }
    statements.clear();
  }
  state.counters["pages"] = static_cast<double>(pages.size());
}
BENCHMARK(BM_RawInsert200Pages)->Unit(benchmark::kMillisecond)->Iterations(5);

// A store with a cooldown for the scope's account (expired, so the decision is clear).
struct RateFixture {
  TempDir dir;
  nm::MarketScope scope = bench_scope();
  nm::MarketStore store = nm::market_store_open(dir.file("rate.sqlite3")).value();
  RateFixture() {
    store.bound = scope;
    auto snap = nm::rate_snapshot_empty(scope.account_hash).value();
    snap.known_until = kStart;
    snap.strikes = 2;
    (void)nm::market_rate_record(store, snap);
  }
};

void BM_StoreRateDecision(benchmark::State& state) {
  RateFixture f;
  for (auto _ : state) {
    auto decision = nm::market_rate_gate_check(f.store, f.scope, kAt);
    benchmark::DoNotOptimize(decision);
  }
}
BENCHMARK(BM_StoreRateDecision);

void BM_RawIndexedSelect(benchmark::State& state) {
  RateFixture f;
  auto stmt = f.store.db.prepare("SELECT until_epoch,strikes FROM market_cooldowns WHERE account_hash=?",
                                 nb::Db::StmtUse::kReused)
                  .value();
  for (auto _ : state) {
    (void)stmt.bind({f.scope.account_hash});
    auto row = stmt.step();
    auto until = stmt.i64(0);
    auto strikes = stmt.u32(1);
    benchmark::DoNotOptimize(row);
    benchmark::DoNotOptimize(until);
    benchmark::DoNotOptimize(strikes);
  }
}
BENCHMARK(BM_RawIndexedSelect);

}  // namespace
