#include "nivra-legacy/overlay_batch_records.hpp"

#include <set>
#include <utility>

#include "nivra-base/text.hpp"
#include "nivra-legacy/ledger_checks.hpp"
#include "nivra-legacy/observation_check.hpp"

namespace nivra::legacy {

LedgerStatus overlay_batch_validate(const LedgerOverlayBatch& batch) {
  if (auto scope = ledger_scope_validate(batch.scope); !scope) return scope;
  for (const std::string* id : {&batch.batch_id, &batch.page_receipt_id, &batch.page_receipt_digest,
                                &batch.native_binding_digest})
    if (ledger_digest_text_invalid(*id)) return ledger_fail(kInvalidData);
  if (!base::non_blank(batch.run_id) || batch.run_id.size() > kOverlayRunIdMaxBytes) return ledger_fail(kInvalidData);
  if (batch.expected_overlay_revision < 0) return ledger_fail(kInvalidData);
  if (batch.expected_base_digest && ledger_digest_text_invalid(*batch.expected_base_digest))
    return ledger_fail(kInvalidData);
  if (batch.rows.empty() || batch.rows.size() > kOverlayBatchMaxRows) return ledger_fail(kInvalidData);
  if (auto text = ledger_text_check(batch.run_id); !text) return text;
  auto body = ledger_encode_bounded(batch);
  if (!body) return std::unexpected(body.error());
  std::set<std::pair<std::string_view, std::string_view>> trades;
  for (const auto& row : batch.rows) {
    if (auto ok = ledger_reference_check(row); !ok) return ok;
    if (!trades.emplace(row.kind, row.external_id).second) return ledger_fail(kInvalidData);
  }
  return {};
}

LedgerResult<VerifiedBatchRow> overlay_batch_row_verify(const LegacyScope& scope, std::string_view batch_id,
                                                        std::string_view expected_request_digest,
                                                        const StoredBatchRow& row) {
  if (row.request_digest != expected_request_digest) return ledger_fail(kCommandConflict);
  if (row.request_body.size() > kLedgerBodyLimit || ledger_digest_hex(row.request_body) != row.request_digest ||
      ledger_digest_hex(row.result) != row.result_digest)
    return ledger_fail(kOutboxCorrupt);
  auto batch = ledger_decode<LedgerOverlayBatch>(row.request_body);
  if (!batch) return std::unexpected(batch.error());
  if (auto ok = overlay_batch_validate(*batch); !ok) return std::unexpected(ok.error());
  auto receipt = ledger_decode<LedgerOverlayReceipt>(row.result);
  if (!receipt) return std::unexpected(receipt.error());
  const bool belongs = batch->scope == scope && batch->batch_id == batch_id && receipt->scope == scope &&
                       receipt->batch_id == batch_id && receipt->request_digest == row.request_digest &&
                       receipt->rows == batch->rows.size() && receipt->rows == receipt->outcomes.size() &&
                       !receipt->replayed && !receipt->complete && !receipt->ready && receipt->overlay_revision > 0;
  if (!belongs) return ledger_fail(kOutboxCorrupt);
  return VerifiedBatchRow{std::move(*batch), std::move(*receipt)};
}

}  // namespace nivra::legacy
