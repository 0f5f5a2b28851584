#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "nivra-base/sqlite.hpp"

using namespace nivra::base;

namespace {

constexpr int kRows = 100000;

// A WAL store on disk with the settings most stores use.
Db open_store(const std::string& path) {
  auto db = Db::open(path);
  if (!db) throw std::runtime_error(db.error().message);
  (void)db->set_busy_timeout(500);
  (void)db->set_journal_mode(JournalMode::kWal);
  (void)db->exec_batch(
      "CREATE TABLE IF NOT EXISTS rows(owner TEXT NOT NULL, id INTEGER NOT NULL, body TEXT NOT NULL,"
      " PRIMARY KEY(owner, id))");
  return std::move(*db);
}

std::string temp_dir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "sqlite_bench_XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
  return tmpl;
}

void insert_all(Db& db, const std::string& body) {
  auto tx = Tx::begin(db, TxMode::kImmediate);
  for (int i = 0; i < kRows; ++i) {
    // Prepared per use, as every store does.
    auto r = db.exec("INSERT INTO rows VALUES(?,?,?)", {"owner-a", i, body});
    if (!r) throw std::runtime_error(r.error().message);
  }
  (void)tx->commit();
}

void BM_Insert100k(benchmark::State& state) {
  const std::string dir = temp_dir();
  const std::string body(200, 'b');
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove(dir + "/s.sqlite3");
    std::filesystem::remove(dir + "/s.sqlite3-wal");
    std::filesystem::remove(dir + "/s.sqlite3-shm");
    Db db = open_store(dir + "/s.sqlite3");
    state.ResumeTiming();
    insert_all(db, body);
  }
  std::filesystem::remove_all(dir);
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_Insert100k)->Unit(benchmark::kMillisecond);

void BM_Read100kCapped(benchmark::State& state) {
  const std::string dir = temp_dir();
  {
    Db db = open_store(dir + "/s.sqlite3");
    insert_all(db, std::string(200, 'b'));
    for (auto _ : state) {
      auto rows = db.query_rows("SELECT id, body FROM rows WHERE owner=? ORDER BY id", {"owner-a"},
                                [](const Stmt& s) -> Result<std::size_t> {
                                  auto id = s.i64(0);
                                  if (!id) return std::unexpected(id.error());
                                  auto body = s.text(1, 4096);
                                  if (!body) return std::unexpected(body.error());
                                  return body->size() + static_cast<std::size_t>(*id);
                                });
      if (!rows || rows->size() != kRows) state.SkipWithError("read failed");
      benchmark::DoNotOptimize(rows);
    }
  }
  std::filesystem::remove_all(dir);
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_Read100kCapped)->Unit(benchmark::kMillisecond);

}  // namespace
