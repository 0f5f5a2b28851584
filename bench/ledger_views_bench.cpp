// The ledger's views over collected sales against a raw SQL aggregate of the same rows,
// all in the same run (target: each view at most 3x the aggregate):
//   - BM_RawSalesAggregate: one SQL statement counting the scope's stored sales and market
//     states and summing their amounts, plus the same over the overlay's records;
//   - BM_SalesOverviewRead: the first page of the sales overview (effective view built
//     afresh, every trade classified and counted, rows sorted);
//   - BM_KreamHoldingsRead: the marketplace-held stock of the same scope.
// The scope holds 100,000 migrated sales, each with its market state, and 5,000 trades
// observed by 100 real page batches of 50 rows (sales in progress, settlements and
// asks). The migrated rows are written straight into the store, as the import would.
#include <benchmark/benchmark.h>
#include <string>
#include <vector>

#include "ledger_bench_support.hpp"
#include "nivra-base/sha256.hpp"
#include "nivra-legacy/kream_holdings.hpp"
#include "nivra-legacy/ledger_digest.hpp"
#include "nivra-legacy/ledger_json.hpp"
#include "nivra-legacy/ledger_rows.hpp"
#include "nivra-legacy/overlay_batch_apply.hpp"
#include "nivra-legacy/repository.hpp"
#include "nivra-legacy/sales_overview.hpp"
#include "nivra-legacy/snapshot.hpp"

using namespace nivra;
using bench::must;

namespace {

const legacy::LegacyScope kScope{"lab-main", std::string(64, 'b'), std::string(64, 'c')};
constexpr int kSales = 100'000;
constexpr int kBatches = 100;
constexpr int kRowsPerBatch = 50;
constexpr std::int64_t kT0 = 1'700'000'000;

legacy::LedgerDateEvidence day(const std::string& d) { return {"list", d, d}; }

// A collected trade that names itself: an ask bidding, a sale in progress or a settlement.
legacy::LedgerObservation observed_row(int n) {
  legacy::LedgerObservation row;
  row.kind = "selling";
  row.external_id = "S-" + std::to_string(100'000 + n);
  row.product_id = std::to_string(1000 + n % 97);
  row.product_name = "Nike Dunk Low Retro";
  row.model_code = "DD1391-100";
  row.size = std::to_string(230 + 5 * (n % 12));
  row.observed_at = kT0 + n;
  row.list_observed_at = kT0 + n;
  row.references = {{"order", row.external_id, "kream", "list"}};
  row.business_digest = base::sha256_hex("business-" + row.external_id);
  row.evidence_digest = base::sha256_hex("evidence-" + row.external_id);
  switch (n % 3) {
    case 0: row.status = "bid"; break;
    case 1:
      row.status = "sale";
      row.sale_price = 150'000 + n;
      row.sale_date = "2024-0" + std::to_string(1 + n % 9) + "-14";
      row.list_trade_date = day(*row.sale_date);
      break;
    default:
      row.status = "settled";
      row.sale_price = 150'000 + n;
      row.fee = 15'000;
      row.payout = 135'000 + n;
      row.sale_date = "2023-1" + std::to_string(n % 3) + "-14";
      row.list_trade_date = day(*row.sale_date);
      row.settled_date = "2023-12-20";
      row.list_settled_date = day("2023-12-20");
      break;
  }
  return row;
}

legacy::LedgerOverlayBatch batch_of(int n, const std::string& base_digest) {
  std::vector<legacy::LedgerObservation> rows;
  for (int i = 0; i < kRowsPerBatch; ++i) rows.push_back(observed_row(n * kRowsPerBatch + i));
  auto batch = bench::bench_batch(kScope, n, n, std::move(rows));
  batch.expected_base_digest = base_digest;
  return batch;
}

void put(base::StmtCache& statements, const std::string& key, const char* kind, const std::string& record_key,
         const std::string& body) {
  auto stmt = statements.get("INSERT INTO legacy_records VALUES(?,?,?,?)");
  must(stmt && (*stmt)->bind({key, kind, record_key, body}) && (*stmt)->step(), kind);
}

// The store of the benchmark, made once per process.
legacy::LegacyStore& bench_store() {
  static legacy::LegacyStore* store = [] {
    const std::string folder = bench::bench_folder("ledger_views");
    auto* s = new legacy::LegacyStore(legacy::legacy_store_open_create(folder + "/legacy.sqlite3").value());
    const std::string key = legacy::ledger_scope_key(kScope).value();
    must(s->db().exec_batch("INSERT INTO legacy_scopes VALUES('" + key + "','lab-main','" + kScope.owner_hash + "','" +
                            kScope.account_hash + "',1,'fp','pending','stoneleaf-v1')")
             .has_value(),
         "scope");
    std::string digest = bench::refresh_base_digest(*s, kScope);
    for (int n = 0; n < kBatches; ++n) must(legacy::overlay_batch_apply(*s, batch_of(n, digest)).has_value(), "apply");
    auto tx = legacy::ledger_tx_begin(*s).value();
    base::StmtCache statements(s->db());
    for (int i = 0; i < kSales; ++i) {
      const std::string id = "M-" + std::to_string(1'000'000 + i);
      const std::string pair = legacy::ledger_string_pair_encode("selling", id);
      legacy::Sale sale;
      sale.kind = "selling";
      sale.external_id = id;
      sale.unit_id = "unit-" + id;
      sale.status = "sold";
      sale.sale_price = 150'000 + i % 1000;
      sale.sale_date = "2022-0" + std::to_string(1 + i % 9) + "-10";
      sale.payout = 135'000 + i % 1000;
      sale.fee = 15'000;
      put(statements, key, "sales", pair, legacy::ledger_encode_plain(sale).value());
      legacy::MarketState state;
      state.kind = "selling";
      state.external_id = id;
      state.event_type = "settled";
      state.trade_date = sale.sale_date;
      state.sale_price = sale.sale_price;
      state.payout = sale.payout;
      state.fee = sale.fee;
      state.settled_date = "2022-10-01";
      put(statements, key, "marketStates", pair, legacy::ledger_encode_plain(state).value());
    }
    statements.clear();
    bench::refresh_base_digest(*s, kScope);
    must(tx.commit().has_value(), "commit");
    return s;
  }();
  return *store;
}

void BM_RawSalesAggregate(benchmark::State& state) {
  auto& store = bench_store();
  const std::string key = legacy::ledger_scope_key(kScope).value();
  std::int64_t rows = 0;
  for (auto _ : state) {
    rows = 0;
    for (const char* sql :
         {"SELECT count(*),sum(json_extract(body,'$.salePrice')),sum(json_extract(body,'$.payout')) "
          "FROM legacy_records WHERE scope_key=?1 AND kind IN ('sales','marketStates')",
          "SELECT count(*),sum(json_extract(body,'$.salePrice')),sum(json_extract(body,'$.payout')) "
          "FROM ledger_overlay_records WHERE scope_key=?1"}) {
      auto stmt = store.db().prepare(sql);
      must(stmt && stmt->bind({key}), "prepare");
      auto step = stmt->step();
      must(step && *step, "step");
      rows += stmt->i64(0).value_or(0);
      benchmark::DoNotOptimize(stmt->i64_opt(1));
    }
  }
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_RawSalesAggregate)->Unit(benchmark::kMillisecond);

void BM_SalesOverviewRead(benchmark::State& state) {
  auto& store = bench_store();
  std::uint64_t total = 0;
  for (auto _ : state) {
    auto page = legacy::sales_overview_read(store, kScope, 0, 25, std::nullopt);
    if (!page) {
      state.SkipWithError(page.error().code.c_str());
      break;
    }
    total = page->page.total;
    benchmark::DoNotOptimize(page->totals.total.sales);
  }
  state.counters["rows"] = static_cast<double>(total);
}
BENCHMARK(BM_SalesOverviewRead)->Unit(benchmark::kMillisecond);

void BM_KreamHoldingsRead(benchmark::State& state) {
  auto& store = bench_store();
  std::size_t held = 0;
  for (auto _ : state) {
    auto holdings = legacy::kream_holdings_read(store, kScope);
    if (!holdings) {
      state.SkipWithError(holdings.error().code.c_str());
      break;
    }
    held = holdings->rows.size();
  }
  state.counters["held"] = static_cast<double>(held);
}
BENCHMARK(BM_KreamHoldingsRead)->Unit(benchmark::kMillisecond);

}  // namespace
