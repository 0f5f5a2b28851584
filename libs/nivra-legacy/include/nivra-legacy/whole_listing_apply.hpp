#pragma once
// Whole-listing requests into the overlay: the run reconciliation that proves a request
// is exactly what its run's stored page batches hold (and, after the write, that every
// row's evidence is the request's), and the apply, replay and lookup of a whole-listing
// receipt under one transaction each.
#include <optional>
#include <string_view>

#include "nivra-legacy/ledger_error.hpp"
#include "nivra-legacy/manual_overlay.hpp"
#include "nivra-legacy/repository.hpp"
#include "nivra-legacy/whole_listing_records.hpp"

namespace nivra::legacy {

inline constexpr std::size_t kWholeMaxBatches = 900;

// In the caller's transaction; writes nothing. OUTBOX_CORRUPT for a stored batch of the
// scope that does not check out, COMMAND_CONFLICT when the request does not describe
// its run's batches, LIMIT_EXCEEDED past 900 batches or 45,000 rows,
// RECONCILIATION_FAILED for a row's missing or damaged records, REVISION_CONFLICT for
// stored evidence of another trade, newer than the row or (`after_write`) not the row.
LedgerStatus overlay_whole_run_reconcile(LegacyStore& store, const LedgerWholeRequest& normalized, bool after_write);

// Applies a whole-listing request once; a repeat of a stored request is answered from
// the store (`replayed` true) while the scope is as the receipt left it.
LedgerResult<LedgerWholeReceipt> overlay_whole_receipt_apply(LegacyStore& store, const LedgerWholeRequest& request,
                                                             ManualOverlayLayer& manual = manual_overlay_layer_none());
// The stored receipt (`replayed` true), none when the receipt id is not stored;
// COMMAND_CONFLICT when the stored request differs in more than the expected revision
// and base digest. Writes nothing.
LedgerResult<std::optional<LedgerWholeReceipt>> overlay_whole_receipt_replay(
    LegacyStore& store, const LedgerWholeRequest& request, ManualOverlayLayer& manual = manual_overlay_layer_none());
// The receipt as stored, or none. INVALID_DATA for an id or digest that is not 64 lowercase
// hex digits. Writes nothing.
LedgerResult<std::optional<LedgerWholeReceipt>> overlay_whole_receipt_lookup(
    LegacyStore& store, const LegacyScope& scope, std::string_view receipt_id, std::string_view request_digest,
    ManualOverlayLayer& manual = manual_overlay_layer_none());

}  // namespace nivra::legacy
