// The collection engine against raw SQLite: a nine-category run of 10,000 rows over a
// scripted marketplace without pacing, from the first list page to the published runs
// and the applied ledger batches, beside prepared inserts of the same rows' bytes into
// tables of the same shape (the rows the run left in the market store and the ledger,
// copied table by table, one transaction for every transaction the engine committed).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "collection/collection_engine.hpp"
#include "collection/engine_shared_state.hpp"
#include "nivra-legacy/repository.hpp"
#include "nivra-market/market_runs.hpp"
#include "support/collection_script.hpp"

namespace fs = std::filesystem;
using namespace nivra;
using namespace nivra::app;

namespace {

// 10,000 rows; COLLECTION_BENCH_ROWS sets another count for a quick look.
const std::size_t kRows = [] {
  const char* text = std::getenv("COLLECTION_BENCH_ROWS");
  return text ? static_cast<std::size_t>(std::strtoull(text, nullptr, 10)) : std::size_t{10'000};
}();
constexpr std::size_t kPerPage = 50;  // the marketplace's page size
constexpr std::int64_t kStart = 1'709'607'600;

fs::path bench_dir(const std::string& name) {
  auto d = fs::temp_directory_path() / ("nivra-collection-bench-" + std::to_string(::getpid())) / name;
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

struct Outcome {
  bool completed = false;
  std::size_t pages = 0;
  std::uint64_t commits = 0;
  double collect_seconds = 0;   // the windows of the first pass (reads, pages, saves)
  double handover_seconds = 0;  // the last window: full replay, validation, ledger, publication
};

// One whole run in `dir`; the scripted market is built before the clock starts.
Outcome run_engine(const fs::path& dir, const testing::ScriptedMarket& market) {
  const market::MarketScope scope{"lab-main",          std::string(64, '1'), std::string(64, '2'), std::string(64, '3'),
                                  std::string(64, '4'), std::string(64, '5'), 1};
  auto store = market::market_store_open((dir / "market.sqlite3").string()).value();
  store.bound = scope;
  (void)legacy::legacy_store_open_create((dir / "legacy.sqlite3").string()).value();
  base::FakeWallClock wall;
  wall.set_ms(kStart * 1000);
  base::FakeMonotonicClock mono;
  testing::ScriptedReadPort port(market);
  testing::FakeConnection connection(1);
  EngineWindowContext context;
  context.wall = &wall;
  context.monotonic = &mono;
  context.port = &port;
  context.connection = &connection;
  context.store = &store;
  context.scope = scope;
  context.ledger_path = dir / "legacy.sqlite3";
  context.runs.push_back(market::market_run_insert(store, scope, "active", kStart).value());
  context.runs.push_back(market::market_run_insert(store, scope, "history", kStart).value());
  auto state = engine_state_new_locked(std::make_shared<EngineSharedState>());
  Outcome out;
  for (int window = 0; window < 10'000; ++window) {
    wall.advance_ms(1000);
    context.window_start = mono.now();
    const auto began = std::chrono::steady_clock::now();
    auto step = collection_engine_main(state, context);
    const double spent = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    if (!step) break;
    if (*step == StepOutcome::kCompleted) {
      out.completed = true;
      out.handover_seconds = spent;
      break;
    }
    out.collect_seconds += spent;
  }
  out.pages = state.traversal.size();
  out.commits = connection.commits;
  return out;
}

// The tables and rows a finished run left, per store: (CREATE text, rows).
struct TableCopy {
  std::string create;
  std::string insert;
  int columns = 0;
  std::vector<std::vector<std::string>> rows;  // values as blobs/texts, NULL as a marker
  std::vector<std::vector<int>> types;
};

std::vector<TableCopy> snapshot(const fs::path& file) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  std::vector<TableCopy> out;
  sqlite3_stmt* tables = nullptr;
  sqlite3_prepare_v2(db, "SELECT name, sql FROM sqlite_master WHERE type='table' AND sql IS NOT NULL", -1, &tables,
                     nullptr);
  while (sqlite3_step(tables) == SQLITE_ROW) {
    TableCopy t;
    const std::string name = reinterpret_cast<const char*>(sqlite3_column_text(tables, 0));
    t.create = reinterpret_cast<const char*>(sqlite3_column_text(tables, 1));
    sqlite3_stmt* rows = nullptr;
    sqlite3_prepare_v2(db, ("SELECT * FROM \"" + name + "\"").c_str(), -1, &rows, nullptr);
    t.columns = sqlite3_column_count(rows);
    t.insert = "INSERT INTO \"" + name + "\" VALUES(";
    for (int i = 0; i < t.columns; ++i) t.insert += i ? ",?" : "?";
    t.insert += ")";
    while (sqlite3_step(rows) == SQLITE_ROW) {
      std::vector<std::string> values;
      std::vector<int> types;
      for (int i = 0; i < t.columns; ++i) {
        types.push_back(sqlite3_column_type(rows, i));
        const auto* bytes = static_cast<const char*>(sqlite3_column_blob(rows, i));
        values.emplace_back(bytes ? bytes : "", static_cast<std::size_t>(sqlite3_column_bytes(rows, i)));
      }
      t.rows.push_back(std::move(values));
      t.types.push_back(std::move(types));
    }
    sqlite3_finalize(rows);
    out.push_back(std::move(t));
  }
  sqlite3_finalize(tables);
  sqlite3_close(db);
  return out;
}

std::size_t raw_insert(const fs::path& file, const std::vector<TableCopy>& tables, std::uint64_t transactions) {
  sqlite3* db = nullptr;
  sqlite3_open(file.c_str(), &db);
  sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
  for (const auto& t : tables) sqlite3_exec(db, t.create.c_str(), nullptr, nullptr, nullptr);
  std::size_t total = 0;
  for (const auto& t : tables) total += t.rows.size();
  const std::size_t per_tx = std::max<std::size_t>(1, total / std::max<std::uint64_t>(1, transactions));
  std::size_t in_tx = 0, inserted = 0;
  sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  for (const auto& t : tables) {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, t.insert.c_str(), -1, &stmt, nullptr);
    for (std::size_t r = 0; r < t.rows.size(); ++r) {
      for (int i = 0; i < t.columns; ++i) {
        const auto& v = t.rows[r][static_cast<std::size_t>(i)];
        switch (t.types[r][static_cast<std::size_t>(i)]) {
          case SQLITE_NULL: sqlite3_bind_null(stmt, i + 1); break;
          case SQLITE_INTEGER: sqlite3_bind_int64(stmt, i + 1, std::stoll(v)); break;
          case SQLITE_BLOB: sqlite3_bind_blob(stmt, i + 1, v.data(), static_cast<int>(v.size()), SQLITE_STATIC); break;
          default: sqlite3_bind_text(stmt, i + 1, v.data(), static_cast<int>(v.size()), SQLITE_STATIC); break;
        }
      }
      if (sqlite3_step(stmt) == SQLITE_DONE) ++inserted;
      sqlite3_reset(stmt);
      if (++in_tx == per_tx) {
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        in_tx = 0;
      }
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  return inserted;
}

const testing::ScriptedMarket& market_fixture() {
  static const testing::ScriptedMarket market = testing::scripted_market(kRows, kPerPage);
  return market;
}

void BM_CollectionEngineRun(benchmark::State& state) {
  Outcome last;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto dir = bench_dir("engine-" + std::to_string(round++));
    state.ResumeTiming();
    last = run_engine(dir, market_fixture());
    if (!last.completed) state.SkipWithError("the run did not complete");
  }
  state.counters["pages"] = static_cast<double>(last.pages);
  // Seconds per 100 rows of the first pass (list reads, normalization, evidence, saves)
  // and of the last window (full replay, whole-run validation, ledger, publication).
  state.counters["collect_s_per_100_rows"] = last.collect_seconds / (static_cast<double>(kRows) / 100.0);
  state.counters["handover_s_per_100_rows"] = last.handover_seconds / (static_cast<double>(kRows) / 100.0);
  state.counters["rows"] = static_cast<double>(kRows);
  // Time per 100 rows (two 50-row marketplace pages), first pass, replay and hand-over included.
  state.counters["per_100_rows"] =
      benchmark::Counter(static_cast<double>(kRows) / 100.0, benchmark::Counter::kIsIterationInvariantRate |
                                                                 benchmark::Counter::kInvert);
}
BENCHMARK(BM_CollectionEngineRun)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_RawPreparedInsert(benchmark::State& state) {
  const auto source = bench_dir("source");
  const auto outcome = run_engine(source, market_fixture());
  auto tables = snapshot(source / "market.sqlite3");
  auto ledger = snapshot(source / "legacy.sqlite3");
  int round = 0;
  std::size_t rows = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto dir = bench_dir("raw-" + std::to_string(round++));
    state.ResumeTiming();
    rows = raw_insert(dir / "market.sqlite3", tables, outcome.commits / 2 + 1);
    rows += raw_insert(dir / "legacy.sqlite3", ledger, outcome.commits / 2 + 1);
  }
  state.counters["rows_inserted"] = static_cast<double>(rows);
  state.counters["transactions"] = static_cast<double>(outcome.commits + 2);
}
BENCHMARK(BM_RawPreparedInsert)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
