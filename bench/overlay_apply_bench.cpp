// Applying observation rows to a busy overlay scope, against its baseline: a raw
// prepared insert of the same 1,000 rows plus one indexed lookup per row, into a scope
// that already holds the overlay records (target: the apply at most 3x the baseline,
// both measured in the same run).
//
// The scope is filled to two sizes: 100,000 records, and 95,900, which leaves room in
// the store's 100,000-row limit (counted over all its tables) for the 4,000 records
// that 1,000 applied rows write and for the 20 stored batches that carry them (a batch
// holds at most 50 rows). Each iteration commits, as an apply does; what it wrote is
// removed outside the timing.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "ledger_bench_support.hpp"
#include "nivra-base/sha256.hpp"
#include "nivra-legacy/overlay_batch_apply.hpp"
#include "nivra-legacy/overlay_classify.hpp"
#include "nivra-legacy/repository.hpp"

using namespace nivra;

namespace {

constexpr int kRows = 1'000;
const std::string kScopeKey(64, 'a');

// A version-6 store whose one overlay scope holds `held` records of the overlay's
// kinds, with bodies of about 400 bytes.
const std::string& store_holding(std::int64_t held) {
  static std::map<std::int64_t, std::string> paths;
  auto found = paths.find(held);
  if (found != paths.end()) return found->second;
  std::string tmpl = (std::filesystem::temp_directory_path() / "overlay_bench_XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
  const std::string file = tmpl + "/legacy.sqlite3";
  if (!legacy::legacy_store_open_create(file)) throw std::runtime_error("create");
  auto db = base::Db::open(file);
  const std::string fill =
      "BEGIN; INSERT INTO ledger_overlay_scopes VALUES('" + kScopeKey + "','main','" + std::string(64, 'b') + "','" +
      std::string(64, 'c') + "',1); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<" +
      std::to_string(held) +
      ") INSERT INTO ledger_overlay_records SELECT '" + kScopeKey +
      "',CASE i%5 WHEN 0 THEN 'observations' WHEN 1 THEN 'tradeEvidence' WHEN 2 THEN 'marketStates' WHEN 3 THEN "
      "'sales' ELSE 'units' END,printf('%064x',i),printf('{\"kind\":\"selling\",\"externalId\":\"%d\",\"productId\":"
      "\"P%d\",\"productName\":\"Nike Dunk Low Retro\",\"status\":\"settled\",\"salePrice\":189000,\"fee\":17010,"
      "\"payout\":171990,\"note\":\"%0200d\"}',i,i%997,i),printf('%064d',i) FROM n; COMMIT;";
  if (!db || !db->exec_batch(fill)) throw std::runtime_error("fill");
  return paths.emplace(held, file).first->second;
}

struct Row {
  std::string kind;
  std::string key;
  std::string lookup_key;  // a record of the scope, found through the primary key
  std::string body;
  std::string digest;
};

// The 1,000 rows the baseline writes, and a stored record each one looks up.
const std::vector<Row>& new_rows() {
  static const std::vector<Row> rows = [] {
    std::vector<Row> out;
    for (int i = 0; i < kRows; ++i) {
      Row r;
      r.kind = "observations";
      r.key = base::sha256_hex("new-" + std::to_string(i));
      char lookup[65];
      std::snprintf(lookup, sizeof lookup, "%064x", 5 * (i + 1));  // kind observations, held at every size
      r.lookup_key = lookup;
      r.body = "{\"kind\":\"selling\",\"externalId\":\"new-" + std::to_string(i) +
               "\",\"productId\":\"P1\",\"productName\":\"Nike Dunk Low Retro\",\"status\":\"settled\","
               "\"salePrice\":189000,\"fee\":17010,\"payout\":171990,\"note\":\"" +
               std::string(200, '0') + "\"}";
      r.digest = base::sha256_hex(r.body);
      out.push_back(std::move(r));
    }
    return out;
  }();
  return rows;
}

void check(sqlite3* db, int rc, int want) {
  if (rc != want) throw std::runtime_error(sqlite3_errmsg(db));
}

void bind_text(sqlite3_stmt* stmt, int index, const std::string& text) {
  sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
}

// The baseline: in one write transaction, each row's indexed lookup then its insert,
// both prepared once; then COMMIT.
void BM_RawOverlayInsertWithLookup(benchmark::State& state) {
  const auto& path = store_holding(state.range(0));
  const auto& rows = new_rows();
  sqlite3* db = nullptr;
  check(db, sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  check(db, sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON;", nullptr, nullptr, nullptr),
        SQLITE_OK);
  sqlite3_stmt* lookup = nullptr;
  sqlite3_stmt* insert = nullptr;
  sqlite3_stmt* remove = nullptr;
  check(db,
        sqlite3_prepare_v2(db, "SELECT body FROM ledger_overlay_records WHERE scope_key=? AND kind=? AND record_key=?",
                           -1, &lookup, nullptr),
        SQLITE_OK);
  check(db, sqlite3_prepare_v2(db, "INSERT INTO ledger_overlay_records VALUES(?,?,?,?,?)", -1, &insert, nullptr),
        SQLITE_OK);
  check(db,
        sqlite3_prepare_v2(db, "DELETE FROM ledger_overlay_records WHERE scope_key=? AND kind=? AND record_key=?", -1,
                           &remove, nullptr),
        SQLITE_OK);
  std::size_t found = 0;
  for (auto _ : state) {
    check(db, sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    for (const auto& row : rows) {
      sqlite3_reset(lookup);
      bind_text(lookup, 1, kScopeKey);
      bind_text(lookup, 2, row.kind);
      bind_text(lookup, 3, row.lookup_key);
      if (sqlite3_step(lookup) == SQLITE_ROW) found += static_cast<std::size_t>(sqlite3_column_bytes(lookup, 0));
      sqlite3_reset(insert);
      bind_text(insert, 1, kScopeKey);
      bind_text(insert, 2, row.kind);
      bind_text(insert, 3, row.key);
      bind_text(insert, 4, row.body);
      bind_text(insert, 5, row.digest);
      check(db, sqlite3_step(insert), SQLITE_DONE);
    }
    check(db, sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);

    state.PauseTiming();
    check(db, sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    for (const auto& row : rows) {
      sqlite3_reset(remove);
      bind_text(remove, 1, kScopeKey);
      bind_text(remove, 2, row.kind);
      bind_text(remove, 3, row.key);
      check(db, sqlite3_step(remove), SQLITE_DONE);
    }
    check(db, sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    state.ResumeTiming();
  }
  if (found == 0) state.SkipWithError("no lookup found its record");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kRows);
  sqlite3_finalize(lookup);
  sqlite3_finalize(insert);
  sqlite3_finalize(remove);
  sqlite3_close(db);
}
BENCHMARK(BM_RawOverlayInsertWithLookup)->Arg(100'000)->Arg(95'900)->Unit(benchmark::kMillisecond);

const legacy::LegacyScope kScope{"main", std::string(64, 'b'), std::string(64, 'c')};

// A version-6 store whose scope holds `held` overlay records written by the overlay's
// own row classification (so every record reads back), at overlay revision 1.
const std::string& overlay_store_holding(std::int64_t held) {
  static std::map<std::int64_t, std::string> paths;
  auto found = paths.find(held);
  if (found != paths.end()) return found->second;
  std::string tmpl = (std::filesystem::temp_directory_path() / "overlay_apply_XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
  const std::string file = tmpl + "/legacy.sqlite3";
  auto store = legacy::legacy_store_open_create(file);
  if (!store) throw std::runtime_error("create");
  const std::string key = legacy::ledger_scope_key(kScope).value();
  auto tx = legacy::ledger_tx_begin(*store).value();
  if (!store->db().exec_batch("INSERT INTO ledger_overlay_scopes VALUES('" + key + "','" + kScope.workspace + "','" +
                              kScope.owner_hash + "','" + kScope.account_hash + "',1)"))
    throw std::runtime_error("scope");
  legacy::LegacySnapshot snapshot = legacy::overlay_snapshot_empty(kScope);
  base::StmtCache statements(store->db());
  for (std::int64_t i = 0; i < held / 4; ++i)
    if (!legacy::overlay_row_outcome_classify(statements, key, snapshot, bench::observed_row("held-" + std::to_string(i))))
      throw std::runtime_error("fill");
  statements.clear();
  if (!tx.commit()) throw std::runtime_error("commit");
  return paths.emplace(held, file).first->second;
}

// The apply: the same 1,000 rows as 20 batches of 50 through overlay_batch_apply, each
// in its own write transaction with its view read, checks, stored receipt and commit.
void BM_OverlayBatchApply(benchmark::State& state) {
  const auto& path = overlay_store_holding(state.range(0));
  auto store = legacy::legacy_store_open_create(path);
  if (!store) return state.SkipWithError("open");
  std::vector<legacy::LedgerOverlayBatch> batches;
  for (int b = 0; b < kRows / 50; ++b) {
    batches.push_back(bench::batch_of(kScope, b, 1 + b, std::nullopt, {"new-", 50, 50}));
  }
  const auto last_rowid = store->db().query_i64("SELECT max(rowid) FROM ledger_overlay_records").value().value();
  const std::string reset = "BEGIN IMMEDIATE; DELETE FROM ledger_overlay_records WHERE rowid>" +
                            std::to_string(last_rowid) +
                            "; DELETE FROM ledger_overlay_batches; UPDATE ledger_overlay_scopes SET revision=1; COMMIT;";
  for (auto _ : state) {
    for (const auto& batch : batches) {
      auto receipt = legacy::overlay_batch_apply(*store, batch);
      if (!receipt) return state.SkipWithError(receipt.error().code.c_str());
    }
    state.PauseTiming();
    if (!store->db().exec_batch(reset)) return state.SkipWithError("reset");
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kRows);
}
BENCHMARK(BM_OverlayBatchApply)->Arg(95'900)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
