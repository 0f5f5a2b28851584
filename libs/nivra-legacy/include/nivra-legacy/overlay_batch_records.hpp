#pragma once
// The checks of a page batch and of its stored row (`ledger_overlay_batches`): the
// request check every batch passes before it is applied, looked up or read back, and
// the verification of a stored (request, result) pair. Pure: the caller reads the row.
#include <string>
#include <string_view>

#include "nivra-legacy/ledger_error.hpp"
#include "nivra-legacy/overlay_records.hpp"

namespace nivra::legacy {

inline constexpr std::size_t kOverlayBatchMaxRows = 50;
inline constexpr std::size_t kOverlayRunIdMaxBytes = 128;

// The batch check, in order: the scope (INVALID_SCOPE); the four ids and digests are 64
// lowercase hex digits; `runId` non-blank and at most 128 bytes; the expected revision
// not negative; the expected base digest absent or 64 hex digits; 1 to 50 rows; `runId`
// passes the ledger text check; the compact text at most 64,000,000 bytes
// (LIMIT_EXCEEDED); each row passes ledger_reference_check and names a trade no earlier
// row named. Every other failure is INVALID_DATA.
LedgerStatus overlay_batch_validate(const LedgerOverlayBatch& batch);

// The columns of one stored batch row as read (the caller caps nothing: the length
// rule is checked here).
struct StoredBatchRow {
  std::string request_digest;
  std::string request_body;
  std::string result;
  std::string result_digest;
};

struct VerifiedBatchRow {
  LedgerOverlayBatch batch;
  LedgerOverlayReceipt receipt;
};

// The stored-row check: COMMAND_CONFLICT when the stored request digest is not the
// expected one; OUTBOX_CORRUPT for an oversized body or a body or result that does not
// match its digest; INVALID_DATA when the body or result does not read; the batch check's
// code; OUTBOX_CORRUPT when the pair does not belong to this scope and batch id, counts
// another number of rows or outcomes, has `replayed`, `complete` or `ready` set, or an
// overlay revision below 1.
LedgerResult<VerifiedBatchRow> overlay_batch_row_verify(const LegacyScope& scope, std::string_view batch_id,
                                                        std::string_view expected_request_digest,
                                                        const StoredBatchRow& row);

}  // namespace nivra::legacy
