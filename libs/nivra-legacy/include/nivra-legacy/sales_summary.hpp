#pragma once
// What a scope's ledger holds, in counts and exact money totals: the summary that the
// import preview shows, that the import stores beside its result and compares after
// writing, and that the source validation takes the orphan count from.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nivra-legacy/import_records.hpp"
#include "nivra-legacy/snapshot_records.hpp"

namespace nivra::legacy {

class LegacyStore;

// The list lengths (under their record-kind names), unit statuses, money totals (an
// absent amount counted apart, never as 0), references that point nowhere, open
// reviews, sales without a date, deleted units and units still in stock.
// LIMIT_EXCEEDED when a total leaves the signed 64-bit range.
LedgerResult<LegacySummary> legacy_snapshot_counts(const LegacySnapshot& snapshot);

// The figures of one period, or of everything.
struct PeriodTotals {
  std::uint64_t purchases = 0;
  AmountTotal purchase_cost;
  std::uint64_t sales = 0;
  std::uint64_t selling_count = 0;
  std::uint64_t inventory_count = 0;
  AmountTotal revenue;
  AmountTotal payouts;
  AmountTotal fees;
  AmountTotal confirmed_profit;
  friend bool operator==(const PeriodTotals&, const PeriodTotals&) = default;
};
NIVRA_LEDGER_RECORD(PeriodTotals);

// The dashboard summary of a scope: purchases and sales by Korean-time month and year,
// held trades counted apart, and the fixed notes on how the figures were made.
struct LegacySalesSummary {
  LegacyScope scope;
  LegacySummary summary;
  PeriodTotals total;
  std::map<std::string, PeriodTotals, std::less<>> months;
  std::map<std::string, PeriodTotals, std::less<>> years;
  std::uint64_t held_sales = 0;
  std::uint64_t unknown_trade_dates = 0;
  bool complete = false;
  std::vector<std::string> notes;
  friend bool operator==(const LegacySalesSummary&, const LegacySalesSummary&) = default;
};
NIVRA_LEDGER_RECORD(LegacySalesSummary);

// The marketplace's unresolved trades: how many there are, and whether one is.
struct UnresolvedTrades {
  std::uint64_t count = 0;
  std::function<bool(std::string_view kind, std::string_view external_id)> contains;
};

// The dashboard summary of a snapshot (of the effective view). LIMIT_EXCEEDED when a
// total or a profit leaves the signed 64-bit range; INVALID_DATA when a counted
// purchase or sale date does not read as a date.
LedgerResult<LegacySalesSummary> summary_sales_by_kst_period(const LegacySnapshot& snapshot,
                                                             const UnresolvedTrades& unresolved);

// The dashboard of one scope of the store: its effective view and unconfirmed trades,
// read in one read transaction ended through the store's guard, summarised as above.
// None when the ledger gives no view of the scope. The read's failures (INVALID_SCOPE,
// STORAGE_ERROR, RECONCILIATION_FAILED, LIMIT_EXCEEDED, the guard's) and the summary's.
LedgerResult<std::optional<LegacySalesSummary>> legacy_dashboard_summary(LegacyStore& store, const LegacyScope& scope);

}  // namespace nivra::legacy
