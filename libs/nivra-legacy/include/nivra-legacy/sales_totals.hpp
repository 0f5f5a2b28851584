#pragma once
// Money totals of the sales overview, held as decimal text so a total never passes
// through a floating-point value, and the handling-stage test of a sold item's status.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nivra-legacy/import_records.hpp"
#include "nivra-legacy/ledger_json.hpp"
#include "nivra-legacy/overlay_records.hpp"

namespace nivra::legacy {

struct SalesMoneyTotal {
  std::string known = "0";      // sum of the amounts added, signed 64-bit decimal text
  std::uint64_t known_count = 0;  // amounts added into `known`
  std::uint64_t unknown = 0;      // amounts that were missing
  friend bool operator==(const SalesMoneyTotal&, const SalesMoneyTotal&) = default;
};
template <>
struct LedgerRecord<SalesMoneyTotal> {
  static const base::RecordSpec<SalesMoneyTotal>& spec();
};

// Adds one amount, or counts a missing one. INVALID_DATA when `known` is not an optional
// sign and digits within the signed 64-bit range; LIMIT_EXCEEDED when the sum leaves
// that range. A failure leaves the total unchanged; a success leaves `known` canonical.
LedgerStatus sales_money_total_add(SalesMoneyTotal& total, std::optional<std::int64_t> amount);

// The same for a total without a count of the known amounts (the ledger summary's).
LedgerStatus amount_total_add(AmountTotal& total, std::optional<std::int64_t> amount);

// The totals of one period (the whole, a month or a year); `sellingCount` and
// `inventoryCount` add up to `sales`.
struct SalesPeriodTotals {
  std::uint64_t sales = 0;
  std::uint64_t selling_count = 0;
  std::uint64_t inventory_count = 0;
  SalesMoneyTotal sale_price;
  SalesMoneyTotal payout;
  SalesMoneyTotal confirmed_profit;
  friend bool operator==(const SalesPeriodTotals&, const SalesPeriodTotals&) = default;
};
template <>
struct LedgerRecord<SalesPeriodTotals> {
  static const base::RecordSpec<SalesPeriodTotals>& spec();
};

// The overview's names for the two totals records above.
using CountedTotal = SalesMoneyTotal;
using SalesOverviewBucket = SalesPeriodTotals;

// The sales overview's totals: the whole, by Korean-time month and year of the sale
// date (keys ascending), and the trades left out of them.
struct SalesOverviewTotals {
  SalesOverviewBucket total;
  std::map<std::string, SalesOverviewBucket, std::less<>> months;
  std::map<std::string, SalesOverviewBucket, std::less<>> years;
  std::uint64_t unknown_trade_dates = 0;
  std::uint64_t excluded_needs_check = 0;
  std::uint64_t excluded_unresolved = 0;
  friend bool operator==(const SalesOverviewTotals&, const SalesOverviewTotals&) = default;
};
template <>
struct LedgerRecord<SalesOverviewTotals> {
  static const base::RecordSpec<SalesOverviewTotals>& spec();
};

// One trade of the sales overview; amounts are decimal texts.
struct SalesOverviewRow {
  std::string key;
  std::string kind;
  std::string product_name;
  std::string model_code;
  std::string option;
  std::string status;
  bool review_required = false;
  bool detail_unconfirmed = false;
  std::optional<std::string> sale_price;
  std::optional<std::string> fee;
  std::optional<std::string> payout;
  std::optional<std::string> shipping_deadline;
  std::optional<std::string> expected_settlement_date;
  std::optional<std::string> order_number;
  std::optional<std::string> storage_number;
  std::string observed_at;
  std::optional<std::string> sold_date;
  friend bool operator==(const SalesOverviewRow&, const SalesOverviewRow&) = default;
};
template <>
struct LedgerRecord<SalesOverviewRow> {
  static const base::RecordSpec<SalesOverviewRow>& spec();
};

// The requested slice and the number of rows before slicing.
struct SalesPageInfo {
  std::uint64_t offset = 0;
  std::uint64_t limit = 0;
  std::uint64_t total = 0;
  friend bool operator==(const SalesPageInfo&, const SalesPageInfo&) = default;
};
template <>
struct LedgerRecord<SalesPageInfo> {
  static const base::RecordSpec<SalesPageInfo>& spec();
};

// One page of the sales overview.
struct SalesOverviewPage {
  std::vector<SalesOverviewRow> rows;
  SalesOverviewTotals totals;
  std::optional<std::string> last_observed_at;
  std::int64_t revision = 0;
  SalesPageInfo page;
  bool ledger_complete = false;
  bool ledger_ready = false;
  friend bool operator==(const SalesOverviewPage&, const SalesOverviewPage&) = default;
};
template <>
struct LedgerRecord<SalesOverviewPage> {
  static const base::RecordSpec<SalesOverviewPage>& spec();
};

// The page the overview answers when there is no ledger to read: no rows, every total
// at zero, revision 0, not complete and not ready, for the requested offset and limit.
// LIMIT_EXCEEDED unless 1 <= limit <= 100 and offset <= 100,000.
LedgerResult<SalesOverviewPage> sales_overview_page_empty(std::uint64_t offset, std::uint64_t limit);

// Counts one trade observation: the trade (selling when its kind is exactly "selling",
// inventory otherwise), its sale price, its payout when "settled" (else a missing
// amount) and the given confirmed profit. The first money error ends it; counts and
// totals already changed stay changed (the caller drops the totals on an error).
LedgerStatus sales_totals_add_observation(SalesPeriodTotals& totals, const LedgerObservation& row,
                                          std::optional<std::int64_t> confirmed_profit);

// True for the six handling stages of a sold item: "received", "receiving",
// "inspecting", "inspection_passed", "shipping_requested", "shipping_completed".
bool observation_in_handling_stage(std::string_view status);

}  // namespace nivra::legacy
