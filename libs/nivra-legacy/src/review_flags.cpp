#include "nivra-legacy/review_flags.hpp"

#include <algorithm>
#include <ranges>

#include "nivra-legacy/effective_view_reads.hpp"
#include "nivra-legacy/kream_holdings.hpp"
#include "nivra-legacy/ledger_checks.hpp"
#include "nivra-legacy/ledger_predicates.hpp"
#include "nivra-legacy/ledger_rows.hpp"
#include "nivra-legacy/observation_check.hpp"
#include "nivra-legacy/review_reasons.hpp"
#include "nivra-legacy/unconfirmed_trades.hpp"

namespace nivra::legacy {

namespace {

constexpr std::string_view kImportBlocked = "IMPORT_BLOCKED";
constexpr std::int64_t kMaxTotal = 990'000'000;

bool blank(std::string_view text) {
  return std::ranges::all_of(text, [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

bool day_text(std::string_view text) {
  if (text.size() != 10) return false;
  auto day = ledger_date_text_opt(text);
  return day && *day == text;
}

bool amount_supported(std::int64_t total, std::int64_t payout) {
  return total >= 1 && total <= kMaxTotal && payout >= 0;
}

void count(std::map<std::string, std::uint64_t>& exclusions, std::string_view reason) {
  ++exclusions[std::string(reason)];
}

void sort_rows(std::vector<SettledSaleRow>& rows) {
  std::ranges::stable_sort(rows, [](const SettledSaleRow& a, const SettledSaleRow& b) {
    return std::tie(a.settled_date, a.source, a.external_id) < std::tie(b.settled_date, b.source, b.external_id);
  });
}

const LedgerDateEvidence* preferred(const std::optional<LedgerDateEvidence>& detail,
                                    const std::optional<LedgerDateEvidence>& list) {
  return detail ? &*detail : list ? &*list : nullptr;
}

// The gate's judgement of one sale: a reason, none for a row, or an error that ends the gate.
LedgerResult<std::optional<std::string_view>> judge_sale(
    const Sale& s, const TradeKey& trade, std::string_view range_from, std::string_view range_to,
    const std::map<std::string_view, const PhysicalUnit*>& units, const std::map<TradeKey, const MarketState*>& states,
    const std::set<TradeKey>& open_reviews, const std::set<TradeKey>& settled, std::string& day) {
  using Reason = std::optional<std::string_view>;
  if (s.status != "sold") return Reason("notSettled");
  if (open_reviews.contains(trade)) return Reason("needsReview");
  if (!settled.contains(trade)) return Reason("missingEvidence");
  auto unit = units.find(s.unit_id);
  if (unit == units.end()) return ledger_fail(kInvalidData);
  if (unit_attention_holds(*unit->second, trade)) return Reason("needsReview");
  if (!s.settled_date || !s.sale_price || !s.payout) return Reason("missingEvidence");
  auto d = ledger_date_text(*s.settled_date);
  if (!d) return std::unexpected(d.error());
  day = std::move(*d);
  if (day < range_from || day > range_to) return Reason("outsidePeriod");
  if (!amount_supported(*s.sale_price, *s.payout)) return Reason("unsupportedAmount");
  if (auto found = states.find(trade); found != states.end()) {
    const MarketState& m = *found->second;
    if (m.review_required || m.event_type != "settled" || (m.unit_id && *m.unit_id != s.unit_id) ||
        (m.sale_price && m.sale_price != s.sale_price) || (m.payout && m.payout != s.payout))
      return Reason("needsReview");
    if (m.settled_date) {
      auto state_day = ledger_date_text(*m.settled_date);
      if (!state_day) return std::unexpected(state_day.error());
      if (*state_day != day) return Reason("needsReview");
    }
  }
  return Reason{};
}

// Whether the stored evidence O proves the settlement of market state M (`self`: O names itself).
bool settlement_proven(const MarketState& m, const LedgerObservation& o, bool self) {
  if (o.kind != m.kind || o.external_id != m.external_id || o.status != "settled") return false;
  const auto* trade_day = preferred(o.detail_trade_date, o.list_trade_date);
  if (!trade_day || !self || !o.sale_date || *o.sale_date != trade_day->business_day) return false;
  const auto* settled_day = preferred(o.detail_settled_date, o.list_settled_date);
  if (!settled_day || !o.settled_date || *o.settled_date != settled_day->business_day) return false;
  if (m.sale_price != o.sale_price || m.payout != o.payout) return false;
  if (!m.trade_date || m.trade_date != o.sale_date) return false;
  if (!m.settled_date || m.settled_date != o.settled_date) return false;
  return o.sale_price && o.payout;
}

}  // namespace

bool unit_attention_holds(const PhysicalUnit& unit, const TradeKey& trade) {
  std::vector<TradeMatchEntry> entries;
  entries.reserve(unit.attention_questions.size());
  for (const auto& q : unit.attention_questions) entries.push_back({q.kind, q.external_id, q.question.has_value()});
  std::optional<TradeKey> main;
  if (unit.attention_ref) main = TradeKey{unit.attention_ref->kind, unit.attention_ref->external_id};
  return ledger_trade_match(trade, entries, main, unit.attention.has_value());
}

std::set<TradeKey> settled_applied_trade_keys(const std::vector<Observation>& observations) {
  std::set<TradeKey> keys;
  for (const auto& o : observations)
    if (o.event_type == "settled" && o.outcome == "applied") keys.emplace(o.kind, o.external_id);
  return keys;
}

LedgerResult<SettledSalesSelection> overlay_import_gate(const LegacySnapshot& snapshot, std::string_view range_from,
                                                        std::string_view range_to) {
  if (auto ok = ledger_scope_validate(snapshot.scope); !ok) return std::unexpected(ok.error());
  for (const auto& unit : snapshot.units) {
    if (unit.attention_questions.empty()) continue;
    auto conflict = review_attention_validate(unit.attention, unit.attention_ref, unit.attention_questions);
    if (!conflict) return std::unexpected(conflict.error());
    if (*conflict != AttentionConflict::kNone) return ledger_fail(kImportBlocked);
  }
  if (!day_text(range_from) || !day_text(range_to) || range_from > range_to) return ledger_fail(kInvalidData);

  std::map<std::string_view, const PhysicalUnit*> units;
  for (const auto& unit : snapshot.units) units.emplace(unit.unit_id, &unit);
  std::map<TradeKey, const MarketState*> states;
  for (const auto& state : snapshot.market_states) states.emplace(TradeKey{state.kind, state.external_id}, &state);
  std::set<TradeKey> open_reviews;
  for (const auto& review : snapshot.reviews)
    if (!review.resolved) open_reviews.emplace(review.kind, review.external_id);
  const auto settled = settled_applied_trade_keys(snapshot.observations);

  SettledSalesSelection out{snapshot.scope, std::string(range_from), std::string(range_to), {}, {}};
  std::set<TradeKey> seen;
  for (const auto& s : snapshot.sales) {
    TradeKey trade{s.kind, s.external_id};
    if (seen.contains(trade) || blank(s.external_id) || (s.kind != "inventory" && s.kind != "selling"))
      return ledger_fail(kInvalidData);
    seen.insert(trade);
    std::string day;
    auto reason = judge_sale(s, trade, range_from, range_to, units, states, open_reviews, settled, day);
    if (!reason) return std::unexpected(reason.error());
    if (*reason) {
      count(out.exclusions, **reason);
      continue;
    }
    const PhysicalUnit& unit = *units.at(s.unit_id);
    out.rows.push_back({s.kind, s.external_id, unit.product_name, unit.size.value_or(""), std::move(day),
                        *s.sale_price, *s.payout});
  }
  sort_rows(out.rows);
  return out;
}

LedgerResult<std::optional<SettledSalesReview>> overlay_review_flags(LegacyStore& store, const LegacyScope& scope,
                                                                     std::string_view range_from,
                                                                     std::string_view range_to,
                                                                     const EffectiveViewServices& services) {
  using Answer = std::optional<SettledSalesReview>;
  auto key = ledger_scope_key_checked(scope);
  if (!key) return std::unexpected(key.error());
  auto tx = ledger_storage(base::Tx::begin(store.db(), base::TxMode::kDeferred));
  if (!tx) return std::unexpected(tx.error());
  // Leaving early drops `tx`, whose destructor rolls back (a failed rollback is dropped).
  auto got = overlay_effective_view_get(store, scope, services);
  if (!got) return std::unexpected(got.error());
  if (!*got) {
    if (auto ok = ledger_tx_commit(store.guard(), *tx); !ok) return std::unexpected(ok.error());
    return Answer{};
  }
  const OverlayScopeView& view = **got;
  const LegacySnapshot& snapshot = view.snapshot;
  auto sets = overlay_unconfirmed_trades_read(store, scope, services);
  if (!sets) return std::unexpected(sets.error());
  auto gate = overlay_import_gate(snapshot, range_from, range_to);
  if (!gate) return std::unexpected(gate.error());

  std::map<TradeKey, SettledSaleRow> rows;
  for (auto& row : gate->rows) rows.insert_or_assign(TradeKey{row.source, row.external_id}, std::move(row));
  std::set<TradeKey> examined;
  std::set<std::string> asks;
  const std::string unlinked = ledger_digest_hex("unit_unlinked");
  for (const auto& m : snapshot.market_states) {
    if (m.event_type != "settled" || !m.last_event_id) continue;
    auto body = ledger_query_one(
        store.db(),
        "SELECT body FROM ledger_overlay_records WHERE scope_key=? AND kind='tradeEvidence' AND record_key=?",
        {*key, *m.last_event_id}, [](const base::Stmt& s) { return s.text_opt(0); });
    if (!body) return std::unexpected(body.error());
    if (!*body || !**body) continue;
    auto o = ledger_decode<LedgerObservation>(***body);
    if (!o) return std::unexpected(o.error());
    if (auto ok = ledger_reference_check(*o); !ok) return std::unexpected(ok.error());
    TradeKey trade{m.kind, m.external_id};
    bool review = std::ranges::any_of(snapshot.reviews, [&](const Review& r) {
      return !r.resolved && r.kind == m.kind && r.external_id == m.external_id && r.reason_hash != unlinked;
    });
    if (!review && m.unit_id) {
      auto unit = std::ranges::find(snapshot.units, *m.unit_id, &PhysicalUnit::unit_id);
      review = unit != snapshot.units.end() && unit_attention_holds(*unit, trade);
    }
    const bool self = observation_self_referenced(*o);
    examined.insert(trade);
    std::optional<std::string_view> reason;
    if (review)
      reason = "needsReview";
    else if (!settlement_proven(m, *o, self))
      reason = "missingEvidence";
    else if (!amount_supported(*o->sale_price, *o->payout))
      reason = "unsupportedAmount";
    // Every examined selling trade claims its asks, whether or not it gives a row, so a
    // migrated sale of the same ask is never counted beside it.
    if (o->kind == "selling")
      for (const auto& ref : o->references)
        if (ref.role == "ask" || ref.role == "order") asks.insert(ref.value);
    if (!reason) {
      const std::string_view day = *o->settled_date;
      if (day < range_from || day > range_to) reason = "outsidePeriod";
    }
    if (reason) {
      count(gate->exclusions, *reason);
      continue;
    }
    rows.insert_or_assign(trade, SettledSaleRow{o->kind, o->external_id, o->product_name, o->size, *o->settled_date,
                                                *o->sale_price, *o->payout});
  }
  std::erase_if(rows, [&](const auto& entry) {
    const auto& [trade, row] = entry;
    if (overlay_trade_unconfirmed(*sets, trade.first, trade.second)) return true;
    if (trade.first != "selling" || examined.contains(trade)) return false;
    if (asks.contains(trade.second)) return true;
    auto digits = ask_coded_digits(trade.second);
    return digits && asks.contains(std::string(*digits));
  });
  if (sets->unresolved_ask_count > 0) gate->exclusions["detailUnconfirmed"] = sets->unresolved_ask_count;
  gate->rows.clear();
  for (auto& [trade, row] : rows) gate->rows.push_back(std::move(row));
  sort_rows(gate->rows);
  SettledSalesReview review{view.unit_set_digest, std::move(*gate), view.base, view.overlay_revision, view.revision};
  if (auto ok = ledger_tx_commit(store.guard(), *tx); !ok) return std::unexpected(ok.error());
  return Answer(std::move(review));
}

}  // namespace nivra::legacy
