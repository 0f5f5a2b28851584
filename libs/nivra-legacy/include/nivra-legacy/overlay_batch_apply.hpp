#pragma once
// Page batches into the overlay: the apply that folds a batch in exactly once under
// one write transaction and an optimistic revision check, the replay that tells
// without writing whether a batch was applied and with what result, the read of a
// stored batch row, and the store-wide totals and post-write checks every overlay
// write runs before it commits.
#include <optional>
#include <span>
#include <string_view>

#include "nivra-base/sqlite.hpp"
#include "nivra-legacy/ledger_error.hpp"
#include "nivra-legacy/manual_overlay.hpp"
#include "nivra-legacy/overlay_records.hpp"
#include "nivra-legacy/overlay_scope.hpp"
#include "nivra-legacy/repository.hpp"

namespace nivra::legacy {

inline constexpr std::int64_t kOverlayRecordLimit = 100'000;
inline constexpr std::int64_t kOverlayBatchLimit = 100'000;
inline constexpr std::int64_t kOverlayWholeReceiptLimit = 10'000;
inline constexpr std::int64_t kOverlayStoredByteLimit = 64'000'000;

// The stored row of (scope, batch id), checked: none without a row; OUTBOX_CORRUPT when
// its bodies do not match their digests (whatever was asked), COMMAND_CONFLICT when it
// was stored for another request digest, then the stored-row verification. Runs in
// the caller's transaction.
LedgerResult<std::optional<LedgerOverlayReceipt>> overlay_batch_row_read(base::StmtCache& statements,
                                                                         const LegacyScope& scope,
                                                                         std::string_view batch_id,
                                                                         std::string_view expected_request_digest);

// Store-wide: at most 100,000 overlay records, 100,000 stored batches, 10,000 stored
// whole-listing receipts and 64,000,000 stored overlay bytes; LIMIT_EXCEEDED past any.
LedgerStatus overlay_totals_check(base::StmtCache& statements);
// The post-write checks of a store opened without verification: the totals, the
// manual-schema probe, the fixed-table verification.
LedgerStatus overlay_plain_store_check(base::Db& db, base::StmtCache& statements);

// Applies a batch once: validates it, takes the write lock, answers a stored repeat
// (with `replayed` true), checks `expectedOverlayRevision` and `expectedBaseDigest`
// against the scope (REVISION_CONFLICT), classifies every row, raises the overlay
// revision by one, stores the batch with its receipt, runs the store checks and
// commits through the store's guard. Any failure rolls everything back. A store opened
// for verified writing runs `manual`'s checks around the write.
LedgerResult<LedgerOverlayReceipt> overlay_batch_apply(LegacyStore& store, const LedgerOverlayBatch& batch,
                                                       ManualOverlayLayer& manual = manual_overlay_layer_none());

// The stored receipt of an applied batch (`replayed` true), none when the batch id is
// not stored; COMMAND_CONFLICT when the stored request differs from `batch` in anything
// but `expectedBaseDigest`; OUTBOX_CORRUPT for a stored row that does not verify.
LedgerResult<std::optional<LedgerOverlayReceipt>> overlay_batch_replay(LegacyStore& store,
                                                                       const LedgerOverlayBatch& batch);

// The scope's view with the manual layer's links merged into its external references
// (RECONCILIATION_FAILED when a link names another unit than the view), none when the
// scope has no view. In the caller's transaction.
LedgerResult<std::optional<OverlayScopeView>> overlay_view_with_manual_links(LegacyStore& store,
                                                                            const LegacyScope& scope,
                                                                            std::span<const ExternalRef> links);

}  // namespace nivra::legacy
