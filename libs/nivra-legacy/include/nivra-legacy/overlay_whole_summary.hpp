#pragma once
// Short summaries of a scope's stored whole-listing receipts, newest first, read
// without decoding their requests, and the keep window over them: the leading
// receipts down to the newest pair of consecutive full (not active-only) listings.
// Compaction keeps that window and the receipts that still carry unresolved asks; the
// unresolved asks read only the receipts that still count.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nivra-base/sqlite.hpp"
#include "nivra-legacy/ledger_error.hpp"

namespace nivra::legacy {

struct StoredReceiptSummary {
  std::string receipt_id;
  std::int64_t overlay_revision = 0;  // the stored receipt's overlayRevision
  bool has_unresolved_ask_ids = false;  // the request body mentions "unresolvedAskIds"
  bool active_only = false;             // the request body holds "activeOnly":true
  friend bool operator==(const StoredReceiptSummary&, const StoredReceiptSummary&) = default;
};

// Reads a stored whole-listing result strictly as a receipt and gives its
// overlayRevision; any failure means the text is not a receipt. The whole-listing
// record module supplies it.
using WholeReceiptRevisionReader = std::function<LedgerResult<std::int64_t>(std::string_view result)>;

// A stored result is at most this long; a longer one cannot be a receipt.
inline constexpr std::size_t kWholeResultCap = 16'384;

// The scope's receipts, newest first (descending rowid), inside the caller's
// transaction. The two flags are plain text searches of the request body, so a
// mention inside a text value counts. RECONCILIATION_FAILED when a result's SHA-256
// differs from its stored digest, is longer than kWholeResultCap or does not read as a
// receipt; LIMIT_EXCEEDED past 100,000 receipts; STORAGE_ERROR on SQLite failures.
LedgerResult<std::vector<StoredReceiptSummary>> overlay_whole_receipts_scan(base::Db& db, std::string_view scope_key,
                                                                          const WholeReceiptRevisionReader& read);

// How many leading summaries form the keep window: up to and including the newest pair
// s(k), s(k+1) where neither is active-only and s(k+1)'s revision + 1 is s(k)'s; all of
// them when there is no such pair (or fewer than two).
std::size_t overlay_whole_keep_window(std::span<const StoredReceiptSummary> summaries);

// True when a summary with that receipt id carries unresolved asks.
bool overlay_whole_receipt_unresolved(std::span<const StoredReceiptSummary> summaries, std::string_view receipt_id);

}  // namespace nivra::legacy
