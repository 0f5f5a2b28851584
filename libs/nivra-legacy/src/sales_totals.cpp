#include "nivra-legacy/sales_totals.hpp"

#include <charconv>

namespace nivra::legacy {

namespace {
const base::RecordMember<SalesMoneyTotal> kMembers[] = {
    ledger_field<&SalesMoneyTotal::known>("known"),
    ledger_field<&SalesMoneyTotal::known_count>("knownCount"),
    ledger_field<&SalesMoneyTotal::unknown>("unknown"),
};
const base::RecordSpec<SalesMoneyTotal> kSpec{"SalesMoneyTotal", kMembers, kLedgerRecordPolicy};
const base::RecordMember<SalesPeriodTotals> kPeriodMembers[] = {
    ledger_field<&SalesPeriodTotals::sales>("sales"),
    ledger_field<&SalesPeriodTotals::selling_count>("sellingCount"),
    ledger_field<&SalesPeriodTotals::inventory_count>("inventoryCount"),
    ledger_field<&SalesPeriodTotals::sale_price>("salePrice"),
    ledger_field<&SalesPeriodTotals::payout>("payout"),
    ledger_field<&SalesPeriodTotals::confirmed_profit>("confirmedProfit"),
};
const auto kPeriodSpec = ledger_spec("SalesPeriodTotals", kPeriodMembers);

// The detail reading when there is one, else the list reading.
const std::optional<LedgerDateEvidence>& preferred(const std::optional<LedgerDateEvidence>& detail,
                                                   const std::optional<LedgerDateEvidence>& list) {
  return detail ? detail : list;
}

// An optional single sign, then one or more digits and nothing else, within range.
std::optional<std::int64_t> parse_decimal(std::string_view text) {
  const bool plus = !text.empty() && text.front() == '+';
  if (plus) text.remove_prefix(1);
  const bool negative = !plus && !text.empty() && text.front() == '-';
  const std::string_view digits = negative ? text.substr(1) : text;
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}
}  // namespace

const base::RecordSpec<SalesMoneyTotal>& LedgerRecord<SalesMoneyTotal>::spec() { return kSpec; }

LedgerStatus sales_money_total_add(SalesMoneyTotal& total, std::optional<std::int64_t> amount) {
  if (!amount) {
    ++total.unknown;
    return {};
  }
  auto known = parse_decimal(total.known);
  if (!known) return ledger_fail(kInvalidData);
  std::int64_t sum = 0;
  if (__builtin_add_overflow(*known, *amount, &sum)) return ledger_fail(kLimitExceeded);
  total.known = std::to_string(sum);
  ++total.known_count;
  return {};
}

bool observation_in_handling_stage(std::string_view status) {
  for (std::string_view stage : {"received", "receiving", "inspecting", "inspection_passed", "shipping_requested",
                                 "shipping_completed"})
    if (status == stage) return true;
  return false;
}

const base::RecordSpec<SalesPeriodTotals>& LedgerRecord<SalesPeriodTotals>::spec() { return kPeriodSpec; }

LedgerStatus sales_totals_add_observation(SalesPeriodTotals& totals, const LedgerObservation& row,
                                          std::optional<std::int64_t> confirmed_profit) {
  ++totals.sales;
  if (row.kind == "selling")
    ++totals.selling_count;
  else
    ++totals.inventory_count;
  if (auto ok = sales_money_total_add(totals.sale_price, row.sale_price); !ok) return ok;
  const auto payout = row.status == "settled" ? row.payout : std::nullopt;
  if (auto ok = sales_money_total_add(totals.payout, payout); !ok) return ok;
  return sales_money_total_add(totals.confirmed_profit, confirmed_profit);
}

bool observation_dates_agree(const LedgerObservation& row) {
  const auto& trade = preferred(row.detail_trade_date, row.list_trade_date);
  if (trade ? (!row.sale_date || *row.sale_date != trade->business_day) : row.sale_date.has_value()) return false;
  if (row.status != "settled") return true;
  const auto& settled = preferred(row.detail_settled_date, row.list_settled_date);
  return settled && row.settled_date && *row.settled_date == settled->business_day;
}

}  // namespace nivra::legacy
