// Overlay compaction of 100 page batches (50 rows each, 5,000 trades) against its
// baseline, both in the same run (target: compaction at most 3x the baseline):
//   - BM_RawRewrite: in one write transaction, delete the 100 batch rows and insert the
//     5,001 compaction records that the fold writes (same bodies), then commit;
//   - BM_Compaction: the whole compaction run on the same store (fold, both effective
//     view builds that prove it, store checks, commit).
// Each iteration starts from a fresh copy of the same store file (copied outside the
// timing).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "ledger_bench_support.hpp"
#include "nivra-base/sha256.hpp"
#include "nivra-legacy/ledger_checks.hpp"
#include "nivra-legacy/ledger_rows.hpp"
#include "nivra-legacy/overlay_batch_apply.hpp"
#include "nivra-legacy/overlay_compaction.hpp"
#include "nivra-legacy/repository.hpp"
#include "nivra-legacy/snapshot.hpp"

using namespace nivra;
namespace fs = std::filesystem;

using bench::must;

namespace {

const legacy::LegacyScope kScope{"main", std::string(64, 'b'), std::string(64, 'c')};
constexpr int kBatches = 100;
constexpr int kRowsPerBatch = 50;

struct Fixture {
  std::string dir;
  std::string template_file;
  std::vector<std::string> batch_ids;
  std::vector<std::tuple<std::string, std::string, std::string>> records;  // what the fold writes
};

const Fixture& fixture() {
  static const Fixture f = [] {
    Fixture out;
    std::string tmpl = (fs::temp_directory_path() / "overlay_compaction_XXXXXX").string();
    must(mkdtemp(tmpl.data()) != nullptr, "mkdtemp");
    out.dir = tmpl;
    out.template_file = tmpl + "/template.sqlite3";
    {
      auto store = legacy::legacy_store_open_create(out.template_file).value();
      for (int n = 0; n < kBatches; ++n) {
        const auto batch = bench::batch_of(kScope, n, n, std::nullopt, {"T-", 100, kRowsPerBatch});
        must(legacy::overlay_batch_apply(store, batch).has_value(), "apply");
        out.batch_ids.push_back(batch.batch_id);
      }
    }
    // The records one compaction writes, taken from a compacted copy.
    const std::string probe = tmpl + "/probe.sqlite3";
    fs::copy_file(out.template_file, probe);
    auto store = legacy::legacy_store_open_create(probe).value();
    auto run = legacy::overlay_compaction_run(store, kScope, {}, legacy::CompactionMode::kEager);
    must(run && run->compacted && run->batches_folded == kBatches, "probe compaction");
    auto rows = legacy::ledger_query_rows(
        store.db(), "SELECT record_key,body,body_digest FROM ledger_overlay_records WHERE kind='compaction'", {},
        [](const base::Stmt& s) -> base::Result<std::tuple<std::string, std::string, std::string>> {
          return std::tuple{s.text(0).value(), s.text(1).value(), s.text(2).value()};
        });
    must(rows.has_value(), "records");
    out.records = std::move(*rows);
    return out;
  }();
  return f;
}

std::string fresh_copy(const Fixture& f) {
  const std::string work = f.dir + "/work.sqlite3";
  fs::remove(work);
  fs::copy_file(f.template_file, work);
  return work;
}

void BM_RawRewrite(benchmark::State& state) {
  const auto& f = fixture();
  const std::string key = legacy::ledger_scope_key(kScope).value();
  for (auto _ : state) {
    state.PauseTiming();
    auto db = base::Db::open(fresh_copy(f)).value();
    state.ResumeTiming();
    auto tx = base::Tx::begin(db, base::TxMode::kImmediate).value();
    {
      base::StmtCache statements(db);
      for (const auto& id : f.batch_ids) {
        auto stmt = statements.get("DELETE FROM ledger_overlay_batches WHERE scope_key=?1 AND batch_id=?2");
        must(stmt && (*stmt)->bind({key, id}) && (*stmt)->step(), "delete");
      }
      for (const auto& [record_key, body, digest] : f.records) {
        auto stmt = statements.get("INSERT INTO ledger_overlay_records VALUES(?,'compaction',?,?,?)");
        must(stmt && (*stmt)->bind({key, record_key, body, digest}) && (*stmt)->step(), "insert");
      }
    }
    must(tx.commit().has_value(), "commit");
  }
  state.counters["records"] = static_cast<double>(f.records.size());
}
BENCHMARK(BM_RawRewrite)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Compaction(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) {
    state.PauseTiming();
    auto store = legacy::legacy_store_open_create(fresh_copy(f)).value();
    state.ResumeTiming();
    auto run = legacy::overlay_compaction_run(store, kScope, {}, legacy::CompactionMode::kEager);
    if (!run || !run->compacted) {
      state.SkipWithError(run ? "not compacted" : run.error().code.c_str());
      break;
    }
  }
  state.counters["batches"] = kBatches;
}
BENCHMARK(BM_Compaction)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
