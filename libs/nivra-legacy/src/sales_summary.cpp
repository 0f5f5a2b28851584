#include "nivra-legacy/sales_summary.hpp"

#include <map>
#include <set>
#include <string_view>

#include "nivra-legacy/effective_view_reads.hpp"
#include "nivra-legacy/ledger_checks.hpp"
#include "nivra-legacy/sales_totals.hpp"

namespace nivra::legacy {

namespace {
const base::RecordMember<PeriodTotals> kPeriodMembers[] = {
    ledger_field<&PeriodTotals::purchases>("purchases"),
    ledger_field<&PeriodTotals::purchase_cost>("purchaseCost"),
    ledger_field<&PeriodTotals::sales>("sales"),
    ledger_field<&PeriodTotals::selling_count>("sellingCount"),
    ledger_field<&PeriodTotals::inventory_count>("inventoryCount"),
    ledger_field<&PeriodTotals::revenue>("revenue"),
    ledger_field<&PeriodTotals::payouts>("payouts"),
    ledger_field<&PeriodTotals::fees>("fees"),
    ledger_field<&PeriodTotals::confirmed_profit>("confirmedProfit"),
};
const auto kPeriodSpec = ledger_spec("PeriodTotals", kPeriodMembers);
const base::RecordMember<LegacySalesSummary> kSummaryMembers[] = {
    ledger_field<&LegacySalesSummary::scope>("scope"),
    ledger_field<&LegacySalesSummary::summary>("summary"),
    ledger_field<&LegacySalesSummary::total>("total"),
    ledger_field<&LegacySalesSummary::months>("months"),
    ledger_field<&LegacySalesSummary::years>("years"),
    ledger_field<&LegacySalesSummary::held_sales>("heldSales"),
    ledger_field<&LegacySalesSummary::unknown_trade_dates>("unknownTradeDates"),
    ledger_field<&LegacySalesSummary::complete>("complete"),
    ledger_field<&LegacySalesSummary::notes>("notes"),
};
const auto kSummarySpec = ledger_spec("SalesSummary", kSummaryMembers);

// One trade that counts as sold.
struct SaleCandidate {
  OptI64 sale_price, payout, fee;
  OptText sale_date, unit_id;
  bool confirmed = false;
};

bool handling_with_trade_date(const MarketState& state, std::string_view status) {
  return state.kind == "selling" && state.trade_date && observation_in_handling_stage(status);
}

LedgerStatus add_sale(PeriodTotals& t, std::string_view kind, const SaleCandidate& c, OptI64 profit) {
  ++t.sales;
  if (kind == "selling")
    ++t.selling_count;
  else
    ++t.inventory_count;
  if (auto ok = amount_total_add(t.revenue, c.sale_price); !ok) return ok;
  if (auto ok = amount_total_add(t.payouts, c.confirmed ? c.payout : std::nullopt); !ok) return ok;
  if (auto ok = amount_total_add(t.fees, c.confirmed ? c.fee : std::nullopt); !ok) return ok;
  return amount_total_add(t.confirmed_profit, profit);
}

LedgerStatus add_purchase(PeriodTotals& t, OptI64 price) {
  ++t.purchases;
  return amount_total_add(t.purchase_cost, price);
}
}  // namespace

const base::RecordSpec<PeriodTotals>& LedgerRecord<PeriodTotals>::spec() { return kPeriodSpec; }
const base::RecordSpec<LegacySalesSummary>& LedgerRecord<LegacySalesSummary>::spec() { return kSummarySpec; }

LedgerResult<LegacySummary> legacy_snapshot_counts(const LegacySnapshot& s) {
  LegacySummary out;
  out.table_counts = {
      {"units", s.units.size()},
      {"externalRefs", s.external_refs.size()},
      {"sales", s.sales.size()},
      {"observations", s.observations.size()},
      {"reviews", s.reviews.size()},
      {"marketStates", s.market_states.size()},
      {"candidates", s.candidates.size()},
      {"requests", s.requests.size()},
      {"importRows", s.import_rows.size()},
      {"restockRequests", s.restock_requests.size()},
      {"templateRows", s.template_rows.size()},
  };

  std::set<std::string_view> unit_ids;
  for (const auto& unit : s.units) {
    ++out.unit_statuses[unit.status];
    unit_ids.insert(unit.unit_id);
    if (auto ok = amount_total_add(out.purchase_cost, unit.purchase_price); !ok) return std::unexpected(ok.error());
    if (unit.deleted_at) {
      ++out.deleted_units;
    } else if (unit.status != "selling" && unit.status != "sold") {
      ++out.current_inventory;
    }
  }
  for (const auto& sale : s.sales)
    if (auto ok = amount_total_add(out.sale_price, sale.sale_price); !ok) return std::unexpected(ok.error());
  for (const auto& sale : s.sales)
    if (auto ok = amount_total_add(out.payout, sale.payout); !ok) return std::unexpected(ok.error());
  for (const auto& sale : s.sales)
    if (auto ok = amount_total_add(out.fee, sale.fee); !ok) return std::unexpected(ok.error());

  std::set<std::string_view> event_ids;
  for (const auto& observation : s.observations) event_ids.insert(observation.event_id);
  // The unit each trade's external reference names (the last one wins on a repeat).
  std::map<std::pair<std::string_view, std::string_view>, std::string_view> ref_units;
  for (const auto& ref : s.external_refs) ref_units[{ref.kind, ref.external_id}] = ref.unit_id;
  auto missing_unit = [&](std::string_view id) { return !unit_ids.contains(id); };
  auto ref_names_other = [&](std::string_view kind, std::string_view external_id, std::string_view unit_id) {
    auto it = ref_units.find({kind, external_id});
    return it != ref_units.end() && it->second != unit_id;
  };

  std::uint64_t orphans = 0;
  for (const auto& ref : s.external_refs) orphans += missing_unit(ref.unit_id);
  for (const auto& sale : s.sales) orphans += missing_unit(sale.unit_id);
  for (const auto& restock : s.restock_requests) orphans += missing_unit(restock.unit_id);
  for (const auto& request : s.requests)
    for (const auto& id : request.unit_ids) orphans += missing_unit(id);
  for (const auto& row : s.import_rows)
    for (const auto& id : row.unit_ids) orphans += missing_unit(id);
  for (const auto& state : s.market_states) orphans += state.unit_id && missing_unit(*state.unit_id);
  for (const auto& candidate : s.candidates)
    orphans += candidate.resolved_unit_id && missing_unit(*candidate.resolved_unit_id);
  for (const auto& review : s.reviews) orphans += !event_ids.contains(review.event_id);
  for (const auto& state : s.market_states) orphans += state.last_event_id && !event_ids.contains(*state.last_event_id);
  for (const auto& sale : s.sales) orphans += ref_names_other(sale.kind, sale.external_id, sale.unit_id);
  for (const auto& state : s.market_states)
    orphans += state.unit_id && ref_names_other(state.kind, state.external_id, *state.unit_id);
  out.orphan_count = orphans;

  for (const auto& review : s.reviews) out.open_review_count += !review.resolved;
  for (const auto& sale : s.sales) out.unknown_sale_dates += !sale.sale_date;
  return out;
}

}  // namespace nivra::legacy

namespace nivra::legacy {

LedgerResult<LegacySalesSummary> summary_sales_by_kst_period(const LegacySnapshot& s,
                                                             const UnresolvedTrades& unresolved) {
  LegacySalesSummary out;
  out.scope = s.scope;
  auto counts = legacy_snapshot_counts(s);
  if (!counts) return std::unexpected(counts.error());
  out.summary = std::move(*counts);
  auto fail = [](const LedgerStatus& st) { return std::unexpected(st.error()); };

  for (const auto& unit : s.units) {
    if (unit.deleted_at) continue;
    if (auto ok = add_purchase(out.total, unit.purchase_price); !ok) return fail(ok);
    if (!unit.purchase_date) continue;
    auto day = ledger_date_text(*unit.purchase_date);
    if (!day) return std::unexpected(day.error());
    if (auto ok = add_purchase(out.months[day->substr(0, 7)], unit.purchase_price); !ok) return fail(ok);
    if (auto ok = add_purchase(out.years[day->substr(0, 4)], unit.purchase_price); !ok) return fail(ok);
  }

  using Key = std::pair<std::string, std::string>;
  std::set<Key> held;
  for (const auto& review : s.reviews)
    if (!review.resolved) held.insert({review.kind, review.external_id});
  for (const auto& sale : s.sales)
    if (sale.status == "failed" || sale.status == "canceled" || sale.status == "returned")
      held.insert({sale.kind, sale.external_id});

  std::map<Key, SaleCandidate> candidates;
  for (const auto& sale : s.sales)
    if (sale.status == "sold" || sale.status == "selling")
      candidates[{sale.kind, sale.external_id}] =
          SaleCandidate{sale.sale_price, sale.payout, sale.fee, sale.sale_date, sale.unit_id, sale.status == "sold"};

  for (const auto& state : s.market_states) {
    const std::string status = state.event_type.value_or("unknown");
    const Key key{state.kind, state.external_id};
    if (status == "canceled" || status == "return_requested" || status == "inspection_failed") {
      held.insert(key);
      continue;
    }
    if (!(status == "sale" || status == "settled" || handling_with_trade_date(state, status))) continue;
    auto it = candidates.find(key);
    if (it == candidates.end()) {
      candidates[key] = SaleCandidate{state.sale_price, state.payout, state.fee, state.trade_date, state.unit_id,
                                  status == "settled"};
      continue;
    }
    SaleCandidate& c = it->second;
    bool conflict = c.sale_price && state.sale_price && *c.sale_price != *state.sale_price;
    if (c.sale_date && state.trade_date) {
      auto a = ledger_date_text_opt(*c.sale_date);
      auto b = ledger_date_text_opt(*state.trade_date);
      if ((a && b && *a != *b) || (a.has_value() != b.has_value())) conflict = true;
    }
    if (c.unit_id && state.unit_id && *c.unit_id != *state.unit_id) conflict = true;
    if (conflict) {
      held.insert(key);
      continue;
    }
    if (!c.sale_date) c.sale_date = state.trade_date;
    if (!c.sale_price) c.sale_price = state.sale_price;
    if (status == "settled") {
      c.confirmed = true;
      if (!c.payout) c.payout = state.payout;
      if (!c.fee) c.fee = state.fee;
    }
  }

  std::map<std::string_view, OptI64> prices;
  for (const auto& unit : s.units) prices[unit.unit_id] = unit.purchase_price;
  for (const auto& [key, c] : candidates) {
    if (held.contains(key) || (unresolved.contains && unresolved.contains(key.first, key.second))) {
      ++out.held_sales;
      continue;
    }
    OptI64 profit;
    if (c.confirmed && c.payout && c.unit_id) {
      auto price = prices.find(*c.unit_id);
      if (price != prices.end() && price->second) {
        std::int64_t p = 0;
        if (__builtin_sub_overflow(*c.payout, *price->second, &p)) return ledger_fail(kLimitExceeded);
        profit = p;
      }
    }
    if (auto ok = add_sale(out.total, key.first, c, profit); !ok) return fail(ok);
    if (!c.sale_date) {
      ++out.unknown_trade_dates;
      continue;
    }
    auto day = ledger_date_text(*c.sale_date);
    if (!day) return std::unexpected(day.error());
    if (auto ok = add_sale(out.months[day->substr(0, 7)], key.first, c, profit); !ok) return fail(ok);
    if (auto ok = add_sale(out.years[day->substr(0, 4)], key.first, c, profit); !ok) return fail(ok);
  }

  if (unresolved.count != 0) {
    const auto n = std::to_string(unresolved.count);
    out.notes.push_back("미확인 " + n + "건 제외: KREAM이 상세를 주지 않은 거래 " + n +
                        "건은 정산금·날짜를 몰라 합계에 넣지 않았고, 예전에 저장된 값이 있던 거래는 보류로 셉니다.");
  }
  out.notes.emplace_back("명시 선택한 재고 원장 복사본만 집계했습니다. 공통 판매·영수증 전체 수집 여부는 확인하지 않았습니다.");
  out.notes.emplace_back("미확인 원가·정산금은 0으로 바꾸지 않으며 확인분 부분합과 미확인 건수를 따로 표시합니다.");
  out.notes.emplace_back("원장의 판매일을 KST 월·연에 배분합니다. 원문 근거 없는 과거 날짜 오류를 임의 보정하지 않습니다.");
  out.notes.emplace_back("이 스키마에는 별도 환불 금액이 없습니다. 반송·취소 상태를 보존하고 환불 합계는 제공하지 않습니다.");
  return out;
}

}  // namespace nivra::legacy

namespace nivra::legacy {

LedgerResult<std::optional<LegacySalesSummary>> legacy_dashboard_summary(LegacyStore& store, const LegacyScope& scope) {
  auto read = overlay_effective_view_snapshot_tx(store, scope);
  if (!read) return std::unexpected(read.error());
  if (!*read) return std::optional<LegacySalesSummary>{};
  const UnconfirmedTradeSets& sets = (*read)->second;
  const UnresolvedTrades unresolved{sets.unresolved_ask_count, [&sets](std::string_view kind, std::string_view id) {
                                      return overlay_trade_unconfirmed(sets, kind, id);
                                    }};
  auto summary = summary_sales_by_kst_period((*read)->first.snapshot, unresolved);
  if (!summary) return std::unexpected(summary.error());
  return std::optional<LegacySalesSummary>(std::move(*summary));
}

}  // namespace nivra::legacy
