// Inventory store hot paths, each beside the raw SQLite statement doing the same work
// in the same run: list page (warm count cache), search with a cold count, import of
// 100,000 items (with its peak memory), export, fixtures and the sale run.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "nivra-core/envelope.hpp"
#include "nivra-core/import.hpp"
#include "nivra-core/reads.hpp"
#include "nivra-core/sale_deduct.hpp"
#include "nivra-core/store.hpp"
#include "nivra-core/workspaces.hpp"

namespace fs = std::filesystem;
using namespace nivra::core;

namespace {

const std::atomic<bool> kNever{false};

fs::path bench_dir() {
  static fs::path dir = [] {
    auto d = fs::temp_directory_path() / ("nivra-core-bench-" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

InventoryItem make_item(int n) {
  char id[32], sku[32];
  std::snprintf(id, sizeof id, "item-%06d", n);
  std::snprintf(sku, sizeof sku, "LOAD-%05d", n % 5000);
  return {id, "lab-main", "합성 부하 상품 " + std::to_string(n), sku, n % 2 ? "270" : "M", 1 + n % 9,
          n % 10 ? std::optional<std::int64_t>(25000 + n) : std::nullopt, "2026-01-01", "성능 시험", "합성 자료",
          "in_stock", 1, "2026-01-01T00:00:00+00:00",
          "2026-01-01T00:" + std::to_string(10 + n % 50) + ":00+00:00", std::nullopt};
}

std::vector<InventoryItem> items_of(int count) {
  std::vector<InventoryItem> out;
  out.reserve(static_cast<std::size_t>(count));
  for (int n = 1; n <= count; ++n) out.push_back(make_item(n));
  return out;
}

const std::string& envelope_100k() {
  static std::string text = [] {
    ExportEnvelope e{2, "lab-main", "2026-01-01T00:00:00+00:00", items_of(100000), std::nullopt, std::nullopt, ""};
    e.checksum = *export_checksum(2, e.items, nullptr);
    return export_envelope_serialize(e);
  }();
  return text;
}

// A fresh, empty store file at version 4.
CoreStore fresh_store(const std::string& name) {
  auto path = bench_dir() / name;
  for (auto suffix : {"", "-wal", "-shm"}) fs::remove(path.string() + suffix);
  return *store_open(path);
}

// A store holding the 100,000 rows (made once, by the import itself).
const CoreStore& store_100k() {
  static CoreStore store = [] {
    auto s = fresh_store("rows-100k.sqlite");
    const auto& text = envelope_100k();
    auto r = import_apply(s, {"lab-main", text, digest_hex(text), "bench-import-1"}, kNever);
    if (!r) std::abort();
    return s;
  }();
  return store;
}

struct RawDb {
  sqlite3* db = nullptr;
  explicit RawDb(const fs::path& p) {
    sqlite3_open_v2(p.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    sqlite3_busy_timeout(db, 5000);
  }
  ~RawDb() { sqlite3_close_v2(db); }
};

std::int64_t rss_kb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::stoll(line.substr(std::string(field).size()));
  return 0;
}

void raw_insert(sqlite3* db, const std::vector<InventoryItem>& items) {
  sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO inventory(id,workspace,name,sku,size,quantity,buy_price,buy_date,store,memo,status,"
                     "revision,created_at,updated_at,product_id) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15)",
                     -1, &s, nullptr);
  for (const auto& it : items) {
    sqlite3_reset(s);
    auto text = [&](int i, const std::string& v) { sqlite3_bind_text(s, i, v.data(), (int)v.size(), SQLITE_STATIC); };
    text(1, it.id);
    text(2, it.workspace);
    text(3, it.name);
    text(4, it.sku);
    text(5, it.size);
    sqlite3_bind_int64(s, 6, it.quantity);
    if (it.buy_price) sqlite3_bind_int64(s, 7, *it.buy_price); else sqlite3_bind_null(s, 7);
    text(8, it.buy_date);
    text(9, it.store);
    text(10, it.memo);
    text(11, it.status);
    sqlite3_bind_int64(s, 12, it.revision);
    text(13, it.created_at);
    text(14, it.updated_at);
    sqlite3_bind_null(s, 15);
    sqlite3_step(s);
  }
  sqlite3_finalize(s);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
}

// ---- import of 100,000 items vs. the raw insert of the same rows ----

void BM_RawInsert100k(benchmark::State& state) {
  auto items = items_of(100000);
  for (auto _ : state) {
    state.PauseTiming();
    auto s = fresh_store("raw-insert.sqlite");
    RawDb raw(s.path);
    state.ResumeTiming();
    raw_insert(raw.db, items);
  }
}
BENCHMARK(BM_RawInsert100k)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ImportApply100k(benchmark::State& state) {
  const auto& text = envelope_100k();
  auto fingerprint = digest_hex(text);
  double peak_ratio = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto s = fresh_store("import.sqlite");
    { std::ofstream("/proc/self/clear_refs") << "5"; }  // reset the peak-RSS mark
    auto before = rss_kb("VmRSS:");
    state.ResumeTiming();
    auto r = import_apply(s, {"lab-main", text, fingerprint, "bench-import-1"}, kNever);
    state.PauseTiming();
    if (!r || r->inserted != 100000) state.SkipWithError("import failed");
    peak_ratio = static_cast<double>(rss_kb("VmHWM:") - before) * 1024.0 / static_cast<double>(text.size());
    state.ResumeTiming();
  }
  state.counters["text_MB"] = static_cast<double>(text.size()) / 1e6;
  state.counters["peak_over_text"] = peak_ratio;
}
BENCHMARK(BM_ImportApply100k)->Unit(benchmark::kMillisecond)->Iterations(3);

// ---- list page of 200 rows at offset 5,000 (warm count cache) vs. the raw page ----

void BM_RawPage(benchmark::State& state) {
  RawDb raw(store_100k().path);
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(raw.db,
                     "SELECT id,workspace,name,sku,size,quantity,buy_price,buy_date,store,memo,status,revision,"
                     "created_at,updated_at,product_id FROM inventory WHERE workspace=?1 AND status=?2 AND ?3='' "
                     "ORDER BY updated_at DESC,id ASC LIMIT 200 OFFSET 5000",
                     -1, &s, nullptr);
  for (auto _ : state) {
    sqlite3_reset(s);
    sqlite3_bind_text(s, 1, "lab-main", -1, SQLITE_STATIC);
    sqlite3_bind_text(s, 2, "in_stock", -1, SQLITE_STATIC);
    sqlite3_bind_text(s, 3, "", -1, SQLITE_STATIC);
    std::size_t bytes = 0;
    while (sqlite3_step(s) == SQLITE_ROW)
      for (int c = 0; c < 15; ++c) bytes += static_cast<std::size_t>(sqlite3_column_bytes(s, c));
    benchmark::DoNotOptimize(bytes);
  }
  sqlite3_finalize(s);
}
BENCHMARK(BM_RawPage)->Unit(benchmark::kMillisecond);

// The same page on a connection opened for the call, as every store operation opens
// its own: the page cache starts cold each time.
void BM_RawPageFreshConnection(benchmark::State& state) {
  for (auto _ : state) {
    RawDb raw(store_100k().path);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(raw.db,
                       "SELECT id,workspace,name,sku,size,quantity,buy_price,buy_date,store,memo,status,revision,"
                       "created_at,updated_at,product_id FROM inventory WHERE workspace=?1 AND status=?2 AND ?3='' "
                       "ORDER BY updated_at DESC,id ASC LIMIT 200 OFFSET 5000",
                       -1, &s, nullptr);
    sqlite3_bind_text(s, 1, "lab-main", -1, SQLITE_STATIC);
    sqlite3_bind_text(s, 2, "in_stock", -1, SQLITE_STATIC);
    sqlite3_bind_text(s, 3, "", -1, SQLITE_STATIC);
    std::size_t bytes = 0;
    while (sqlite3_step(s) == SQLITE_ROW)
      for (int c = 0; c < 15; ++c) bytes += static_cast<std::size_t>(sqlite3_column_bytes(s, c));
    sqlite3_finalize(s);
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_RawPageFreshConnection)->Unit(benchmark::kMillisecond);

void BM_ListPageWarm(benchmark::State& state) {
  const auto& store = store_100k();
  ListRequest req{"lab-main", 200, 5000};
  for (auto _ : state) {
    auto page = list_page(store, req);
    if (!page || page->items.size() != 200) state.SkipWithError("list failed");
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_ListPageWarm)->Unit(benchmark::kMillisecond);

// ---- search: a cold count over 100,000 rows vs. the raw count ----
// The queries rotate through 90 texts, so the 32-entry cache never holds the one asked.

std::string rotating_query(std::size_t i) { return std::to_string(10 + i % 90); }

void BM_RawSearchCount(benchmark::State& state) {
  RawDb raw(store_100k().path);
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(raw.db,
                     "SELECT count(*) FROM inventory WHERE workspace=?1 AND status=?2 AND (instr(lower(name),lower(?3))>0 "
                     "OR instr(lower(sku),lower(?3))>0 OR instr(lower(store),lower(?3))>0 OR "
                     "instr(lower(size),lower(?3))>0)",
                     -1, &s, nullptr);
  std::size_t i = 0;
  for (auto _ : state) {
    auto q = rotating_query(i++);
    sqlite3_reset(s);
    sqlite3_bind_text(s, 1, "lab-main", -1, SQLITE_STATIC);
    sqlite3_bind_text(s, 2, "in_stock", -1, SQLITE_STATIC);
    sqlite3_bind_text(s, 3, q.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(s);
    benchmark::DoNotOptimize(sqlite3_column_int64(s, 0));
  }
  sqlite3_finalize(s);
}
BENCHMARK(BM_RawSearchCount)->Unit(benchmark::kMillisecond);

void BM_ListSearchColdCount(benchmark::State& state) {
  const auto& store = store_100k();
  std::size_t i = 0;
  for (auto _ : state) {
    ListRequest req{"lab-main", 200, 0, std::nullopt, rotating_query(i++)};
    auto page = list_page(store, req);
    if (!page) state.SkipWithError("list failed");
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_ListSearchColdCount)->Unit(benchmark::kMillisecond);

// ---- export of 100,000 items vs. a raw read of the same rows ----

void BM_RawReadAllRows(benchmark::State& state) {
  RawDb raw(store_100k().path);
  for (auto _ : state) {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(raw.db,
                       "SELECT id,workspace,name,sku,size,quantity,buy_price,buy_date,store,memo,status,revision,"
                       "created_at,updated_at,product_id FROM inventory WHERE workspace=?1 ORDER BY id",
                       -1, &s, nullptr);
    sqlite3_bind_text(s, 1, "lab-main", -1, SQLITE_STATIC);
    std::size_t bytes = 0;
    while (sqlite3_step(s) == SQLITE_ROW)
      for (int c = 0; c < 15; ++c) bytes += static_cast<std::size_t>(sqlite3_column_bytes(s, c));
    sqlite3_finalize(s);
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_RawReadAllRows)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_Export100k(benchmark::State& state) {
  const auto& store = store_100k();
  for (auto _ : state) {
    auto text = store_export(store, "lab-main");
    if (!text) state.SkipWithError("export failed");
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_Export100k)->Unit(benchmark::kMillisecond)->Iterations(5);

// ---- 10,000 fixtures vs. the raw insert of the same rows ----

void BM_RawInsert10k(benchmark::State& state) {
  auto items = items_of(10000);
  for (auto _ : state) {
    state.PauseTiming();
    auto s = fresh_store("raw-insert-10k.sqlite");
    RawDb raw(s.path);
    state.ResumeTiming();
    raw_insert(raw.db, items);
  }
}
BENCHMARK(BM_RawInsert10k)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_Fixtures10k(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto s = fresh_store("fixtures.sqlite");
    state.ResumeTiming();
    auto r = fixture_generate(s, "lab-stress", 10000, kNever);
    if (!r || r->inserted != 10000) state.SkipWithError("fixtures failed");
  }
}
BENCHMARK(BM_Fixtures10k)->Unit(benchmark::kMillisecond)->Iterations(10);

// ---- sale run: 200,000 observations against 10,000 stock rows, auto mode ----

void BM_SaleSync200k(benchmark::State& state) {
  SaleSyncInput input{"lab-main", "acct-bench", "auto", {}, {}};
  for (int n = 0; n < 200000; ++n) {
    char key[32];
    std::snprintf(key, sizeof key, "selling:%08d", n);
    char sku[32];
    std::snprintf(sku, sizeof sku, "LOAD-%05d", n % 7000);
    const char* status = n % 10 == 0 ? "canceled" : "settled";
    input.observations.push_back({key, sku, n % 2 ? "270" : "M", status,
                                  n % 3 ? std::string("2026-01-02") : std::string("2026-03-04")});
  }
  for (auto _ : state) {
    state.PauseTiming();
    auto s = fresh_store("sale.sqlite");
    {
      RawDb raw(s.path);
      raw_insert(raw.db, items_of(10000));
      // Activation day before every sale, so all standing sales are new.
      sqlite3_exec(raw.db,
                   "CREATE TABLE inventory_sale_activation(workspace TEXT NOT NULL, account TEXT NOT NULL, day TEXT "
                   "NOT NULL, set_at TEXT NOT NULL, PRIMARY KEY(workspace,account));"
                   "INSERT INTO inventory_sale_activation VALUES('lab-main','acct-bench','2026-01-01','x')",
                   nullptr, nullptr, nullptr);
    }
    state.ResumeTiming();
    auto r = sale_sync(s, input);
    if (!r) state.SkipWithError(r.error().code.c_str());
    else state.counters["deducted"] = static_cast<double>(r->deducted);
  }
}
BENCHMARK(BM_SaleSync200k)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
