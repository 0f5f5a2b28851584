#include "nivra-legacy/overlay_classify.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <tuple>
#include <vector>

#include "nivra-base/time_text.hpp"
#include "nivra-legacy/ledger_checks.hpp"
#include "nivra-legacy/ledger_digest.hpp"
#include "nivra-legacy/overlay_scope.hpp"
#include "nivra-legacy/overlay_snapshot_text.hpp"
#include "nivra-legacy/overlay_tables.hpp"
#include "nivra-legacy/review_reasons.hpp"
#include "nivra-legacy/whole_listing_records.hpp"

namespace nivra::legacy {

namespace {

template <class T>
std::unexpected<LedgerError> err(const T& e) {
  return std::unexpected(e);
}

// The leading part of a list known to be in key order (none without `edits`).
std::size_t sorted_part(const OverlaySnapshotEdits* edits, std::size_t OverlaySnapshotEdits::*list) {
  return edits ? edits->*list : 0;
}

// The first element of the row's trade, -1 for none.
template <class T>
std::ptrdiff_t find_trade(const std::vector<T>& list, const LedgerObservation& row, std::size_t sorted) {
  return overlay_list_find(std::span<const T>(list), sorted, [](const T& x) { return std::tie(x.kind, x.external_id); },
                           std::tie(row.kind, row.external_id));
}

// Notes an element of the working snapshot changed in place.
void edited(OverlaySnapshotEdits* edits, std::string_view member, std::ptrdiff_t at) {
  if (edits && at >= 0) edits->touch(member, static_cast<std::size_t>(at));
}

template <class T>
void replace_or_append(std::vector<T>& list, std::ptrdiff_t at, T value, OverlaySnapshotEdits* edits,
                       std::string_view member) {
  edited(edits, member, at);
  if (at >= 0)
    list[static_cast<std::size_t>(at)] = std::move(value);
  else
    list.push_back(std::move(value));
}

bool market_state_inactive(std::string_view status) {
  return status == "settled" || status == "canceled" || status == "storage_expired" ||
         status == "return_requested" || status == "inspection_failed" || status == "storage_retrieving";
}

std::optional<CancelAttention> question_of_attention(const OptText& attention) {
  if (attention == "reason_unknown") return CancelAttention::kReasonUnknown;
  if (attention == "misdelivery") return CancelAttention::kMisdelivery;
  return std::nullopt;
}

constexpr std::string_view kEvidenceRead =
    "SELECT body FROM ledger_overlay_records WHERE scope_key=? AND kind='tradeEvidence' AND record_key=?";

// The sale and unit changes of an applied row on its found unit (`unit_at`).
LedgerStatus unit_update(base::StmtCache& statements, std::string_view scope_key, LegacySnapshot& snapshot,
                         const LedgerObservation& row, std::size_t unit_at, const MarketState* existing,
                         std::size_t candidate_count, OverlaySnapshotEdits* edits) {
  PhysicalUnit unit = snapshot.units[unit_at];
  const std::ptrdiff_t sale_at = find_trade(snapshot.sales, row, sorted_part(edits, &OverlaySnapshotEdits::sales_sorted));
  const std::string pair_key = ledger_string_pair_encode(row.kind, row.external_id);
  const bool settled = row.status == "settled";
  if (settled || review_trade_in_inventory_stage(row.kind, row.status)) {
    Sale sale = sale_at >= 0 ? snapshot.sales[static_cast<std::size_t>(sale_at)]
                             : Sale{row.kind, row.external_id, unit.unit_id, "selling", {}, {}, {}, {}, {}, false};
    sale.status = settled ? "sold" : "selling";
    if (row.sale_price) sale.sale_price = row.sale_price;
    if (row.sale_date) sale.sale_date = row.sale_date;
    if (row.fee) sale.fee = row.fee;
    if (settled) {
      sale.payout = row.payout;
      sale.settled_date = row.settled_date;
    }
    unit.status = sale.status;
    if (auto ok = overlay_record_put(statements, scope_key, "sales", pair_key, sale); !ok) return ok;
    replace_or_append(snapshot.sales, sale_at, std::move(sale), edits, "sales");
  } else {
    if (review_status_is_failure(row.status)) {
      const std::string_view failed_status = row.status == "canceled"          ? "canceled"
                                             : row.status == "inspection_failed" ? "failed"
                                                                                 : "returned";
      if (sale_at >= 0) {
        Sale& sale = snapshot.sales[static_cast<std::size_t>(sale_at)];
        sale.status = std::string(failed_status);
        edited(edits, "sales", sale_at);
        if (auto ok = overlay_record_put(statements, scope_key, "sales", pair_key, sale); !ok) return ok;
      } else if (row.kind == "selling" && (row.status == "inspection_failed" || row.status == "canceled") &&
                 (unit.status == "stored" || unit.status == "selling" || unit.status == "available") &&
                 candidate_count == 1) {
        const std::ptrdiff_t ref_at =
            find_trade(snapshot.external_refs, row, sorted_part(edits, &OverlaySnapshotEdits::external_refs_sorted));
        const bool bound =
            (ref_at >= 0 && snapshot.external_refs[static_cast<std::size_t>(ref_at)].unit_id == unit.unit_id) ||
            (existing && existing->unit_id == unit.unit_id);
        if (bound) {
          Sale sale{row.kind, row.external_id, unit.unit_id, std::string(failed_status), row.sale_price, {}, {}, {},
                    row.fee, false};
          if (auto ok = overlay_record_put(statements, scope_key, "sales", pair_key, sale); !ok) return ok;
          snapshot.sales.push_back(std::move(sale));
        }
      }
    }
    unit.status = overlay_unit_status_derive(snapshot, unit.unit_id, row);
    if (row.status == "canceled" || row.status == "return_requested")
      if (auto ok = overlay_unit_attention_merge(unit, row); !ok) return ok;
    if (row.status == "inspection_failed" &&
        (!existing || !existing->event_type || *existing->event_type != "inspection_failed")) {
      if (unit.inspection_failed == std::numeric_limits<std::int64_t>::max()) return ledger_fail(kLimitExceeded);
      ++unit.inspection_failed;
      unit.inspection_mark = true;
    }
  }
  if (auto ok = overlay_record_put(statements, scope_key, "units", unit.unit_id, unit); !ok) return ok;
  snapshot.units[unit_at] = std::move(unit);
  edited(edits, "units", static_cast<std::ptrdiff_t>(unit_at));
  return {};
}

}  // namespace

template <class T>
LedgerStatus overlay_record_put(base::StmtCache& statements, std::string_view scope_key, std::string_view kind,
                                std::string_view record_key, const T& record) {
  auto body = ledger_encode_plain(record);
  if (!body) return err(body.error());
  return overlay_record_upsert(statements, scope_key, kind, record_key, *body, ledger_digest_hex(*body));
}
template LedgerStatus overlay_record_put(base::StmtCache&, std::string_view, std::string_view, std::string_view,
                                         const MarketState&);
template LedgerStatus overlay_record_put(base::StmtCache&, std::string_view, std::string_view, std::string_view,
                                         const Observation&);
template LedgerStatus overlay_record_put(base::StmtCache&, std::string_view, std::string_view, std::string_view,
                                         const LedgerObservation&);
template LedgerStatus overlay_record_put(base::StmtCache&, std::string_view, std::string_view, std::string_view,
                                         const Sale&);
template LedgerStatus overlay_record_put(base::StmtCache&, std::string_view, std::string_view, std::string_view,
                                         const PhysicalUnit&);
template LedgerStatus overlay_record_put(base::StmtCache&, std::string_view, std::string_view, std::string_view,
                                         const Review&);

LedgerResult<std::optional<std::string>> overlay_trade_evidence_body_read(base::StmtCache& statements,
                                                                          std::string_view scope_key,
                                                                          std::string_view record_key) {
  auto stmt = statements.get(kEvidenceRead);
  if (!stmt) return std::unexpected(ledger_error_storage());
  if (!(*stmt)->bind({scope_key, record_key})) return std::unexpected(ledger_error_storage());
  auto row = (*stmt)->step();
  if (!row) return std::unexpected(ledger_error_storage());
  if (!*row) return std::optional<std::string>{};
  auto body = (*stmt)->text(0);
  if (!body) return std::unexpected(ledger_error_storage());
  return std::optional<std::string>(std::move(*body));
}

LedgerResult<std::string> overlay_time_text(std::int64_t seconds) {
  auto text = base::rfc3339_utc_text(seconds, base::UtcSuffix::plus_zero);
  if (!text) return ledger_fail(kInvalidData);
  return std::move(*text);
}

LedgerResult<MarketState> overlay_market_state_from_row(const LedgerObservation& row, const OptText& unit_id,
                                                        std::string_view event_id) {
  auto observed = overlay_time_text(row.observed_at);
  if (!observed) return err(observed.error());
  MarketState state;
  state.kind = row.kind;
  state.external_id = row.external_id;
  state.unit_id = unit_id;
  state.active = !market_state_inactive(row.status);
  state.event_type = row.status;
  state.last_event_id = std::string(event_id);
  state.observed_at = std::move(*observed);
  state.trade_date = row.sale_date;
  state.sale_price = row.sale_price;
  state.payout = row.payout;
  state.settled_date = row.settled_date;
  state.fee = row.fee;
  state.product_name = row.product_name;
  state.model_code = row.model_code;
  state.size = row.size;
  state.product_id = row.product_id;
  state.review_required = false;
  state.cancel_reason = row.cancel_reason;
  return state;
}

std::string overlay_unit_status_derive(const LegacySnapshot& snapshot, std::string_view unit_id,
                                       const LedgerObservation& row) {
  auto other_trade = [&](const auto& x) { return x.kind != row.kind || x.external_id != row.external_id; };
  std::string result = "available";
  for (const auto& state : snapshot.market_states) {
    if (state.unit_id != unit_id || !other_trade(state) || !state.event_type) continue;
    if (*state.event_type == "sale")
      result = "selling";
    else if (*state.event_type == "settled")
      return "sold";
    else if (state.active && review_trade_in_inventory_stage(state.kind, *state.event_type))
      result = "selling";
  }
  for (const auto& sale : snapshot.sales)
    if (sale.unit_id == unit_id && other_trade(sale) && sale.status == "sold") return "sold";
  return result;
}

LedgerStatus overlay_unit_attention_merge(PhysicalUnit& unit, const LedgerObservation& row) {
  if (unit.attention_ref) {
    unit.attention_questions.push_back(
        {unit.attention_ref->kind, unit.attention_ref->external_id, question_of_attention(unit.attention)});
    unit.attention_ref.reset();
  }
  std::optional<CancelAttention> question;
  if (unit.status == "available") {
    if (row.cancel_reason == "misdelivery")
      question = CancelAttention::kMisdelivery;
    else if (row.cancel_reason != "buyer_canceled")
      question = CancelAttention::kReasonUnknown;
  }
  auto entry = std::ranges::find_if(unit.attention_questions, [&](const AttentionQuestion& q) {
    return q.kind == row.kind && q.external_id == row.external_id;
  });
  if (entry != unit.attention_questions.end()) {
    if (entry->question == CancelAttention::kReasonUnknown && row.cancel_reason) entry->question = question;
  } else {
    if (unit.attention_questions.size() >= kAttentionQuestionLimit) return ledger_fail(kLimitExceeded);
    unit.attention_questions.push_back({row.kind, row.external_id, question});
  }
  std::ranges::sort(unit.attention_questions, [](const AttentionQuestion& a, const AttentionQuestion& b) {
    return std::tie(a.kind, a.external_id) < std::tie(b.kind, b.external_id);
  });
  auto any = [&](CancelAttention wanted) {
    return std::ranges::any_of(unit.attention_questions, [&](const AttentionQuestion& q) { return q.question == wanted; });
  };
  if (any(CancelAttention::kMisdelivery))
    unit.attention = "misdelivery";
  else if (any(CancelAttention::kReasonUnknown))
    unit.attention = "reason_unknown";
  else
    unit.attention.reset();
  auto conflict = unit_attention_validate(unit);
  if (!conflict) return err(conflict.error());
  if (*conflict != AttentionConflict::kNone) return ledger_fail(kInvalidData);
  return {};
}

LedgerResult<LedgerRowOutcome> overlay_row_outcome_classify(base::StmtCache& statements, std::string_view scope_key,
                                                            LegacySnapshot& snapshot, const LedgerObservation& row,
                                                            OverlaySnapshotEdits* edits) {
  auto row_key = overlay_row_key(row);
  if (!row_key) return err(row_key.error());
  auto event_id = overlay_row_digest(scope_key, row.kind, row.external_id, *row_key);
  if (!event_id) return err(event_id.error());
  const std::string pair_key = ledger_string_pair_encode(row.kind, row.external_id);
  const std::ptrdiff_t state_at =
      find_trade(snapshot.market_states, row, sorted_part(edits, &OverlaySnapshotEdits::market_states_sorted));

  // A recorded event: at most the observation time and the evidence move forward.
  const std::ptrdiff_t recorded_at = overlay_list_find(
      std::span<const Observation>(snapshot.observations),
      sorted_part(edits, &OverlaySnapshotEdits::observations_sorted),
      [](const Observation& o) -> const std::string& { return o.event_id; }, *event_id);
  if (recorded_at >= 0) {
    const Observation* recorded = &snapshot.observations[static_cast<std::size_t>(recorded_at)];
    if (recorded->payload_hash != *row_key) return ledger_fail(kCommandConflict);
    if (state_at >= 0) {
      MarketState& state = snapshot.market_states[static_cast<std::size_t>(state_at)];
      auto seen = rfc3339_unix_seconds(state.observed_at);
      if (state.last_event_id == *event_id && (!seen || *seen < row.observed_at)) {
        auto observed = overlay_time_text(row.observed_at);
        if (!observed) return err(observed.error());
        state.observed_at = std::move(*observed);
        edited(edits, "marketStates", state_at);
        if (auto ok = overlay_record_put(statements, scope_key, "marketStates", pair_key, state); !ok)
          return err(ok.error());
      }
    }
    auto stored = overlay_trade_evidence_body_read(statements, scope_key, *event_id);
    if (!stored) return err(stored.error());
    if (*stored) {
      auto evidence = ledger_decode<LedgerObservation>(**stored, kReconciliationFailed);
      if (!evidence) return err(evidence.error());
      auto stored_key = overlay_row_key(*evidence);
      if (!stored_key || *stored_key != *row_key) return ledger_fail(kReconciliationFailed);
      if (row.observed_at > evidence->observed_at)
        if (auto ok = overlay_record_put(statements, scope_key, "tradeEvidence", *event_id, row); !ok)
          return err(ok.error());
    }
    return LedgerRowOutcome{row.kind, row.external_id, "duplicate", std::nullopt};
  }

  // Candidate units: the trade's reference, market state and sale.
  const MarketState* existing =
      state_at >= 0 ? &snapshot.market_states[static_cast<std::size_t>(state_at)] : nullptr;
  std::set<std::string> candidates;
  if (auto at = find_trade(snapshot.external_refs, row, sorted_part(edits, &OverlaySnapshotEdits::external_refs_sorted));
      at >= 0)
    candidates.insert(snapshot.external_refs[static_cast<std::size_t>(at)].unit_id);
  if (existing && existing->unit_id) candidates.insert(*existing->unit_id);
  if (auto at = find_trade(snapshot.sales, row, sorted_part(edits, &OverlaySnapshotEdits::sales_sorted)); at >= 0)
    candidates.insert(snapshot.sales[static_cast<std::size_t>(at)].unit_id);
  OptText chosen;
  if (!candidates.empty()) chosen = *candidates.begin();
  const std::size_t units_sorted = sorted_part(edits, &OverlaySnapshotEdits::units_sorted);
  std::ptrdiff_t unit_at = -1;
  if (chosen)
    unit_at = overlay_list_find(std::span<const PhysicalUnit>(snapshot.units), units_sorted,
                                [](const PhysicalUnit& u) -> const std::string& { return u.unit_id; }, *chosen);

  // The reason: the last one that is not an attention mark.
  ReviewContext context{snapshot.units, snapshot.external_refs, snapshot.sales, snapshot.market_states,
                        snapshot.observations, true};
  context.units_sorted = units_sorted;
  context.external_refs_sorted = sorted_part(edits, &OverlaySnapshotEdits::external_refs_sorted);
  context.sales_sorted = sorted_part(edits, &OverlaySnapshotEdits::sales_sorted);
  const auto reasons = review_reasons_classify(existing, context, row);
  std::optional<ReviewReason> reason;
  for (auto it = reasons.rbegin(); it != reasons.rend(); ++it)
    if (*it != ReviewReason::kAttention) {
      reason = *it;
      break;
    }

  MarketState state;
  if (reason && existing && *reason != ReviewReason::kUnitUnlinked) {
    state = *existing;
    state.review_required = true;
  } else if (!reason && unit_at >= 0) {
    if (auto ok = unit_update(statements, scope_key, snapshot, row, static_cast<std::size_t>(unit_at), existing,
                              candidates.size(), edits);
        !ok)
      return err(ok.error());
    auto built = overlay_market_state_from_row(row, snapshot.units[static_cast<std::size_t>(unit_at)].unit_id,
                                               *event_id);
    if (!built) return err(built.error());
    state = std::move(*built);
  } else {
    auto built = overlay_market_state_from_row(row, chosen, *event_id);
    if (!built) return err(built.error());
    state = std::move(*built);
    state.review_required = reason.has_value();
  }
  const std::string outcome = reason ? "review" : "applied";
  if (auto ok = overlay_record_put(statements, scope_key, "marketStates", pair_key, state); !ok) return err(ok.error());
  // The unit update may have appended a sale, but never a market state: the position holds.
  replace_or_append(snapshot.market_states, state_at, std::move(state), edits, "marketStates");

  Observation observation{*event_id, *row_key, row.kind, row.external_id, row.status,
                          row.status == "settled" ? row.settled_date : row.sale_date, outcome};
  if (auto ok = overlay_record_put(statements, scope_key, "observations", *event_id, observation); !ok)
    return err(ok.error());
  snapshot.observations.push_back(std::move(observation));
  if (auto ok = overlay_record_put(statements, scope_key, "tradeEvidence", *event_id, row); !ok)
    return err(ok.error());

  OptText reason_text;
  if (reason) {
    reason_text = std::string(review_reason_text(*reason));
    auto review_id = ledger_tagged_digest(
        [&](base::JsonWriter& w) { w.string(scope_key).string(*event_id).string(*reason_text); });
    if (!review_id) return err(review_id.error());
    Review review{*review_id, row.kind, row.external_id, *event_id, ledger_digest_hex(*reason_text), false};
    if (auto ok = overlay_record_put(statements, scope_key, "reviews", review.review_id, review); !ok)
      return err(ok.error());
    snapshot.reviews.push_back(std::move(review));
  }
  return LedgerRowOutcome{row.kind, row.external_id, outcome, reason_text};
}

}  // namespace nivra::legacy
