#pragma once
// Why an observed marketplace row needs the seller's review: the ordered reasons one
// row gives against the ledger's view of its trade, the consistency check of a unit's
// attention marks, and the small status tests the overlay shares. Pure functions.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "nivra-legacy/history_acc.hpp"
#include "nivra-legacy/ledger_error.hpp"
#include "nivra-legacy/overlay_records.hpp"
#include "nivra-legacy/snapshot_records.hpp"

namespace nivra::legacy {

// Numbered as callers map them; `kAttention` is a mark, never reported as a reason.
enum class ReviewReason : std::uint8_t {
  kReferenceConflict,
  kUnitUnlinked,
  kUnitDeleted,
  kProductConflict,
  kUnknownState,
  kInventoryFailure,
  kMissingSettlement,
  kStaleObservation,
  kSameTimeConflict,
  kUnverifiedObservationTime,
  kStateRegression,
  kSettlementConflict,
  kLateFailureBinding,
  kAmbiguousActiveUnit,
  kSaleRelationshipConflict,
  kAttention,
};

std::string_view review_reason_text(ReviewReason reason);

class ReviewIndex;

// The view's lists a classification looks at. `strict_stale` reports an older
// observation even when it says nothing new (the overlay sets it). `index`, when given,
// must be built over these same lists: each classification then looks its trade up
// instead of scanning them (for many classifications over large lists).
struct ReviewContext {
  std::span<const PhysicalUnit> units;
  std::span<const ExternalRef> external_refs;
  std::span<const Sale> sales;
  std::span<const MarketState> market_states;
  std::span<const Observation> observations;
  bool strict_stale = true;
  const ReviewIndex* index = nullptr;
  // How many leading units (by unit id), references and sales (by trade) are in key
  // order, for lookups by halves when there is no index; zero searches from the front.
  std::size_t units_sorted = 0;
  std::size_t external_refs_sorted = 0;
  std::size_t sales_sorted = 0;
};

// The lookups of a context's lists, each answering as the scan of its list would (the
// first match in list order). Holds views into the lists, which must outlive it.
class ReviewIndex {
 public:
  explicit ReviewIndex(const ReviewContext& context);

  using Trade = std::pair<std::string_view, std::string_view>;
  const ExternalRef* first_ref(const Trade& trade) const;
  const Sale* first_sale(const Trade& trade) const;
  const PhysicalUnit* first_unit(std::string_view unit_id) const;
  // Whether an observation of the trade has a failure status.
  bool failure_observed(const Trade& trade) const;
  // The trades of the active market states naming the unit, in list order.
  std::span<const Trade> active_trades_of_unit(std::string_view unit_id) const;

 private:
  std::map<Trade, const ExternalRef*> refs_;
  std::map<Trade, const Sale*> sales_;
  std::map<std::string_view, const PhysicalUnit*> units_;
  std::set<Trade> failures_;
  std::map<std::string_view, std::vector<Trade>> active_;
};

// The reasons, in the order the checks run; may repeat a reason. Never fails.
std::vector<ReviewReason> review_reasons_classify(const MarketState* stored, const ReviewContext& context,
                                                  const LedgerObservation& row);

// "canceled", "return_requested", "inspection_failed".
bool review_status_is_failure(std::string_view status);
// Status "sale", or kind "selling" in a held stage (shipping requested to inspection passed).
bool review_trade_in_inventory_stage(std::string_view kind, std::string_view status);
// The instant of an RFC 3339 text in whole seconds (fraction dropped); none when absent
// or unreadable.
std::optional<std::int64_t> rfc3339_unix_seconds(const std::optional<std::string>& text);

// One attention reference: kind "inventory" or "selling", a non-empty external id (with a
// non-blank character when strict) of at most 4,096 bytes without NUL. INVALID_DATA.
LedgerStatus attention_ref_check(std::string_view kind, std::string_view external_id, bool strict);

// The conflict a unit's attention marks show, as a value.
enum class AttentionConflict : std::uint8_t { kNone, kUnsupportedCancelAttention, kAttentionQuestionsConflict };
std::string_view attention_conflict_code(AttentionConflict conflict);  // "" for kNone
// LIMIT_EXCEEDED past 128 questions, INVALID_DATA for a malformed or unordered question
// list; otherwise the conflict, if any.
LedgerResult<AttentionConflict> review_attention_validate(const OptText& attention,
                                                          const std::optional<AttentionRef>& attention_ref,
                                                          std::span<const AttentionQuestion> questions);
LedgerResult<AttentionConflict> unit_attention_validate(const PhysicalUnit& unit);

inline constexpr std::size_t kAttentionQuestionLimit = 128;

// One reference text of the older edition: the account id, ":", the kind, ":", the
// external id (which may hold ":"). SCOPE_MISMATCH for another account; strict: over
// 4,096 bytes is LIMIT_EXCEEDED, a NUL byte INVALID_DATA; the parts pass
// attention_ref_check.
LedgerResult<AttentionRef> attention_ref_parse(std::string_view text, std::string_view account_id, bool strict);

// Fills a unit's attention from the older edition's non-empty `attention_ref` column:
// one reference of the account (read leniently) or a question map, whose references are
// read strictly and whose questions end sorted by trade.
LedgerStatus source_unit_attention_read(PhysicalUnit& unit, std::string_view column, std::string_view account_id);

// The ledger errors of the manual layer's failure kinds (0-4) and of the restore and
// link failure kinds (0-15).
LedgerError manual_failure_ledger_error(std::uint8_t kind);
LedgerError restore_failure_ledger_error(std::uint8_t kind);

// Whether a review the older edition stored (only its reason's digest) is still open,
// given the trade's current reasons.
bool review_reason_hash_open(std::string_view reason_digest, std::span<const ReviewReason> current,
                             bool include_link);

// The stage of a (kind, status) in a trade's life; none for pairs without one.
std::optional<int> trade_stage_rank(std::string_view kind, std::string_view status);

// The accumulated history of a trade (history_acc.hpp): adding, merging, its reasons.
void history_acc_add_span(HistoryAcc& acc, std::string_view kind, std::string_view status, std::int64_t first,
                          std::int64_t last);
void history_acc_add_observation(HistoryAcc& acc, const LedgerObservation& row);
void history_acc_merge(HistoryAcc& acc, const HistoryAcc& other);
// Empty, or "state_regression" and/or "settlement_conflict", in that order.
std::vector<ReviewReason> history_reasons(const HistoryAcc& acc, const MarketState* stored);

}  // namespace nivra::legacy
