// The ledger import of a 64,000,000-byte older-edition copy against a raw copy of the
// same rows into the same ledger tables, with the import's peak memory over the file
// size. Build: the bench-all target; run: ./build/bench/legacy_import_bench.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "ledger/legacy_import.hpp"
#include "nivra-base/sha256.hpp"
#include "nivra-legacy/legacy_fixture.hpp"
#include "nivra-legacy/outbox.hpp"
#include "nivra-legacy/source_snapshot.hpp"

namespace fs = std::filesystem;
namespace lg = nivra::legacy;

namespace {

constexpr std::uint64_t kFileBytes = 64'000'000;
constexpr int kUnits = 99'000;

// The copy and the stores take a few hundred megabytes; their folder goes when the
// program ends.
fs::path made_dir;
struct MadeDirRemoval {
  ~MadeDirRemoval() {
    std::error_code ignored;
    if (!made_dir.empty()) fs::remove_all(made_dir, ignored);
  }
} made_dir_removal;

fs::path bench_dir() {
  if (made_dir.empty()) {
    made_dir = fs::temp_directory_path() / ("nivra-legacy-bench-" + std::to_string(::getpid()));
    fs::create_directories(made_dir);
  }
  return made_dir;
}

long rss_kb(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  return 0;
}

// The fixture copy grown with 99,000 units of the fixture owner, padded to exactly
// 64,000,000 bytes (SQLite reads only the pages its header counts). The rows are sized
// so that their ledger bodies stay within the ledger store's 64,000,000 value bytes.
const std::string& source_copy() {
  static const std::string path = [] {
    const auto p = (bench_dir() / "copy.sqlite3").string();
    if (!lg::legacy_fixture_write(p, lg::LegacyFixtureVariant::kPlain)) std::abort();
    sqlite3* db = nullptr;
    sqlite3_open(p.c_str(), &db);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO units(unit_id,owner_id,product_name,model_code,size,purchase_date,purchase_price,"
                       "status,inspection_failed,created_at,source) VALUES(?1,'owner-fixture',?2,'SKU-X','270',"
                       "'2026-09-30',12000,'available',0,'2026-09-30T09:00:00+09:00','manual')",
                       -1, &s, nullptr);
    const std::string name(250, 'n');
    for (int i = 0; i < kUnits; ++i) {
      char id[32];
      std::snprintf(id, sizeof id, "bench-%06d", i);
      sqlite3_bind_text(s, 1, id, -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(s, 2, name.c_str(), static_cast<int>(name.size()), SQLITE_STATIC);
      sqlite3_step(s);
      sqlite3_reset(s);
    }
    sqlite3_finalize(s);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    if (fs::file_size(p) > kFileBytes) std::abort();  // the rows must fit the limit
    fs::resize_file(p, kFileBytes);
    return p;
  }();
  return path;
}

const lg::LegacyScope kScope{"lab-main", nivra::base::sha256_hex("owner-fixture"),
                             nivra::base::sha256_hex("account-fixture")};

std::string fresh_store(const std::string& name) {
  const auto p = (bench_dir() / name).string();
  for (auto suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(p + suffix);
  return p;
}

// The baseline: every units row of the owner read and written as one ledger record
// row, in one transaction, with the body made by plain concatenation. The records need
// their scope row (a foreign key), so that is written first; every step is checked,
// or a refused insert would make the baseline cost nothing.
void BM_RawCopy(benchmark::State& state) {
  const auto& copy = source_copy();
  for (auto _ : state) {
    state.PauseTiming();
    auto target_path = fresh_store("raw.sqlite3");
    auto store = lg::legacy_store_open_create(target_path);
    if (!store) state.SkipWithError("store");
    state.ResumeTiming();
    sqlite3* src = nullptr;
    sqlite3_open_v2(copy.c_str(), &src, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* read = nullptr;
    sqlite3_prepare_v2(src,
                       "SELECT unit_id,product_name,model_code,size,purchase_date,purchase_price,status,created_at,"
                       "source FROM units WHERE owner_id='owner-fixture' ORDER BY unit_id",
                       -1, &read, nullptr);
    sqlite3* dst = store->db().handle();
    sqlite3_exec(dst, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    if (sqlite3_exec(dst, "INSERT INTO legacy_scopes VALUES('scope','lab-main','o','a',1,'f','d','s')", nullptr,
                     nullptr, nullptr) != SQLITE_OK)
      state.SkipWithError("scope row");
    sqlite3_stmt* write = nullptr;
    sqlite3_prepare_v2(dst, "INSERT INTO legacy_records VALUES('scope','units',?1,?2)", -1, &write, nullptr);
    std::string body;
    while (sqlite3_step(read) == SQLITE_ROW) {
      body = "{";
      for (int c = 0; c < 9; ++c) {
        const auto* t = sqlite3_column_text(read, c);
        body += "\"c\":\"";
        body += t ? reinterpret_cast<const char*>(t) : "";
        body += "\",";
      }
      body += "}";
      sqlite3_bind_text(write, 1, reinterpret_cast<const char*>(sqlite3_column_text(read, 0)), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(write, 2, body.c_str(), static_cast<int>(body.size()), SQLITE_STATIC);
      if (sqlite3_step(write) != SQLITE_DONE) state.SkipWithError("record row");
      sqlite3_reset(write);
    }
    sqlite3_finalize(write);
    if (sqlite3_exec(dst, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) state.SkipWithError("commit");
    sqlite3_finalize(read);
    sqlite3_close(src);
  }
}
BENCHMARK(BM_RawCopy)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_LegacyImport(benchmark::State& state) {
  const auto& copy = source_copy();
  auto preview = lg::source_preview_read(copy, kScope);
  if (!preview || !preview->can_apply) {
    state.SkipWithError(preview ? "blocked" : preview.error().code.c_str());
    return;
  }
  double peak_ratio = 0;
  std::string error;
  for (auto _ : state) {
    state.PauseTiming();
    auto store = nivra::app::legacy_store_open_for_command(fresh_store("import.sqlite3"), std::nullopt);
    if (!store) {
      state.SkipWithError("store");
      break;
    }
    auto request = lg::legacy_pending_prepare(*store, kScope, 0, preview->fingerprint);
    { std::ofstream("/proc/self/clear_refs") << "5"; }  // reset the peak-RSS mark
    const long before = rss_kb("VmRSS:");
    state.ResumeTiming();
    auto result = nivra::app::legacy_import_apply(*store, copy, *request, nullptr, nullptr);
    state.PauseTiming();
    if (!result) {
      error = result.error().code;
      state.SkipWithError(error.c_str());
      break;
    }
    peak_ratio = static_cast<double>(rss_kb("VmHWM:") - before) * 1024.0 / static_cast<double>(fs::file_size(copy));
    state.ResumeTiming();
  }
  state.counters["file_MB"] = static_cast<double>(fs::file_size(copy)) / 1e6;
  state.counters["units"] = kUnits;
  state.counters["peak_over_file"] = peak_ratio;
}
BENCHMARK(BM_LegacyImport)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
