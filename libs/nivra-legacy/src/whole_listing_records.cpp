#include "nivra-legacy/whole_listing_records.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <utility>

#include "nivra-base/json_capped_sink.hpp"
#include "nivra-base/text.hpp"
#include "nivra-legacy/ledger_checks.hpp"
#include "nivra-legacy/ledger_digest.hpp"
#include "nivra-legacy/ledger_rows.hpp"
#include "nivra-legacy/observation_check.hpp"
#include "nivra-legacy/overlay_batch_records.hpp"

namespace nivra::legacy {

namespace {

using base::MemberPresence;
constexpr auto kOptional = MemberPresence::kOptional;

const base::RecordMember<LedgerWholeRequest> kRequest[] = {
    ledger_field<&LedgerWholeRequest::scope>("scope"),
    ledger_field<&LedgerWholeRequest::receipt_id>("receiptId"),
    ledger_field<&LedgerWholeRequest::run_id>("runId"),
    ledger_field<&LedgerWholeRequest::native_scope>("nativeScope"),
    ledger_field<&LedgerWholeRequest::native_binding_digest>("nativeBindingDigest"),
    ledger_field<&LedgerWholeRequest::expected_overlay_revision>("expectedOverlayRevision"),
    ledger_field<&LedgerWholeRequest::expected_base_digest>("expectedBaseDigest", kOptional),
    ledger_field<&LedgerWholeRequest::rows_digest>("rowsDigest"),
    ledger_field<&LedgerWholeRequest::rows>("rows"),
    ledger_field<&LedgerWholeRequest::pages>("pages"),
    ledger_defaulted<&LedgerWholeRequest::unresolved_ask_ids>("unresolvedAskIds"),
    ledger_defaulted<&LedgerWholeRequest::unresolved_observed_at>("unresolvedObservedAt"),
    ledger_defaulted<&LedgerWholeRequest::active_only>("activeOnly"),
};

const base::RecordMember<LedgerWholeReceipt> kReceipt[] = {
    ledger_field<&LedgerWholeReceipt::scope>("scope"),
    ledger_field<&LedgerWholeReceipt::receipt_id>("receiptId"),
    ledger_field<&LedgerWholeReceipt::request_digest>("requestDigest"),
    ledger_field<&LedgerWholeReceipt::run_id>("runId"),
    ledger_field<&LedgerWholeReceipt::native_binding_digest>("nativeBindingDigest"),
    ledger_field<&LedgerWholeReceipt::rows_digest>("rowsDigest"),
    ledger_field<&LedgerWholeReceipt::applied_count>("appliedCount"),
    ledger_field<&LedgerWholeReceipt::overlay_revision>("overlayRevision"),
    ledger_field<&LedgerWholeReceipt::effective_revision>("effectiveRevision"),
    ledger_field<&LedgerWholeReceipt::data_digest>("dataDigest"),
    ledger_field<&LedgerWholeReceipt::evidence_digest>("evidenceDigest"),
    ledger_field<&LedgerWholeReceipt::replayed>("replayed"),
    ledger_field<&LedgerWholeReceipt::complete>("complete"),
    ledger_field<&LedgerWholeReceipt::ready>("ready"),
};

const base::RecordMember<UnresolvedOnly> kUnresolvedOnly[] = {
    ledger_field<&UnresolvedOnly::scope>("scope"),
    ledger_defaulted<&UnresolvedOnly::unresolved_ask_ids>("unresolvedAskIds"),
    ledger_defaulted<&UnresolvedOnly::unresolved_observed_at>("unresolvedObservedAt"),
};

const auto kRequestSpec = ledger_spec("LedgerWholeRequest", kRequest);
const auto kReceiptSpec = ledger_spec("LedgerWholeReceipt", kReceipt);
const auto kUnresolvedOnlySpec = ledger_spec("UnresolvedOnly", kUnresolvedOnly, kLedgerSkipUnknownPolicy);

// The trade facts the row key and the same-trade test compare (observedAt excluded).
bool same_facts(const LedgerObservation& a, const LedgerObservation& b) {
  return a.kind == b.kind && a.external_id == b.external_id && a.product_id == b.product_id &&
         a.product_name == b.product_name && a.model_code == b.model_code && a.size == b.size &&
         a.status == b.status && a.cancel_reason == b.cancel_reason && a.sale_price == b.sale_price &&
         a.fee == b.fee && a.payout == b.payout && a.sale_date == b.sale_date && a.settled_date == b.settled_date;
}

}  // namespace

const base::RecordSpec<LedgerWholeRequest>& LedgerRecord<LedgerWholeRequest>::spec() { return kRequestSpec; }
const base::RecordSpec<LedgerWholeReceipt>& LedgerRecord<LedgerWholeReceipt>::spec() { return kReceiptSpec; }
const base::RecordSpec<UnresolvedOnly>& LedgerRecord<UnresolvedOnly>::spec() { return kUnresolvedOnlySpec; }

LedgerResult<std::string> overlay_row_key(const LedgerObservation& row) {
  std::set<std::pair<std::string_view, std::string_view>> pairs;
  for (const auto& reference : row.references) pairs.emplace(reference.role, reference.value);
  const auto& cycle = row.detail_cycle ? row.detail_cycle : row.list_cycle;
  return ledger_tagged_digest([&](base::JsonWriter& w) {
    w.string(row.kind).string(row.external_id).string(row.product_id).string(row.product_name);
    w.string(row.model_code).string(row.size).string(row.status);
    ledger_write_value(w, row.cancel_reason);
    ledger_write_value(w, row.sale_price);
    ledger_write_value(w, row.fee);
    ledger_write_value(w, row.payout);
    ledger_write_value(w, row.sale_date);
    ledger_write_value(w, row.settled_date);
    w.begin_array();
    for (const auto& [role, value] : pairs) w.begin_array().string(role).string(value).end_array();
    w.end_array();
    if (cycle)
      w.string(cycle->absolute);
    else
      w.null();
  });
}

LedgerResult<bool> overlay_row_same_trade(const LedgerObservation& a, const LedgerObservation& b) {
  if (!same_facts(a, b) || a.business_digest != b.business_digest) return false;
  auto key_a = overlay_row_key(a);
  if (!key_a) return std::unexpected(key_a.error());
  auto key_b = overlay_row_key(b);
  if (!key_b) return std::unexpected(key_b.error());
  return *key_a == *key_b;
}

LedgerResult<std::vector<LedgerObservation>> overlay_whole_rows_merge(std::span<const LedgerObservation> rows) {
  if (rows.size() > kWholeMaxRows) return ledger_fail(kLimitExceeded);
  std::map<std::pair<std::string_view, std::string_view>, const LedgerObservation*> kept;
  for (const auto& row : rows) {
    if (auto ok = ledger_reference_check(row); !ok) return std::unexpected(ok.error());
    auto [at, added] = kept.emplace(std::pair<std::string_view, std::string_view>(row.kind, row.external_id), &row);
    if (added) continue;
    auto same = overlay_row_same_trade(*at->second, row);
    if (!same) return std::unexpected(same.error());
    if (!*same) return ledger_fail(kCommandConflict);
    if (row.observed_at > at->second->observed_at) at->second = &row;
  }
  std::vector<LedgerObservation> merged;
  merged.reserve(kept.size());
  for (const auto& [key, row] : kept) merged.push_back(*row);
  return merged;
}

LedgerResult<std::string> overlay_rows_digest(std::span<const LedgerObservation> rows) {
  BoundedLedgerBody body;
  base::JsonWriter writer(body.sink());
  writer.begin_array();
  for (const auto& row : rows) ledger_rows_digest_entry_write(writer, row);
  writer.end_array();
  switch (base::capped_outcome(body.capped(), writer.ok())) {
    case base::CappedOutcome::kOk: return ledger_digest_hex(body.bytes());
    case base::CappedOutcome::kLimitExceeded: return ledger_fail(kLimitExceeded);
    case base::CappedOutcome::kInvalid: break;
  }
  return ledger_fail(kInvalidData);
}

bool unresolved_ask_id_valid(std::string_view id) {
  const auto colon = id.find(':');
  if (colon == std::string_view::npos) return false;
  const auto prefix = id.substr(0, colon);
  const auto digits = id.substr(colon + 1);
  if (prefix != "selling" && prefix != "inventory") return false;
  if (digits.empty() || digits.size() > 20 || digits[0] == '0') return false;
  return std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; });
}

LedgerResult<LedgerWholeRequest> overlay_whole_request_normalize(const LedgerWholeRequest& request) {
  if (request.rows.size() > kWholeMaxRows || request.pages.size() > kWholeMaxPages) return ledger_fail(kLimitExceeded);
  if (auto scope = ledger_scope_validate(request.scope); !scope) return std::unexpected(scope.error());
  const auto& native = request.native_scope;
  const bool members_ok =
      !ledger_digest_text_invalid(request.receipt_id) && !ledger_digest_text_invalid(request.rows_digest) &&
      !ledger_digest_text_invalid(request.native_binding_digest) && request.expected_overlay_revision >= 0 &&
      (!request.expected_base_digest || !ledger_digest_text_invalid(*request.expected_base_digest)) &&
      base::non_blank(request.run_id) && request.run_id.size() <= kOverlayRunIdMaxBytes && native.generation != 0 &&
      native.workspace == request.scope.workspace && native.owner_hash == request.scope.owner_hash &&
      native.account_hash == request.scope.account_hash && !ledger_digest_text_invalid(native.owner_hash) &&
      !ledger_digest_text_invalid(native.member_hash) && !ledger_digest_text_invalid(native.account_hash) &&
      !ledger_digest_text_invalid(native.driver_hash) && !ledger_digest_text_invalid(native.credential_hash);
  if (!members_ok) return ledger_fail(kInvalidData);
  auto binding = overlay_native_binding_digest(native);
  if (!binding) return std::unexpected(binding.error());
  if (*binding != request.native_binding_digest) return ledger_fail(kInvalidData);
  if (auto text = ledger_text_check(request.run_id); !text) return std::unexpected(text.error());

  LedgerWholeRequest copy = request;
  auto merged = overlay_whole_rows_merge(request.rows);
  if (!merged) return std::unexpected(merged.error());
  copy.rows = std::move(*merged);
  auto rows_digest = overlay_rows_digest(copy.rows);
  if (!rows_digest) return std::unexpected(rows_digest.error());
  if (*rows_digest != request.rows_digest) return ledger_fail(kCommandConflict);
  std::ranges::stable_sort(copy.pages, {}, &LedgerWholePage::batch_id);

  if (copy.unresolved_ask_ids.size() > kWholeMaxAskIds ||
      !std::ranges::all_of(copy.unresolved_ask_ids, unresolved_ask_id_valid) ||
      copy.unresolved_observed_at.has_value() == copy.unresolved_ask_ids.empty() ||
      (copy.unresolved_observed_at && *copy.unresolved_observed_at < 1))
    return ledger_fail(kInvalidData);
  std::ranges::sort(copy.unresolved_ask_ids);
  const auto repeats = std::ranges::unique(copy.unresolved_ask_ids);
  copy.unresolved_ask_ids.erase(repeats.begin(), repeats.end());

  for (std::size_t i = 0; i < copy.pages.size(); ++i) {
    const auto& page = copy.pages[i];
    if (ledger_digest_text_invalid(page.batch_id) || ledger_digest_text_invalid(page.request_digest))
      return ledger_fail(kInvalidData);
    if (i > 0 && copy.pages[i - 1].batch_id == page.batch_id) return ledger_fail(kInvalidData);
  }
  if (auto body = ledger_whole_request_body(copy); !body) return std::unexpected(body.error());
  return copy;
}

LedgerResult<std::string> ledger_whole_request_body(const LedgerWholeRequest& request) {
  return ledger_encode_bounded(request);
}

LedgerResult<std::string> ledger_whole_receipt_body(const LedgerWholeReceipt& receipt) {
  return ledger_encode_bounded(receipt);
}

LedgerResult<std::string> overlay_whole_request_digest(const LedgerWholeRequest& request) {
  return ledger_record_digest(request);
}

LedgerResult<LedgerWholeReceipt> whole_receipt_row_verify(const LegacyScope& scope, std::string_view receipt_id,
                                                          std::string_view request_digest, const StoredWholeRow& row) {
  if (row.request_digest != request_digest) return ledger_fail(kCommandConflict);
  if (!row.request_body || !row.result || ledger_digest_hex(*row.request_body) != row.request_digest ||
      ledger_digest_hex(*row.result) != row.result_digest)
    return ledger_fail(kOutboxCorrupt);
  auto request = ledger_decode<LedgerWholeRequest>(*row.request_body);
  if (!request) return std::unexpected(request.error());
  auto normalized = overlay_whole_request_normalize(*request);
  if (!normalized) return std::unexpected(normalized.error());
  auto receipt = ledger_decode<LedgerWholeReceipt>(*row.result);
  if (!receipt) return std::unexpected(receipt.error());
  auto again = ledger_whole_request_body(*request);
  if (*normalized != *request || !again || *again != *row.request_body) return ledger_fail(kOutboxCorrupt);
  auto evidence = overlay_whole_receipt_digest(request->rows);
  if (!evidence) return std::unexpected(evidence.error());
  const auto& r = *receipt;
  const bool answers =
      request->scope == scope && r.scope == scope && request->receipt_id == receipt_id && r.receipt_id == receipt_id &&
      r.request_digest == request_digest && r.run_id == request->run_id &&
      r.native_binding_digest == request->native_binding_digest && r.rows_digest == request->rows_digest &&
      r.applied_count == request->rows.size() && r.evidence_digest == *evidence &&
      request->expected_overlay_revision < std::numeric_limits<std::int64_t>::max() &&
      r.overlay_revision == request->expected_overlay_revision + 1 && r.effective_revision >= r.overlay_revision &&
      (r.effective_revision == r.overlay_revision || request->expected_base_digest.has_value()) &&
      !ledger_digest_text_invalid(r.data_digest) && !r.replayed && !r.complete && !r.ready;
  if (!answers) return ledger_fail(kOutboxCorrupt);
  return std::move(*receipt);
}

LedgerResult<std::optional<LedgerWholeReceipt>> whole_receipt_stored_read(base::Db& db, const LegacyScope& scope,
                                                                          std::string_view receipt_id,
                                                                          std::string_view request_digest) {
  auto scope_key = ledger_scope_key_checked(scope);
  if (!scope_key) return std::unexpected(scope_key.error());
  auto row = ledger_query_one(
      db,
      "SELECT request_digest,CASE WHEN length(CAST(request_body AS BLOB))<=?3 THEN request_body END,"
      "CASE WHEN length(CAST(result AS BLOB))<=?4 THEN result END,result_digest "
      "FROM ledger_overlay_whole_receipts WHERE scope_key=?1 AND receipt_id=?2",
      {*scope_key, receipt_id, static_cast<std::int64_t>(kLedgerBodyLimit),
       static_cast<std::int64_t>(kWholeResultLimit)},
      [](const base::Stmt& s) -> base::Result<StoredWholeRow> {
        auto digest = s.text(0);
        if (!digest) return std::unexpected(digest.error());
        auto body = s.text_opt(1, kLedgerBodyLimit);
        if (!body) return std::unexpected(body.error());
        auto result = s.text_opt(2, kWholeResultLimit);
        if (!result) return std::unexpected(result.error());
        auto result_digest = s.text(3);
        if (!result_digest) return std::unexpected(result_digest.error());
        return StoredWholeRow{std::move(*digest), std::move(*body), std::move(*result), std::move(*result_digest)};
      });
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::nullopt;
  auto receipt = whole_receipt_row_verify(scope, receipt_id, request_digest, **row);
  if (!receipt) return std::unexpected(receipt.error());
  return std::optional<LedgerWholeReceipt>(std::move(*receipt));
}

LedgerResult<LedgerWholeRequest> whole_request_replay_compare(const std::optional<std::string>& stored_body,
                                                              const LedgerWholeRequest& normalized) {
  if (!stored_body) return ledger_fail(kOutboxCorrupt);
  auto stored = ledger_decode<LedgerWholeRequest>(*stored_body);
  if (!stored) return std::unexpected(stored.error());
  LedgerWholeRequest candidate = normalized;
  candidate.expected_overlay_revision = stored->expected_overlay_revision;
  candidate.expected_base_digest = stored->expected_base_digest;
  if (candidate != *stored) return ledger_fail(kCommandConflict);
  return std::move(*stored);
}

}  // namespace nivra::legacy
