#pragma once
// Money totals of the sales overview, held as decimal text so a total never passes
// through a floating-point value, and the handling-stage test of a sold item's status.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

// Counts one trade observation: the trade (selling when its kind is exactly "selling",
// inventory otherwise), its sale price, its payout when "settled" (else a missing
// amount) and the given confirmed profit. The first money error ends it; counts and
// totals already changed stay changed (the caller drops the totals on an error).
LedgerStatus sales_totals_add_observation(SalesPeriodTotals& totals, const LedgerObservation& row,
                                          std::optional<std::int64_t> confirmed_profit);

// Whether the sale and settlement days agree with the evidence the row carries (detail
// readings before list readings): with trade-date evidence the sale day equals its
// business day, without it there is no sale day; a "settled" row needs settlement
// evidence and a settled day equal to its business day.
bool observation_dates_agree(const LedgerObservation& row);

// True for the six handling stages of a sold item: "received", "receiving",
// "inspecting", "inspection_passed", "shipping_requested", "shipping_completed".
bool observation_in_handling_stage(std::string_view status);

}  // namespace nivra::legacy
