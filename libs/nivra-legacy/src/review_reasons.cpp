#include "nivra-legacy/review_reasons.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <tuple>
#include <string>

#include "nivra-base/text.hpp"
#include "nivra-base/time_text.hpp"
#include "nivra-legacy/attention_question_map.hpp"
#include "nivra-legacy/ledger_checks.hpp"
#include "nivra-legacy/overlay_snapshot_text.hpp"

namespace nivra::legacy {

namespace {

constexpr std::array<std::string_view, 16> kReasonTexts = {
    "reference_conflict", "unit_unlinked",        "unit_deleted",
    "product_conflict",   "unknown_state",        "inventory_failure",
    "missing_settlement", "stale_observation",    "same_time_conflict",
    "unverified_observation_time", "state_regression", "settlement_conflict",
    "late_failure_binding", "ambiguous_active_unit", "sale_relationship_conflict",
    "attention",
};

bool same_trade(std::string_view kind, std::string_view external_id, const LedgerObservation& row) {
  return kind == row.kind && external_id == row.external_id;
}

template <class T>
const T* first_of_trade(std::span<const T> list, std::size_t sorted, const LedgerObservation& row) {
  const auto at = overlay_list_find(list, sorted, [](const T& x) { return std::tie(x.kind, x.external_id); },
                                    std::tie(row.kind, row.external_id));
  return at >= 0 ? &list[static_cast<std::size_t>(at)] : nullptr;
}

bool differs(const OptText& stored, const std::string& observed) { return stored && *stored != observed; }

bool is_storage_stage(std::string_view status) {
  return status == "bid" || status == "in_stock" || status == "storage_expired" || status == "storage_waiting" ||
         status == "storage_retrieving";
}

bool amounts_conflict(const OptI64& a, const OptI64& b) { return a && b && *a != *b; }

}  // namespace

std::string_view review_reason_text(ReviewReason reason) { return kReasonTexts[static_cast<std::size_t>(reason)]; }

bool review_status_is_failure(std::string_view status) {
  return status == "canceled" || status == "return_requested" || status == "inspection_failed";
}

bool review_trade_in_inventory_stage(std::string_view kind, std::string_view status) {
  if (status == "sale") return true;
  if (kind != "selling") return false;
  return status == "received" || status == "receiving" || status == "inspecting" || status == "inspection_passed" ||
         status == "shipping_requested" || status == "shipping_completed";
}

std::optional<std::int64_t> rfc3339_unix_seconds(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto instant = base::rfc3339_parse(*text);
  if (!instant) return std::nullopt;
  return instant->seconds;
}

ReviewIndex::ReviewIndex(const ReviewContext& context) {
  for (const auto& ref : context.external_refs) refs_.try_emplace({ref.kind, ref.external_id}, &ref);
  for (const auto& sale : context.sales) sales_.try_emplace({sale.kind, sale.external_id}, &sale);
  for (const auto& unit : context.units) units_.try_emplace(unit.unit_id, &unit);
  for (const auto& observation : context.observations)
    if (review_status_is_failure(observation.event_type)) failures_.emplace(observation.kind, observation.external_id);
  for (const auto& state : context.market_states)
    if (state.active && state.unit_id) active_[*state.unit_id].emplace_back(state.kind, state.external_id);
}

const ExternalRef* ReviewIndex::first_ref(const Trade& trade) const {
  auto found = refs_.find(trade);
  return found == refs_.end() ? nullptr : found->second;
}
const Sale* ReviewIndex::first_sale(const Trade& trade) const {
  auto found = sales_.find(trade);
  return found == sales_.end() ? nullptr : found->second;
}
const PhysicalUnit* ReviewIndex::first_unit(std::string_view unit_id) const {
  auto found = units_.find(unit_id);
  return found == units_.end() ? nullptr : found->second;
}
bool ReviewIndex::failure_observed(const Trade& trade) const { return failures_.contains(trade); }
std::span<const ReviewIndex::Trade> ReviewIndex::active_trades_of_unit(std::string_view unit_id) const {
  auto found = active_.find(unit_id);
  if (found == active_.end()) return {};
  return found->second;
}

std::vector<ReviewReason> review_reasons_classify(const MarketState* stored, const ReviewContext& context,
                                                  const LedgerObservation& row) {
  using R = ReviewReason;
  std::vector<ReviewReason> out;
  const ReviewIndex* index = context.index;
  const ReviewIndex::Trade trade{row.kind, row.external_id};
  // 1. Candidate units from the trade's reference, stored state and sale.
  const ExternalRef* ref =
      index ? index->first_ref(trade) : first_of_trade(context.external_refs, context.external_refs_sorted, row);
  const Sale* sale = index ? index->first_sale(trade) : first_of_trade(context.sales, context.sales_sorted, row);
  std::set<std::string> candidates;
  if (ref) candidates.insert(ref->unit_id);
  if (stored && stored->unit_id) candidates.insert(*stored->unit_id);
  if (sale) candidates.insert(sale->unit_id);
  const std::string* candidate = candidates.empty() ? nullptr : &*candidates.begin();
  // 2. The linked unit.
  const PhysicalUnit* unit = nullptr;
  if (candidate && index) {
    unit = index->first_unit(*candidate);
  } else if (candidate) {
    const auto at = overlay_list_find(context.units, context.units_sorted,
                                      [](const PhysicalUnit& u) -> const std::string& { return u.unit_id; }, *candidate);
    if (at >= 0) unit = &context.units[static_cast<std::size_t>(at)];
  }
  if (candidates.size() >= 2)
    out.push_back(R::kReferenceConflict);
  else if (!unit)
    out.push_back(R::kUnitUnlinked);
  if (unit) {
    if (unit->deleted_at) out.push_back(R::kUnitDeleted);
    if (differs(unit->product_id, row.product_id) || differs(unit->model_code, row.model_code) ||
        differs(unit->size, row.size))
      out.push_back(R::kProductConflict);
  }
  // 3. The observed status.
  const bool observed_failure = review_status_is_failure(row.status);
  if (row.status == "unknown")
    out.push_back(R::kUnknownState);
  else if (row.kind == "inventory" && observed_failure)
    out.push_back(R::kInventoryFailure);
  else if (row.status == "settled" && (!row.payout || !row.sale_date || !row.settled_date))
    out.push_back(R::kMissingSettlement);
  // 4. Against the stored state.
  if (stored) {
    const std::string stored_status = stored->event_type.value_or("unknown");
    const bool same_facts = stored_status == row.status && stored->sale_price == row.sale_price &&
                            stored->fee == row.fee && stored->payout == row.payout &&
                            stored->trade_date == row.sale_date && stored->settled_date == row.settled_date;
    const bool identical = same_facts && !differs(stored->product_id, row.product_id) &&
                           !differs(stored->product_name, row.product_name) &&
                           !differs(stored->model_code, row.model_code) && !differs(stored->size, row.size) &&
                           stored->cancel_reason == row.cancel_reason;
    if (stored->observed_at) {
      auto seen = rfc3339_unix_seconds(stored->observed_at);
      if (!seen) {
        out.push_back(R::kUnverifiedObservationTime);
      } else if (row.observed_at < *seen) {
        if (!identical || context.strict_stale) out.push_back(R::kStaleObservation);
      } else if (row.observed_at == *seen && !same_facts) {
        out.push_back(R::kSameTimeConflict);
      }
    }
    const bool stored_failure = review_status_is_failure(stored_status);
    if (stored_status == "settled" && row.status != "settled") {
      out.push_back(R::kStateRegression);
    } else if (stored_status == "settled") {
      if (amounts_conflict(stored->sale_price, row.sale_price) || amounts_conflict(stored->fee, row.fee) ||
          amounts_conflict(stored->payout, row.payout))
        out.push_back(R::kSettlementConflict);
    } else if (stored_status == "sale" && is_storage_stage(row.status)) {
      out.push_back(R::kStateRegression);
    } else if (stored_failure && !observed_failure) {
      out.push_back(R::kStateRegression);
    }
    if (!stored->unit_id && candidate && stored_failure) out.push_back(R::kLateFailureBinding);
  }
  // 5. A failed trade bound afterwards without a reference.
  if (!ref && candidate && index) {
    if (index->failure_observed(trade)) out.push_back(R::kLateFailureBinding);
  } else if (!ref && candidate) {
    for (const auto& observation : context.observations)
      if (same_trade(observation.kind, observation.external_id, row) &&
          review_status_is_failure(observation.event_type)) {
        out.push_back(R::kLateFailureBinding);
        break;
      }
  }
  // 6. Other active trades on the same unit.
  if (candidate) {
    int others = 0;
    if (index) {
      for (const auto& other : index->active_trades_of_unit(*candidate))
        if (other != trade) ++others;
    } else {
      for (const auto& state : context.market_states)
        if (state.active && state.unit_id == *candidate && !same_trade(state.kind, state.external_id, row)) ++others;
    }
    if (others > 1) out.push_back(R::kAmbiguousActiveUnit);
  }
  // 7. A failure after the ledger recorded the sale as sold.
  if (observed_failure && sale && sale->status == "sold") out.push_back(R::kStateRegression);
  // 8. The ledger's sale against the linked unit and the stage.
  if (out.empty() && unit && sale &&
      (row.status == "settled" || review_trade_in_inventory_stage(row.kind, row.status)) &&
      (sale->unit_id != unit->unit_id || (sale->status != "sold" && sale->status != "selling")))
    out.push_back(R::kSaleRelationshipConflict);
  // 9. The unit's attention mark for this trade.
  if (unit) {
    bool marked = false;
    const AttentionQuestion* question = nullptr;
    for (const auto& q : unit->attention_questions)
      if (same_trade(q.kind, q.external_id, row)) {
        question = &q;
        break;
      }
    if (question && question->question)
      marked = true;
    else if (unit->attention_ref)
      marked = same_trade(unit->attention_ref->kind, unit->attention_ref->external_id, row);
    else if (unit->attention_questions.empty())
      marked = unit->attention.has_value();
    if (marked) out.push_back(R::kAttention);
  }
  return out;
}

LedgerStatus attention_ref_check(std::string_view kind, std::string_view external_id, bool strict) {
  if ((kind != "inventory" && kind != "selling") || external_id.empty()) return ledger_fail(kInvalidData);
  if (strict && !base::non_blank(external_id)) return ledger_fail(kInvalidData);
  if (external_id.size() > 4096 || external_id.find('\0') != std::string_view::npos) return ledger_fail(kInvalidData);
  return {};
}

std::string_view attention_conflict_code(AttentionConflict conflict) {
  switch (conflict) {
    case AttentionConflict::kNone: return "";
    case AttentionConflict::kUnsupportedCancelAttention: return "UNSUPPORTED_CANCEL_ATTENTION";
    case AttentionConflict::kAttentionQuestionsConflict: return "ATTENTION_QUESTIONS_CONFLICT";
  }
  return "";
}

LedgerResult<AttentionConflict> review_attention_validate(const OptText& attention,
                                                          const std::optional<AttentionRef>& attention_ref,
                                                          std::span<const AttentionQuestion> questions) {
  if (questions.size() > kAttentionQuestionLimit) return ledger_fail(kLimitExceeded);
  for (std::size_t i = 0; i < questions.size(); ++i) {
    if (auto ok = attention_ref_check(questions[i].kind, questions[i].external_id, true); !ok)
      return std::unexpected(ok.error());
    if (i > 0 && std::tie(questions[i - 1].kind, questions[i - 1].external_id) >=
                     std::tie(questions[i].kind, questions[i].external_id))
      return ledger_fail(kInvalidData);
  }
  if (attention && *attention != "misdelivery" && *attention != "reason_unknown")
    return AttentionConflict::kUnsupportedCancelAttention;
  if (questions.empty())
    return attention.has_value() != attention_ref.has_value() ? AttentionConflict::kUnsupportedCancelAttention
                                                              : AttentionConflict::kNone;
  auto has = [&](CancelAttention wanted) {
    return std::ranges::any_of(questions, [&](const AttentionQuestion& q) { return q.question == wanted; });
  };
  std::optional<std::string_view> expected;
  if (has(CancelAttention::kMisdelivery))
    expected = "misdelivery";
  else if (has(CancelAttention::kReasonUnknown))
    expected = "reason_unknown";
  if (!expected)
    return attention || attention_ref ? AttentionConflict::kAttentionQuestionsConflict : AttentionConflict::kNone;
  if (!attention_ref && attention && *attention == *expected) return AttentionConflict::kNone;
  return AttentionConflict::kAttentionQuestionsConflict;
}

LedgerResult<AttentionConflict> unit_attention_validate(const PhysicalUnit& unit) {
  return review_attention_validate(unit.attention, unit.attention_ref, unit.attention_questions);
}

}  // namespace nivra::legacy

namespace nivra::legacy {

namespace {

void settled_add(std::vector<std::int64_t>& values, std::int64_t value) {
  auto at = std::ranges::lower_bound(values, value);
  if (at != values.end() && *at == value) return;
  values.insert(at, value);
  if (values.size() > 2) values.resize(2);
}

}  // namespace

LedgerResult<AttentionRef> attention_ref_parse(std::string_view text, std::string_view account_id, bool strict) {
  if (strict && text.size() > 4096) return ledger_fail(kLimitExceeded);
  if (strict && text.find('\0') != std::string_view::npos) return ledger_fail(kInvalidData);
  if (text.size() <= account_id.size() || !text.starts_with(account_id) || text[account_id.size()] != ':')
    return ledger_fail("SCOPE_MISMATCH");
  const auto rest = text.substr(account_id.size() + 1);
  const auto colon = rest.find(':');
  if (colon == std::string_view::npos) return ledger_fail(kInvalidData);
  AttentionRef ref{std::string(rest.substr(0, colon)), std::string(rest.substr(colon + 1))};
  if (auto ok = attention_ref_check(ref.kind, ref.external_id, strict); !ok) return std::unexpected(ok.error());
  return ref;
}

bool review_reason_hash_open(std::string_view reason_digest, std::span<const ReviewReason> current,
                             bool include_link) {
  using R = ReviewReason;
  auto digest_of = [](R reason) { return ledger_digest_hex(review_reason_text(reason)); };
  if (reason_digest == digest_of(R::kUnitUnlinked)) return false;
  static constexpr R kAlways[] = {R::kUnknownState,      R::kInventoryFailure,           R::kMissingSettlement,
                                  R::kStaleObservation,  R::kSameTimeConflict,           R::kUnverifiedObservationTime,
                                  R::kStateRegression,   R::kSettlementConflict,         R::kLateFailureBinding};
  static constexpr R kLink[] = {R::kReferenceConflict,   R::kUnitDeleted, R::kProductConflict,
                                R::kAmbiguousActiveUnit, R::kSaleRelationshipConflict, R::kAttention};
  bool known = std::ranges::any_of(kAlways, [&](R r) { return digest_of(r) == reason_digest; });
  if (include_link) known = known || std::ranges::any_of(kLink, [&](R r) { return digest_of(r) == reason_digest; });
  if (!known) return true;
  return std::ranges::any_of(current, [](R r) { return r != R::kUnitUnlinked; });
}

std::optional<int> trade_stage_rank(std::string_view kind, std::string_view status) {
  if (status == "bid") return 0;
  if (status == "sale") return 3;
  if (status == "settled") return 10;
  if (kind == "inventory") {
    if (status == "storage_waiting") return 0;
    if (status == "warehouse_moving") return 1;
    if (status == "in_stock" || status == "storage_expired" || status == "storage_retrieving") return 2;
  }
  if (kind == "selling") {
    static constexpr std::string_view kStages[] = {"shipping_requested", "shipping_completed", "receiving",
                                                   "received",           "inspecting",         "inspection_passed"};
    for (int i = 0; i < 6; ++i)
      if (status == kStages[i]) return 4 + i;
  }
  return std::nullopt;
}

void history_acc_add_span(HistoryAcc& acc, std::string_view kind, std::string_view status, std::int64_t first,
                          std::int64_t last) {
  auto at = std::ranges::lower_bound(acc.spans, std::pair{kind, status}, {}, [](const HistorySpan& s) {
    return std::pair<std::string_view, std::string_view>{s.kind, s.status};
  });
  if (at != acc.spans.end() && at->kind == kind && at->status == status) {
    at->first = std::min(at->first, first);
    at->last = std::max(at->last, last);
    return;
  }
  acc.spans.insert(at, HistorySpan{std::string(kind), std::string(status), first, last});
}

void history_acc_add_observation(HistoryAcc& acc, const LedgerObservation& row) {
  history_acc_add_span(acc, row.kind, row.status, row.observed_at, row.observed_at);
  if (row.status != "settled") return;
  if (row.sale_price) settled_add(acc.settled.lists[0], *row.sale_price);
  if (row.fee) settled_add(acc.settled.lists[1], *row.fee);
  if (row.payout) settled_add(acc.settled.lists[2], *row.payout);
}

void history_acc_merge(HistoryAcc& acc, const HistoryAcc& other) {
  for (const auto& span : other.spans) history_acc_add_span(acc, span.kind, span.status, span.first, span.last);
  for (std::size_t i = 0; i < 3; ++i)
    for (auto value : other.settled.lists[i]) settled_add(acc.settled.lists[i], value);
}

std::vector<ReviewReason> history_reasons(const HistoryAcc& acc, const MarketState* stored) {
  std::vector<ReviewReason> out;
  if (!stored) {
    auto regression = [&] {
      for (const auto& r : acc.spans)
        for (const auto& s : acc.spans) {
          if ((r.kind == s.kind && r.status == s.status) || r.first >= s.last) continue;
          if (r.status == "settled") {
            if (s.status != "settled") return true;
          } else if (review_status_is_failure(r.status)) {
            if (!review_status_is_failure(s.status)) return true;
          } else {
            auto rr = trade_stage_rank(r.kind, r.status);
            auto sr = trade_stage_rank(s.kind, s.status);
            if (rr && sr && *sr < *rr) return true;
          }
        }
      return false;
    };
    if (regression()) out.push_back(ReviewReason::kStateRegression);
  }
  const bool stored_settled = stored && stored->event_type == "settled";
  const OptI64 stored_amounts[3] = {stored_settled ? stored->sale_price : std::nullopt,
                                    stored_settled ? stored->fee : std::nullopt,
                                    stored_settled ? stored->payout : std::nullopt};
  for (std::size_t i = 0; i < 3; ++i) {
    std::set<std::int64_t> distinct(acc.settled.lists[i].begin(), acc.settled.lists[i].end());
    if (stored_amounts[i]) distinct.insert(*stored_amounts[i]);
    if (distinct.size() > 1) {
      out.push_back(ReviewReason::kSettlementConflict);
      break;
    }
  }
  return out;
}

}  // namespace nivra::legacy

namespace nivra::legacy {

LedgerStatus source_unit_attention_read(PhysicalUnit& unit, std::string_view column, std::string_view account_id) {
  const bool one_reference = column.size() > account_id.size() && column.starts_with(account_id) &&
                             column[account_id.size()] == ':';
  const auto first = column.find_first_not_of(" \t\n\r");
  if (one_reference || first == std::string_view::npos || column[first] != '{') {
    auto ref = attention_ref_parse(column, account_id, false);
    if (!ref) return std::unexpected(ref.error());
    unit.attention_ref = std::move(*ref);
    return {};
  }
  auto map = attention_question_map_read(column);
  if (!map) return std::unexpected(map.error());
  for (auto& [reference, question] : map->entries) {
    auto ref = attention_ref_parse(reference, account_id, true);
    if (!ref) return std::unexpected(ref.error());
    unit.attention_questions.push_back({std::move(ref->kind), std::move(ref->external_id), question});
  }
  std::ranges::stable_sort(unit.attention_questions, [](const AttentionQuestion& a, const AttentionQuestion& b) {
    return std::tie(a.kind, a.external_id) < std::tie(b.kind, b.external_id);
  });
  return {};
}

LedgerError manual_failure_ledger_error(std::uint8_t kind) {
  static constexpr std::string_view kCodes[] = {"MANUAL_AUTHORITY_REQUIRED", "CANCELLED", "MANUAL_FENCE_DENIED",
                                                "MANUAL_STORAGE_FAILED", "RESULT_UNCONFIRMED"};
  return ledger_error_new(kind < std::size(kCodes) ? kCodes[kind] : kStorageError);
}

LedgerError restore_failure_ledger_error(std::uint8_t kind) {
  switch (kind) {
    case 2: return ledger_error_new(kLimitExceeded);
    case 3: return ledger_error_new(kCommandConflict);
    case 4: return ledger_error_new("SCOPE_MISMATCH");
    case 11: return ledger_error_new(kRevisionConflict);
    case 12: return ledger_error_new("MANUAL_AUTHORITY_REQUIRED");
    case 13: return ledger_error_new("MANUAL_FENCE_DENIED");
    case 14: return ledger_error_new("MANUAL_STORAGE_FAILED");
    case 15: return ledger_error_new(kResultUnconfirmed);
    default: return ledger_error_new(kBackupInvalid);
  }
}

}  // namespace nivra::legacy
