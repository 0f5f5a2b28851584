#include "nivra-legacy/sales_overview.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <string>

#include "nivra-legacy/kream_holdings.hpp"
#include "nivra-legacy/ledger_checks.hpp"
#include "nivra-legacy/ledger_rows.hpp"
#include "nivra-legacy/observation_check.hpp"
#include "nivra-legacy/overlay_classify.hpp"
#include "nivra-legacy/row_order.hpp"

namespace nivra::legacy {

namespace {

constexpr std::uint64_t kPageLimitMax = 100;
constexpr std::uint64_t kPageOffsetMax = 100'000;

// An instant as the overview writes it; INVALID_DATA outside the calendar.
LedgerResult<std::string> overview_time(std::int64_t seconds) {
  auto text = overlay_time_text(seconds);
  if (!text) return ledger_fail(kInvalidData);
  return std::move(*text);
}

std::optional<std::string> amount_text(const OptI64& amount) {
  if (!amount) return std::nullopt;
  return std::to_string(*amount);
}

std::optional<std::string> first_reference(const LedgerObservation& o, std::string_view role) {
  for (const auto& ref : o.references)
    if (ref.role == role) return ref.value;
  return std::nullopt;
}

// Counts a sale in a bucket created on first use.
LedgerStatus count_in(std::map<std::string, SalesOverviewBucket, std::less<>>& buckets, std::string key,
                      const LedgerObservation& o, std::optional<std::int64_t> profit) {
  auto it = buckets.try_emplace(std::move(key), sales_overview_totals_new()).first;
  return sales_totals_add_observation(it->second, o, profit);
}

LedgerStatus count_sale(SalesOverviewTotals& totals, const LedgerObservation& o, const PhysicalUnit* unit) {
  std::optional<std::int64_t> profit;
  if (o.status == "settled" && unit && o.payout && unit->purchase_price) {
    std::int64_t value = 0;
    if (__builtin_sub_overflow(*o.payout, *unit->purchase_price, &value)) return ledger_fail(kLimitExceeded);
    profit = value;
  }
  if (auto ok = sales_totals_add_observation(totals.total, o, profit); !ok) return ok;
  if (!o.sale_date) {
    ++totals.unknown_trade_dates;
    return {};
  }
  auto day = ledger_date_text(*o.sale_date);
  if (!day) return std::unexpected(day.error());
  if (auto ok = count_in(totals.months, day->substr(0, 7), o, profit); !ok) return ok;
  return count_in(totals.years, day->substr(0, 4), o, profit);
}

// What every row of a trade shows: its key, names, option and observation time.
LedgerResult<SalesOverviewRow> trade_row_base(const LedgerObservation& o) {
  auto observed = overview_time(o.observed_at);
  if (!observed) return std::unexpected(observed.error());
  SalesOverviewRow row;
  row.key = o.kind + ":" + o.external_id;
  row.kind = o.kind;
  row.product_name = o.product_name;
  row.model_code = o.model_code;
  row.option = o.size;
  row.observed_at = std::move(*observed);
  return row;
}

// The row of a trade whose ask the marketplace left unresolved: only what identifies it.
LedgerResult<SalesOverviewRow> unresolved_row(const LedgerObservation& o) {
  auto row = trade_row_base(o);
  if (!row) return row;
  row->status = "unknown";
  row->review_required = true;
  row->detail_unconfirmed = true;
  return row;
}

LedgerResult<SalesOverviewRow> trade_row(const LedgerObservation& o, bool in_progress, bool needs_check) {
  auto row = trade_row_base(o);
  if (!row) return row;
  row->status = in_progress ? o.status : "unknown";
  row->review_required = needs_check;
  row->sale_price = amount_text(o.sale_price);
  row->fee = amount_text(o.fee);
  row->payout = amount_text(o.payout);
  const bool shown = in_progress && !needs_check;
  if (shown && o.status == "shipping_requested") row->shipping_deadline = o.ship_deadline;
  row->order_number = first_reference(o, "order");
  row->storage_number = first_reference(o, "storage_ref");
  if (shown && ((o.kind == "inventory" && o.status == "sale") ||
                (o.kind == "selling" && o.status == "inspection_passed")))
    row->sold_date = o.sale_date;
  return row;
}

struct TradeIndex {
  std::map<std::string_view, const PhysicalUnit*> units;
  std::map<TradeKey, const ExternalRef*> refs;
  std::map<TradeKey, std::vector<const Review*>> open_reviews;

  explicit TradeIndex(const LegacySnapshot& s) {
    for (const auto& unit : s.units) units.emplace(unit.unit_id, &unit);
    for (const auto& ref : s.external_refs) refs.emplace(TradeKey{ref.kind, ref.external_id}, &ref);
    for (const auto& review : s.reviews)
      if (!review.resolved) open_reviews[{review.kind, review.external_id}].push_back(&review);
  }

  // The unit the trade's reference names, unless the market state names another one.
  const PhysicalUnit* linked_unit(const TradeKey& trade, const MarketState& m) const {
    auto ref = refs.find(trade);
    if (ref == refs.end()) return nullptr;
    auto unit = units.find(ref->second->unit_id);
    if (unit == units.end()) return nullptr;
    if (m.unit_id && *m.unit_id != unit->second->unit_id) return nullptr;
    return unit->second;
  }
};

bool review_required(const TradeIndex& index, const TradeKey& trade, const MarketState& m,
                     const std::vector<ReviewReason>& reasons, const LedgerObservation& o, const PhysicalUnit* unit) {
  if (auto open = index.open_reviews.find(trade); open != index.open_reviews.end())
    for (const Review* review : open->second)
      if (review_reason_hash_open(review->reason_hash, reasons, true)) return true;
  for (ReviewReason reason : reasons)
    if (reason != ReviewReason::kUnitUnlinked && reason != ReviewReason::kAttention) return true;
  if (!observation_self_referenced(o) || !observation_dates_confirmed(o)) return true;
  return m.unit_id.has_value() && unit == nullptr;
}

}  // namespace

SalesOverviewBucket sales_overview_totals_new() { return SalesOverviewBucket{}; }

void sales_overview_rows_sort(std::vector<SalesOverviewRow>& rows) {
  std::stable_sort(rows.begin(), rows.end(), sales_overview_row_less<SalesOverviewRow>);
}

LedgerResult<SalesOverviewPage> sales_overview_build(const EffectiveView& view, std::uint64_t offset,
                                                     std::uint64_t limit) {
  const LegacySnapshot& snapshot = view.view.snapshot;
  const TradeIndex index(snapshot);
  ReviewContext context{snapshot.units,        snapshot.external_refs, snapshot.sales,
                        snapshot.market_states, snapshot.observations,  false};
  const ReviewIndex review_index(context);
  context.index = &review_index;
  SalesOverviewPage page;
  std::vector<SalesOverviewRow> rows;
  std::set<AskKey> used_asks;
  for (const MarketState& m : snapshot.market_states) {
    const TradeKey trade{m.kind, m.external_id};
    if (view.base_only_market_states.contains(trade)) continue;
    auto current = view.market_support.find(trade);
    if (current == view.market_support.end()) return ledger_fail(kReconciliationFailed);
    const LedgerObservation& o = current->second;
    auto latest = view.trade_latest.find(trade);
    const LedgerObservation& reference = latest == view.trade_latest.end() ? o : latest->second;
    const auto unresolved = kream_unresolved_ref_find(reference, view.unresolved_asks);
    const PhysicalUnit* unit = index.linked_unit(trade, m);

    auto stored = view.base_market_states.find(trade);
    auto reasons =
        review_reasons_classify(stored == view.base_market_states.end() ? nullptr : &stored->second, context, o);
    if (view.ambiguous_latest_trades.contains(trade)) reasons.push_back(ReviewReason::kSameTimeConflict);
    if (auto extra = view.trade_review_reasons.find(trade); extra != view.trade_review_reasons.end())
      reasons.insert(reasons.end(), extra->second.begin(), extra->second.end());
    const bool review = review_required(index, trade, m, reasons, o, unit);

    const bool selling_stage = observation_in_handling_stage(o.status);
    const bool awaiting_sale_date = o.kind == "selling" && selling_stage && !o.sale_date;
    const bool needs_check = review || awaiting_sale_date || o.status == "unknown";
    const bool sold = o.status == "settled" || o.status == "sale" ||
                      (o.kind == "selling" && selling_stage && o.sale_date);
    const bool in_progress = o.status == "sale" || o.status == "unknown" || selling_stage ||
                             (o.kind == "inventory" && o.status == "warehouse_moving");

    if (unresolved && (sold || in_progress)) {
      auto row = unresolved_row(o);
      if (!row) return std::unexpected(row.error());
      rows.push_back(std::move(*row));
      used_asks.insert(*unresolved);
      ++page.totals.excluded_unresolved;
      continue;
    }
    if (sold && !review) {
      if (auto ok = count_sale(page.totals, o, unit); !ok) return std::unexpected(ok.error());
      if (!in_progress) continue;
    } else if (sold) {
      ++page.totals.excluded_needs_check;
    } else if (!in_progress) {
      continue;
    } else if (needs_check) {
      ++page.totals.excluded_needs_check;
    }
    auto row = trade_row(o, in_progress, needs_check);
    if (!row) return std::unexpected(row.error());
    rows.push_back(std::move(*row));
  }

  for (const auto& [ask, at] : view.unresolved_asks) {
    if (used_asks.contains(ask)) continue;
    auto observed = overview_time(at);
    if (!observed) return std::unexpected(observed.error());
    SalesOverviewRow row;
    row.key = ask.first + ":unresolved-" + ask.second;
    row.kind = ask.first;
    row.status = "unknown";
    row.review_required = true;
    row.detail_unconfirmed = true;
    if (ask.first == "selling") row.order_number = ask.second;
    row.observed_at = std::move(*observed);
    rows.push_back(std::move(row));
    ++page.totals.excluded_unresolved;
  }

  sales_overview_rows_sort(rows);
  page.page = SalesPageInfo{offset, limit, rows.size()};
  if (offset < rows.size()) {
    const auto end = rows.size() - offset <= limit ? rows.end() : rows.begin() + static_cast<std::ptrdiff_t>(offset + limit);
    page.rows.assign(std::make_move_iterator(rows.begin() + static_cast<std::ptrdiff_t>(offset)),
                     std::make_move_iterator(end));
  }
  if (view.latest_observed_at) {
    auto last = overview_time(*view.latest_observed_at);
    if (!last) return std::unexpected(last.error());
    page.last_observed_at = std::move(*last);
  }
  page.revision = view.view.revision;
  return page;
}

LedgerResult<SalesOverviewPage> sales_overview_read(LegacyStore& store, const LegacyScope& scope, std::uint64_t offset,
                                                    std::uint64_t limit, std::optional<std::int64_t> expected_revision,
                                                    const EffectiveViewServices& services) {
  if (limit < 1 || limit > kPageLimitMax || offset > kPageOffsetMax) return ledger_fail(kLimitExceeded);
  if (expected_revision ? *expected_revision < 0 : offset != 0) return ledger_fail(kLimitExceeded);
  auto tx = ledger_storage(base::Tx::begin(store.db(), base::TxMode::kDeferred));
  if (!tx) return std::unexpected(tx.error());
  // Leaving early drops `tx`, whose destructor rolls back.
  auto built = overlay_effective_view_build(store, scope, services);
  if (!built) return std::unexpected(built.error());
  LedgerResult<SalesOverviewPage> page =
      *built ? sales_overview_build(**built, offset, limit) : sales_overview_page_empty(offset, limit);
  if (!page) return page;
  if (expected_revision && *expected_revision != page->revision) return ledger_fail(kRevisionConflict);
  if (auto ok = ledger_tx_commit(store.guard(), *tx); !ok) return std::unexpected(ok.error());
  return page;
}

}  // namespace nivra::legacy
