#pragma once
// Page drafts: one list page of one category after normalization, with the evidence
// behind each row, the rows still waiting for a detail read, the rows left unresolved
// or rejected, and the draft digest that guards every change. A draft is built from a
// list page, its pending details are resolved from detail replies or stored trade rows
// (or held back), and it ends as validated page evidence.
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nivra-market/kream_material.hpp"
#include "nivra-market/kream_read.hpp"
#include "nivra-market/market_records.hpp"
#include "nivra-market/trade_evidence.hpp"

namespace nivra::market {

struct RowDateEntry {
  std::uint64_t position = 0;
  std::optional<Date> trade;
  std::optional<Date> settled;
  friend bool operator==(const RowDateEntry&, const RowDateEntry&) = default;
};

struct PendingDetail {
  std::string ask_id;
  KreamRowIdentity raw_fields;  // the list row's identity
  std::string list_digest;      // with the list observed-at time
  std::shared_ptr<const Json> raw_item;  // the list item as read; never empty
  std::uint64_t page_index = 0;
  std::int64_t list_observed_at = 0;
  MarketCategory category = MarketCategory::kSellingBidding;
};

struct ResolvedDetail {
  std::string ask_id;
  std::string list_digest;
  std::string ledger_digest;
  std::uint64_t page_index = 0;
  std::uint64_t position = 0;
  std::int64_t list_observed_at = 0;
  std::int64_t detail_observed_at = 0;
  std::array<std::uint32_t, 20> fingerprints{};
  friend bool operator==(const ResolvedDetail&, const ResolvedDetail&) = default;
};

struct RejectedRow {
  std::uint64_t page_index = 0;
  NormalizeFailure kind = NormalizeFailure::kEnvelopeInvalid;
  friend bool operator==(const RejectedRow&, const RejectedRow&) = default;
};

// The identity object of one draft; references hold a share and compare by address.
struct DraftToken {};

struct KreamPageDraft {
  std::optional<std::uint64_t> total;
  std::vector<BusinessObservation> rows;
  std::vector<std::uint64_t> row_page_indexes;
  std::vector<TradeEvidenceRow> trade_evidence;
  std::vector<RowDateEntry> row_dates;
  std::vector<PendingDetail> pending;
  std::vector<UnresolvedAsk> unresolved;
  std::vector<RejectedRow> rejected;
  std::vector<ResolvedDetail> resolved;
  bool cursor_taken = false;               // consumed by the page evidence build
  std::optional<std::string> next_cursor;  // when not taken: present or absent
  std::uint8_t rows_key = 0;
  std::uint8_t total_key = kNoTotal;
  std::uint8_t total_form = kNoTotal;
  std::uint8_t cursor_key = 0;
  MarketCategory category = MarketCategory::kSellingBidding;
  std::shared_ptr<const DraftToken> token;
  std::uint64_t raw_count = 0;
  std::uint64_t skipped_rows = 0;
  std::int64_t observed_at = 0;
  bool checkpoint_proven = false;
  std::optional<std::string> traversal_link;  // 32 raw bytes
  TotalBasis total_basis = TotalBasis::kUnknown;
  std::string draft_digest;  // 64 lower-case hex
};

struct PendingDetailRef {
  std::string ask_id;
  std::string list_digest;
  std::shared_ptr<const DraftToken> token;
  std::uint64_t page_index = 0;
  std::int64_t list_observed_at = 0;
};

// ---- the draft and its digest ----

Normalized<std::string> kream_draft_digest(const KreamPageDraft& draft);
bool kream_draft_is_open(const KreamPageDraft& draft);
std::vector<PendingDetailRef> kream_pending_detail_refs(const KreamPageDraft& draft);
// Replaces the traversal link and re-digests the draft, only when the draft has a link,
// `link` is present and no pending detail has been resolved yet; otherwise changes
// nothing. Answers kNormalizeOk, or the digest's failure (the draft then keeps the new
// link with its old digest and is no longer open).
NormalizeFailure kream_draft_replace_traversal_link(KreamPageDraft& draft, const std::optional<std::string>& link);

// ---- building a draft from a list page ----

Normalized<KreamPageDraft> kream_observation_page_draft(MarketCategory category, KreamListPage page,
                                                        std::int64_t observed_at, bool engine_mode);
// The ask flows' entry: engine mode off.
Normalized<KreamPageDraft> kream_business_observations(MarketCategory category, KreamListPage page,
                                                       std::int64_t observed_at);
// The collection engine's entry: engine mode for the inventory categories only.
Normalized<KreamPageDraft> normalized_observations_for_engine(MarketCategory category, KreamListPage page,
                                                              std::int64_t observed_at);

// ---- pending details ----

// Each answers kNormalizeOk or a failure kind, and leaves the draft unchanged on failure.
NormalizeFailure kream_resolve_pending_detail(KreamPageDraft& draft, const PendingDetailRef& ref,
                                              std::string_view detail_id, std::string_view reply,
                                              std::int64_t observed_at);
NormalizeFailure kream_resolve_pending_stored(KreamPageDraft& draft, const PendingDetailRef& ref,
                                              std::string_view detail_id, const TradeEvidenceRow& stored,
                                              std::int64_t observed_at);
NormalizeFailure kream_hold_pending_detail(KreamPageDraft& draft, const PendingDetailRef& ref);
// The findings of a detail reply for diagnosis (never fails).
std::vector<KreamFieldNote> kream_detail_reply_normalize(const KreamPageDraft& draft, const PendingDetailRef& ref,
                                                         std::string_view reply);

// ---- detail resolution and findings ----

struct ResolvedDetailRow {
  BusinessObservation observation;
  TradeEvidenceRow evidence;
  std::string list_digest;
  DetailLedger ledger;
  std::optional<Date> trade_date;
  std::optional<Date> settled_date;
  std::int64_t list_observed_at = 0;
  std::int64_t detail_observed_at = 0;
};

std::vector<std::string_view> row_identity_conflicts(const KreamRowIdentity& list, const KreamRowIdentity& detail);
NormalizeStatus row_identity_agrees(const KreamRowIdentity& list, const KreamRowIdentity& detail);
Normalized<ResolvedDetailRow> kream_detail_resolve(const PendingDetail& pending, std::string_view requested_id,
                                                   std::string_view reply, std::int64_t detail_observed_at);
std::vector<KreamFieldNote> kream_detail_findings(const PendingDetail* pending, MarketCategory category,
                                                  const Json& reply);
// Records {"row.<field>", "missing", "present", KREAM_NORMALIZE_MATERIAL_MISSING} when absent.
void kream_material_missing_note(std::string_view field, bool present);

// ---- validated page evidence and typed rows ----

struct KreamPageEvidence {
  std::optional<std::uint64_t> total;
  std::vector<BusinessObservation> rows;
  std::vector<RowDateEntry> row_dates;
  std::vector<ResolvedDetail> resolved;
  std::vector<TradeEvidenceRow> trade_evidence;
  std::vector<UnresolvedAsk> unresolved;
  std::optional<std::string> next_cursor;
  std::optional<std::string> material_digest;  // 64 lower-case hex
  std::uint64_t raw_count = 0;
  std::uint64_t skipped_rows = 0;
  std::int64_t observed_at = 0;
  bool checkpoint_proven = false;
  MarketCategory category = MarketCategory::kSellingBidding;
};

// Consumes the draft; on failure it comes back unchanged with the kind.
std::expected<KreamPageEvidence, std::pair<KreamPageDraft, NormalizeFailure>> kream_page_evidence_build(
    KreamPageDraft draft);

// The typed row digest of a draft (64 lower-case hex), read without changing it.
Normalized<std::string> kream_typed_row_digest(const KreamPageDraft& draft);

}  // namespace nivra::market
