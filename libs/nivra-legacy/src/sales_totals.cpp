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
const base::RecordMember<SalesOverviewTotals> kOverviewTotalsMembers[] = {
    ledger_field<&SalesOverviewTotals::total>("total"),
    ledger_field<&SalesOverviewTotals::months>("months"),
    ledger_field<&SalesOverviewTotals::years>("years"),
    ledger_field<&SalesOverviewTotals::unknown_trade_dates>("unknownTradeDates"),
    ledger_field<&SalesOverviewTotals::excluded_needs_check>("excludedNeedsCheck"),
    ledger_field<&SalesOverviewTotals::excluded_unresolved>("excludedUnresolved"),
};
const auto kOverviewTotalsSpec = ledger_spec("SalesOverviewTotals", kOverviewTotalsMembers);
const base::RecordMember<SalesOverviewRow> kRowMembers[] = {
    ledger_field<&SalesOverviewRow::key>("key"),
    ledger_field<&SalesOverviewRow::kind>("kind"),
    ledger_field<&SalesOverviewRow::product_name>("productName"),
    ledger_field<&SalesOverviewRow::model_code>("modelCode"),
    ledger_field<&SalesOverviewRow::option>("option"),
    ledger_field<&SalesOverviewRow::status>("status"),
    ledger_field<&SalesOverviewRow::review_required>("reviewRequired"),
    ledger_field<&SalesOverviewRow::detail_unconfirmed>("detailUnconfirmed"),
    ledger_field<&SalesOverviewRow::sale_price>("salePrice"),
    ledger_field<&SalesOverviewRow::fee>("fee"),
    ledger_field<&SalesOverviewRow::payout>("payout"),
    ledger_field<&SalesOverviewRow::shipping_deadline>("shippingDeadline"),
    ledger_field<&SalesOverviewRow::expected_settlement_date>("expectedSettlementDate"),
    ledger_field<&SalesOverviewRow::order_number>("orderNumber"),
    ledger_field<&SalesOverviewRow::storage_number>("storageNumber"),
    ledger_field<&SalesOverviewRow::observed_at>("observedAt"),
    ledger_field<&SalesOverviewRow::sold_date>("soldDate"),
};
const auto kRowSpec = ledger_spec("SalesOverviewRow", kRowMembers);
const base::RecordMember<SalesPageInfo> kPageInfoMembers[] = {
    ledger_field<&SalesPageInfo::offset>("offset"),
    ledger_field<&SalesPageInfo::limit>("limit"),
    ledger_field<&SalesPageInfo::total>("total"),
};
const auto kPageInfoSpec = ledger_spec("SalesPageInfo", kPageInfoMembers);
const base::RecordMember<SalesOverviewPage> kPageMembers[] = {
    ledger_field<&SalesOverviewPage::rows>("rows"),
    ledger_field<&SalesOverviewPage::totals>("totals"),
    ledger_field<&SalesOverviewPage::last_observed_at>("lastObservedAt"),
    ledger_field<&SalesOverviewPage::revision>("revision"),
    ledger_field<&SalesOverviewPage::page>("page"),
    ledger_field<&SalesOverviewPage::ledger_complete>("ledgerComplete"),
    ledger_field<&SalesOverviewPage::ledger_ready>("ledgerReady"),
};
const auto kPageSpec = ledger_spec("SalesOverviewPage", kPageMembers);

// The paging bounds of an overview request.
constexpr std::uint64_t kPageLimitMax = 100;
constexpr std::uint64_t kPageOffsetMax = 100'000;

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

namespace {
// Adds `amount` to the decimal text `known`, leaving it unchanged on failure.
LedgerStatus decimal_total_add(std::string& known, std::int64_t amount) {
  auto value = parse_decimal(known);
  if (!value) return ledger_fail(kInvalidData);
  std::int64_t sum = 0;
  if (__builtin_add_overflow(*value, amount, &sum)) return ledger_fail(kLimitExceeded);
  known = std::to_string(sum);
  return {};
}
}  // namespace

LedgerStatus sales_money_total_add(SalesMoneyTotal& total, std::optional<std::int64_t> amount) {
  if (!amount) {
    ++total.unknown;
    return {};
  }
  if (auto ok = decimal_total_add(total.known, *amount); !ok) return ok;
  ++total.known_count;
  return {};
}

LedgerStatus amount_total_add(AmountTotal& total, std::optional<std::int64_t> amount) {
  if (!amount) {
    ++total.unknown;
    return {};
  }
  return decimal_total_add(total.known, *amount);
}

bool observation_in_handling_stage(std::string_view status) {
  for (std::string_view stage : {"received", "receiving", "inspecting", "inspection_passed", "shipping_requested",
                                 "shipping_completed"})
    if (status == stage) return true;
  return false;
}

const base::RecordSpec<SalesPeriodTotals>& LedgerRecord<SalesPeriodTotals>::spec() { return kPeriodSpec; }
const base::RecordSpec<SalesOverviewTotals>& LedgerRecord<SalesOverviewTotals>::spec() { return kOverviewTotalsSpec; }
const base::RecordSpec<SalesOverviewRow>& LedgerRecord<SalesOverviewRow>::spec() { return kRowSpec; }
const base::RecordSpec<SalesPageInfo>& LedgerRecord<SalesPageInfo>::spec() { return kPageInfoSpec; }
const base::RecordSpec<SalesOverviewPage>& LedgerRecord<SalesOverviewPage>::spec() { return kPageSpec; }

LedgerResult<SalesOverviewPage> sales_overview_page_empty(std::uint64_t offset, std::uint64_t limit) {
  if (limit < 1 || limit > kPageLimitMax || offset > kPageOffsetMax) return ledger_fail(kLimitExceeded);
  SalesOverviewPage page;
  page.page = SalesPageInfo{offset, limit, 0};
  return page;
}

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

}  // namespace nivra::legacy
