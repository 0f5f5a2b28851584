// The effective view of a large scope against its baseline, both in the same run
// (target: the view at most 3x the baseline):
//   - BM_RawReadAndHash: a raw read of the scope's stored rows (100,000 migrated units,
//     20,000 overlay records, the 100 stored batches) and one SHA-256 over their bytes;
//   - BM_EffectiveViewBuild: the full builder over the same store, data digest included.
// The overlay is written by 100 real page batches of 50 rows (each an unlinked trade:
// four records per row); the 100,000 units are added to the migrated base afterwards,
// with its data digest brought up to date, since a store holding all of it at once is
// past the store's own row limit for writes (the builder only reads).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "ledger_bench_support.hpp"
#include "nivra-base/sha256.hpp"
#include "nivra-legacy/effective_view.hpp"
#include "nivra-legacy/ledger_checks.hpp"
#include "nivra-legacy/ledger_rows.hpp"
#include "nivra-legacy/overlay_batch_apply.hpp"
#include "nivra-legacy/repository.hpp"
#include "nivra-legacy/snapshot.hpp"

using namespace nivra;
using bench::must;

namespace {

const legacy::LegacyScope kScope{"main", std::string(64, 'b'), std::string(64, 'c')};
constexpr int kUnits = 100'000;
constexpr int kBatches = 100;
constexpr int kRowsPerBatch = 50;

legacy::LedgerOverlayBatch batch_of(int n, std::int64_t expected, const std::string& base_digest) {
  return bench::batch_of(kScope, n, expected, base_digest, {"T-", 100, kRowsPerBatch});
}

// The store of the benchmark, made once per process.
legacy::LegacyStore& bench_store() {
  static legacy::LegacyStore* store = [] {
    const std::string folder = bench::bench_folder("effective_view");
    auto* s = new legacy::LegacyStore(legacy::legacy_store_open_create(folder + "/legacy.sqlite3").value());
    const std::string key = legacy::ledger_scope_key(kScope).value();
    must(s->db().exec_batch("INSERT INTO legacy_scopes VALUES('" + key + "','main','" + kScope.owner_hash + "','" +
                            kScope.account_hash + "',1,'fp','pending','stoneleaf-v1')")
             .has_value(),
         "scope");
    std::string digest = bench::refresh_base_digest(*s, kScope);
    for (int n = 0; n < kBatches; ++n) must(legacy::overlay_batch_apply(*s, batch_of(n, n, digest)).has_value(), "apply");
    auto tx = legacy::ledger_tx_begin(*s).value();
    base::StmtCache statements(s->db());
    for (int i = 0; i < kUnits; ++i) {
      legacy::PhysicalUnit unit;
      unit.unit_id = "unit-" + std::to_string(1'000'000 + i);
      unit.product_name = "Nike Dunk Low Retro";
      unit.model_code = "DD1391-100";
      unit.size = "270";
      unit.product_id = "P" + std::to_string(i % 997);
      unit.purchase_price = 129'000;
      unit.status = "available";
      unit.created_at = "2024-01-01T00:00:00+00:00";
      unit.source = "import";
      auto stmt = statements.get("INSERT INTO legacy_records VALUES(?,?,?,?)");
      must(stmt && (*stmt)->bind({key, "units", unit.unit_id, legacy::ledger_encode_plain(unit).value()}) &&
               (*stmt)->step(),
           "unit");
    }
    statements.clear();
    bench::refresh_base_digest(*s, kScope);
    must(tx.commit().has_value(), "commit");
    return s;
  }();
  return *store;
}

void BM_RawReadAndHash(benchmark::State& state) {
  auto& store = bench_store();
  const std::string key = legacy::ledger_scope_key(kScope).value();
  std::int64_t bytes = 0;
  for (auto _ : state) {
    base::Sha256Builder hash;
    bytes = 0;
    for (const char* sql : {"SELECT body FROM legacy_records WHERE scope_key=?1",
                            "SELECT body FROM ledger_overlay_records WHERE scope_key=?1",
                            "SELECT request_body||result FROM ledger_overlay_batches WHERE scope_key=?1"}) {
      auto stmt = store.db().prepare(sql);
      must(stmt && stmt->bind({key}), "prepare");
      while (true) {
        auto step = stmt->step();
        must(step.has_value(), "step");
        if (!*step) break;
        auto body = stmt->text(0);
        must(body.has_value(), "text");
        hash.put(*body);
        bytes += static_cast<std::int64_t>(body->size());
      }
    }
    benchmark::DoNotOptimize(hash.finish_hex());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_RawReadAndHash)->Unit(benchmark::kMillisecond);

void BM_EffectiveViewBuild(benchmark::State& state) {
  auto& store = bench_store();
  std::size_t units = 0;
  for (auto _ : state) {
    auto tx = base::Tx::begin(store.db(), base::TxMode::kDeferred).value();
    auto view = legacy::overlay_effective_view_build(store, kScope);
    if (!view || !*view) {
      state.SkipWithError(view ? "no view" : view.error().code.c_str());
      break;
    }
    units = (*view)->view.snapshot.units.size();
    benchmark::DoNotOptimize((*view)->view.unit_set_digest);
  }
  state.counters["units"] = static_cast<double>(units);
}
BENCHMARK(BM_EffectiveViewBuild)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// Where the builder's time goes: its two largest parts on their own.
void BM_PartStoredViewRead(benchmark::State& state) {
  auto& store = bench_store();
  for (auto _ : state) {
    auto tx = base::Tx::begin(store.db(), base::TxMode::kDeferred).value();
    auto read = legacy::overlay_revisions_read(store, kScope);
    if (!read) {
      state.SkipWithError(read.error().code.c_str());
      break;
    }
    benchmark::DoNotOptimize(read->view->unit_set_digest);
  }
}
BENCHMARK(BM_PartStoredViewRead)->Unit(benchmark::kMillisecond);

void BM_PartMigratedSnapshotRead(benchmark::State& state) {
  auto& store = bench_store();
  for (auto _ : state) {
    auto tx = base::Tx::begin(store.db(), base::TxMode::kDeferred).value();
    auto snapshot = legacy::legacy_snapshot_read(store, kScope);
    benchmark::DoNotOptimize(snapshot);
  }
}
BENCHMARK(BM_PartMigratedSnapshotRead)->Unit(benchmark::kMillisecond);

void BM_PartSnapshotDigest(benchmark::State& state) {
  auto& store = bench_store();
  auto snapshot = legacy::legacy_snapshot_read(store, kScope).value().value();
  for (auto _ : state) benchmark::DoNotOptimize(legacy::legacy_snapshot_digest(snapshot));
}
BENCHMARK(BM_PartSnapshotDigest)->Unit(benchmark::kMillisecond);

}  // namespace
