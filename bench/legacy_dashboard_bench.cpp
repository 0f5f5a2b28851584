// The ledger dashboard of a scope holding 98,990 sales against a raw SQL aggregate over
// the same rows, both in the same run (target: the dashboard at most 3x the aggregate):
//   - BM_RawMonthAggregate: one GROUP BY over the stored sale bodies, counting the sales
//     and summing their prices, payouts and fees per month with SQLite's JSON functions;
//   - BM_LegacyDashboard: the blocking work of `legacy_dashboard` for a caller without a
//     binding: the store opened, the scope's effective view read and summarised by Korean
//     month and year, the reply written, the store closed.
// The scope is a migrated base of 999 units and 98,990 sales (one in ten still selling)
// spread over 36 months, written straight into the store with its data digest: with the
// scope's row and the store's own rows, just under the 100,000 rows the ledger store
// opens at most (a store of 100,000 sales is refused with LIMIT_EXCEEDED by every opener).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "ledger/legacy_import.hpp"
#include "nivra-legacy/ledger_json.hpp"
#include "nivra-legacy/ledger_rows.hpp"
#include "nivra-legacy/overlay_scope.hpp"
#include "nivra-legacy/repository.hpp"
#include "nivra-legacy/sales_summary.hpp"
#include "nivra-legacy/snapshot.hpp"

namespace lg = nivra::legacy;
namespace fs = std::filesystem;

namespace {

const lg::LegacyScope kScope{"lab-main", std::string(64, 'b'), std::string(64, 'c')};
constexpr int kUnits = 999;
constexpr int kSales = 98'990;

void must(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

std::string day_of(int i) {
  char day[16];
  std::snprintf(day, sizeof day, "%04d-%02d-%02d", 2024 + (i / 12) % 3, 1 + i % 12, 1 + i % 28);
  return day;
}

const fs::path& bench_file() {
  static const fs::path path = [] {
    std::string tmpl = (fs::temp_directory_path() / "legacy_dashboard_XXXXXX").string();
    must(mkdtemp(tmpl.data()) != nullptr, "mkdtemp");
    const fs::path file = fs::path(tmpl) / "legacy.sqlite3";
    auto store = lg::legacy_store_open_create(file.string());
    must(store.has_value(), "open");
    const std::string key = lg::ledger_scope_key(kScope).value();
    auto tx = lg::ledger_tx_begin(*store).value();
    must(lg::ledger_exec(store->db(), "INSERT INTO legacy_scopes VALUES(?,?,?,?,1,'fp','pending',?)",
                         {key, kScope.workspace, kScope.owner_hash, kScope.account_hash,
                          "nivra-inventory-ledger-v20260930"})
             .has_value(),
         "scope");
    nivra::base::StmtCache statements(store->db());
    auto insert = [&](std::string_view kind, const std::string& record_key, const std::string& body) {
      auto stmt = statements.get("INSERT INTO legacy_records VALUES(?,?,?,?)");
      must(stmt && (*stmt)->bind({key, kind, record_key, body}) && (*stmt)->step(), "record");
    };
    for (int i = 0; i < kUnits; ++i) {
      lg::PhysicalUnit unit;
      unit.unit_id = "unit-" + std::to_string(10'000 + i);
      unit.product_name = "Nike Dunk Low Retro";
      unit.model_code = "DD1391-100";
      unit.size = "270";
      unit.purchase_date = day_of(i);
      unit.purchase_price = 129'000 + i;
      unit.status = "sold";
      unit.created_at = "2024-01-01T00:00:00+09:00";
      unit.source = "import";
      insert("units", lg::overlay_record_key(unit), lg::ledger_encode_plain(unit).value());
    }
    for (int i = 0; i < kSales; ++i) {
      lg::Sale sale;
      sale.kind = i % 3 == 0 ? "inventory" : "selling";
      sale.external_id = "T-" + std::to_string(1'000'000 + i);
      sale.unit_id = "unit-" + std::to_string(10'000 + i % kUnits);
      sale.status = i % 10 == 0 ? "selling" : "sold";
      sale.sale_price = 150'000 + i % 5'000;
      sale.sale_date = day_of(i);
      sale.payout = 140'000 + i % 5'000;
      sale.settled_date = day_of(i);
      sale.fee = 10'000;
      insert("sales", lg::overlay_record_key(sale), lg::ledger_encode_plain(sale).value());
    }
    statements.clear();
    auto snapshot = lg::legacy_snapshot_read(*store, kScope);
    must(snapshot && *snapshot, "snapshot");
    must(lg::ledger_exec(store->db(), "UPDATE legacy_scopes SET data_digest=? WHERE scope_key=?",
                         {lg::legacy_snapshot_digest(**snapshot).value(), key})
             .has_value(),
         "digest");
    must(tx.commit().has_value(), "commit");
    return file;
  }();
  return path;
}

void BM_RawMonthAggregate(benchmark::State& state) {
  auto opened = lg::legacy_store_open_create(bench_file().string());
  if (!opened) {
    state.SkipWithError(opened.error().code.c_str());
    return;
  }
  auto& store = *opened;
  const std::string key = lg::ledger_scope_key(kScope).value();
  std::int64_t months = 0;
  for (auto _ : state) {
    auto stmt = store.db().prepare(
        "SELECT substr(json_extract(body,'$.saleDate'),1,7) AS month,count(*),sum(json_extract(body,'$.salePrice')),"
        "sum(json_extract(body,'$.payout')),sum(json_extract(body,'$.fee')) FROM legacy_records "
        "WHERE scope_key=?1 AND kind='sales' GROUP BY month");
    must(stmt && stmt->bind({key}), "prepare");
    months = 0;
    std::int64_t sales = 0;
    while (true) {
      auto step = stmt->step();
      must(step.has_value(), "step");
      if (!*step) break;
      ++months;
      sales += stmt->i64(1).value();
    }
    must(sales == kSales, "sales");
    benchmark::DoNotOptimize(sales);
  }
  state.counters["months"] = static_cast<double>(months);
}
BENCHMARK(BM_RawMonthAggregate)->Unit(benchmark::kMillisecond);

void BM_LegacyDashboard(benchmark::State& state) {
  const fs::path& file = bench_file();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto store = nivra::app::legacy_store_open_for_command(file, std::nullopt);
    if (!store) {
      state.SkipWithError(store.error().code.c_str());
      break;
    }
    auto summary = lg::legacy_dashboard_summary(*store, kScope);
    if (!summary || !*summary) {
      state.SkipWithError(summary ? "no view" : summary.error().code.c_str());
      break;
    }
    must((*summary)->total.sales == static_cast<std::uint64_t>(kSales), "sales");
    auto reply = lg::ledger_encode_plain(**summary);
    must(reply.has_value(), "reply");
    bytes = reply->size();
    benchmark::DoNotOptimize(*reply);
  }
  state.counters["replyBytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_LegacyDashboard)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// Where the dashboard's time goes: the store's opening checks on their own.
void BM_PartStoreOpen(benchmark::State& state) {
  const fs::path& file = bench_file();
  for (auto _ : state) {
    auto store = nivra::app::legacy_store_open_for_command(file, std::nullopt);
    must(store.has_value(), "open");
  }
}
BENCHMARK(BM_PartStoreOpen)->Unit(benchmark::kMillisecond);

}  // namespace
