// The ledger store's hot paths, each beside the baseline its target is stated against:
// - opening and checking a version-6 store at its 100,000-row limit, against a raw scan
//   of the same tables' rows with plain prepared statements (target: at most 2x);
// - writing a 64,000,000-byte body through the bounded body, against a raw escape pass
//   over the same bytes into a plain buffer (target: at least half its speed), with the
//   peak memory of the write as a counter (target: at most 1.5x the body).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <stdexcept>
#include <string>

#include "nivra-base/sqlite.hpp"
#include "nivra-legacy/import_records.hpp"
#include "nivra-legacy/ledger_schema.hpp"
#include "nivra-legacy/repository.hpp"

using namespace nivra;

// Allocation accounting for the peak-memory counter: each block carries its size in a
// 16-byte header. (GCC cannot see that the header pairs malloc with free.)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#pragma GCC diagnostic ignored "-Warray-bounds"
namespace {
std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};
}  // namespace

void* operator new(std::size_t size) {
  void* p = std::malloc(size + 16);
  if (!p) throw std::bad_alloc();
  *static_cast<std::size_t*>(p) = size;
  const std::size_t live = g_live.fetch_add(size) + size;
  std::size_t peak = g_peak.load();
  while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
  }
  return static_cast<char*>(p) + 16;
}
void operator delete(void* p) noexcept {
  if (!p) return;
  void* base = static_cast<char*>(p) - 16;
  g_live.fetch_sub(*static_cast<std::size_t*>(base));
  std::free(base);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

// A version-6 store at the row limit: the three protocol rows and 99,997 records.
const std::string& full_store() {
  static const std::string path = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ledger_bench_XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    const std::string file = tmpl + "/legacy.sqlite3";
    if (!legacy::legacy_store_open_create(file)) throw std::runtime_error("create");
    auto db = base::Db::open(file);
    if (!db || !db->exec_batch("BEGIN; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<99997) "
                               "INSERT INTO legacy_records SELECT 'scope',i%11,printf('%08d',i),"
                               "printf('{\"unitId\":\"%08d\",\"status\":\"in_stock\",\"note\":\"%0400d\"}',i,i) "
                               "FROM n; COMMIT;"))
      throw std::runtime_error("fill");
    return file;
  }();
  return path;
}

void BM_LedgerOpenVerified(benchmark::State& state) {
  const auto& path = full_store();
  for (auto _ : state) {
    auto store = legacy::legacy_store_open(path, nullptr);
    if (!store) state.SkipWithError(store.error().code.c_str());
    benchmark::DoNotOptimize(store);
  }
}
BENCHMARK(BM_LedgerOpenVerified)->Unit(benchmark::kMillisecond);

// The baseline: one connection, every row of the same tables stepped and every column read.
void BM_RawScanSameTables(benchmark::State& state) {
  const auto& path = full_store();
  std::vector<std::string_view> tables(legacy::ledger_fixed_table_names().begin(),
                                       legacy::ledger_fixed_table_names().end());
  tables.push_back("ledger_restore_intents");
  tables.push_back("ledger_restore_receipts");
  for (auto _ : state) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    std::size_t bytes = 0;
    for (auto table : tables) {
      sqlite3_stmt* stmt = nullptr;
      const std::string sql = "SELECT * FROM " + std::string(table);
      sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr);
      while (sqlite3_step(stmt) == SQLITE_ROW)
        for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
          sqlite3_column_blob(stmt, c);
          bytes += static_cast<std::size_t>(sqlite3_column_bytes(stmt, c));
        }
      sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_RawScanSameTables)->Unit(benchmark::kMillisecond);

// A body text of 64,000,000 bytes once written: mostly plain text with an escaped byte
// now and then, and Korean text.
const legacy::ApplyRequest& big_request() {
  static const legacy::ApplyRequest request = [] {
    legacy::ApplyRequest r;
    r.scope = {"lab-main", std::string(64, 'a'), std::string(64, 'b')};
    r.expected_fingerprint = std::string(64, 'c');
    const std::string framing = *legacy::ledger_encode_plain(r);
    const std::size_t target = legacy::kLedgerBodyLimit - framing.size();
    std::string id;
    id.reserve(target);
    const std::string chunk = "상품명 Nike Dunk Low \"Panda\"\t270/";  // 2 escapes: 4 bytes more once written
    while (id.size() + chunk.size() + 2 <= target) id += chunk;
    id.append(target - id.size(), 'x');
    // Trim so the written body is exactly the limit: every escaped byte writes one more.
    std::size_t escapes = 0;
    for (char c : id) escapes += (c == '"' || c == '\t') ? 1 : 0;
    id.resize(id.size() - escapes);
    r.command_id = std::move(id);
    return r;
  }();
  return request;
}

void BM_LedgerBoundedBodyWrite(benchmark::State& state) {
  const auto& request = big_request();
  double peak_ratio = 0;
  for (auto _ : state) {
    const std::size_t before = g_live.load();
    g_peak.store(before);
    auto body = legacy::ledger_encode_bounded(request);
    if (!body) state.SkipWithError(body.error().code.c_str());
    peak_ratio = static_cast<double>(g_peak.load() - before) / static_cast<double>(body->size());
    benchmark::DoNotOptimize(body);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(request.command_id.size()));
  state.counters["peak_memory_per_body_byte"] = peak_ratio;
}
BENCHMARK(BM_LedgerBoundedBodyWrite)->Unit(benchmark::kMillisecond);

// The baseline: one escape pass over the same text into a plain buffer.
void BM_RawEscapePass(benchmark::State& state) {
  const auto& text = big_request().command_id;
  static constexpr char kHex[] = "0123456789abcdef";
  for (auto _ : state) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (char ch : text) {
      const auto c = static_cast<unsigned char>(ch);
      if (c == '"' || c == '\\') {
        out.push_back('\\');
        out.push_back(ch);
      } else if (c == '\t') {
        out += "\\t";
      } else if (c < 0x20) {
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
      } else {
        out.push_back(ch);
      }
    }
    out.push_back('"');
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_RawEscapePass)->Unit(benchmark::kMillisecond);

}  // namespace
