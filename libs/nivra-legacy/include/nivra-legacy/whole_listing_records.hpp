#pragma once
// Whole-listing requests and receipts: the records, the normalized form of a request
// (rows merged per trade, pages and unresolved ask ids ordered), the row key, the
// rows digest, the body writers, and the read-back of a stored row of
// `ledger_overlay_whole_receipts` with its checks.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nivra-base/sqlite.hpp"
#include "nivra-legacy/ledger_error.hpp"
#include "nivra-legacy/overlay_records.hpp"

namespace nivra::legacy {

inline constexpr std::size_t kWholeMaxRows = 45'000;
inline constexpr std::size_t kWholeMaxPages = 900;
inline constexpr std::size_t kWholeMaxAskIds = 45'000;
// A stored result is read only up to this many bytes.
inline constexpr std::size_t kWholeResultLimit = 16'384;

// What a collection run hands the ledger once it has read a whole listing. The last
// three members are left out of the written form while empty, absent or false (and
// read as those when missing); `expectedBaseDigest` is written as null when absent.
struct LedgerWholeRequest {
  LegacyScope scope;
  std::string receipt_id;
  std::string run_id;
  LedgerNativeScope native_scope;
  std::string native_binding_digest;
  std::int64_t expected_overlay_revision = 0;
  OptText expected_base_digest;
  std::string rows_digest;
  std::vector<LedgerObservation> rows;
  std::vector<LedgerWholePage> pages;
  std::vector<std::string> unresolved_ask_ids;  // left out when empty
  OptI64 unresolved_observed_at;                // left out when absent
  bool active_only = false;                     // left out when false
  friend bool operator==(const LedgerWholeRequest&, const LedgerWholeRequest&) = default;
};

// The overlay's answer to a whole-listing request (14 members, all required).
struct LedgerWholeReceipt {
  LegacyScope scope;
  std::string receipt_id;
  std::string request_digest;
  std::string run_id;
  std::string native_binding_digest;
  std::string rows_digest;
  std::uint64_t applied_count = 0;
  std::int64_t overlay_revision = 0;
  std::int64_t effective_revision = 0;
  std::string data_digest;
  std::string evidence_digest;
  bool replayed = false;
  bool complete = false;
  bool ready = false;
  friend bool operator==(const LedgerWholeReceipt&, const LedgerWholeReceipt&) = default;
};

// Three members read out of a stored request; every other member is passed over.
struct UnresolvedOnly {
  LegacyScope scope;
  std::vector<std::string> unresolved_ask_ids;
  OptI64 unresolved_observed_at;
  friend bool operator==(const UnresolvedOnly&, const UnresolvedOnly&) = default;
};

NIVRA_LEDGER_RECORD(LedgerWholeRequest);
NIVRA_LEDGER_RECORD(LedgerWholeReceipt);
NIVRA_LEDGER_RECORD(UnresolvedOnly);

// The row key: digest of the row's thirteen trade facts (observedAt not among them),
// its distinct (role, value) reference pairs in order, and the cycle's absolute time
// (detail before list, else null).
LedgerResult<std::string> overlay_row_key(const LedgerObservation& row);
// Same trade facts, business digest and row key (an absent value equals only absent).
LedgerResult<bool> overlay_row_same_trade(const LedgerObservation& a, const LedgerObservation& b);
// One row per (kind, externalId), ordered by kind then externalId: each row passes the
// observation check; of two rows of one trade the later observation is kept (the first
// on a tie); two rows of one trade that are not the same trade give COMMAND_CONFLICT;
// more than 45,000 rows give LIMIT_EXCEEDED.
LedgerResult<std::vector<LedgerObservation>> overlay_whole_rows_merge(std::span<const LedgerObservation> rows);
// The digest of the array of the rows' fourteen-member entries, in the given order,
// written under the body cap (LIMIT_EXCEEDED past it, INVALID_DATA otherwise).
LedgerResult<std::string> overlay_rows_digest(std::span<const LedgerObservation> rows);

// "selling:" or "inventory:" then 1 to 20 digits, the first not "0".
bool unresolved_ask_id_valid(std::string_view id);

// The request check with its normalization: limits (LIMIT_EXCEEDED), scope
// (INVALID_SCOPE), member rules and the native binding digest (INVALID_DATA), the run
// id's text check, the row merge and rows digest (COMMAND_CONFLICT when the digest
// differs), the unresolved ask ids and pages (INVALID_DATA), and the body under the
// cap. Gives the normalized request: merged rows, pages by batch id, ask ids ordered
// without repeats. Normalizing a normalized request gives it back unchanged.
LedgerResult<LedgerWholeRequest> overlay_whole_request_normalize(const LedgerWholeRequest& request);

// The bodies under the 64,000,000-byte cap (LIMIT_EXCEEDED / INVALID_DATA).
LedgerResult<std::string> ledger_whole_request_body(const LedgerWholeRequest& request);
LedgerResult<std::string> ledger_whole_receipt_body(const LedgerWholeReceipt& receipt);
// The request digest of a normalized request (the digest of its body).
LedgerResult<std::string> overlay_whole_request_digest(const LedgerWholeRequest& request);

// One stored row as read: a body over its cap reads as absent.
struct StoredWholeRow {
  std::string request_digest;
  std::optional<std::string> request_body;  // absent past 64,000,000 bytes
  std::optional<std::string> result;        // absent past 16,384 bytes
  std::string result_digest;
};

// The stored-row checks after the row was found: COMMAND_CONFLICT for another request
// digest; OUTBOX_CORRUPT for a body over its cap or not matching its digest;
// INVALID_DATA when a body does not read; the request check's codes; OUTBOX_CORRUPT when
// the stored request is not its own normalized, canonical text or the receipt does not
// answer it. Gives the stored receipt.
LedgerResult<LedgerWholeReceipt> whole_receipt_row_verify(const LegacyScope& scope, std::string_view receipt_id,
                                                          std::string_view request_digest, const StoredWholeRow& row);

// Reads and checks the stored row of (scope, receipt id) on the caller's connection and
// transaction: INVALID_SCOPE for a bad scope, none when there is no row, STORAGE_ERROR
// on a SQLite failure, else whole_receipt_row_verify.
LedgerResult<std::optional<LedgerWholeReceipt>> whole_receipt_stored_read(base::Db& db, const LegacyScope& scope,
                                                                          std::string_view receipt_id,
                                                                          std::string_view request_digest);

// The replay comparison of a request whose receipt id is stored already: the stored
// body (absent when over its cap: OUTBOX_CORRUPT) must read (INVALID_DATA) and, with
// the new request given the stored expected revision and base digest, equal the new
// normalized request member by member (COMMAND_CONFLICT). Gives the stored request.
LedgerResult<LedgerWholeRequest> whole_request_replay_compare(const std::optional<std::string>& stored_body,
                                                              const LedgerWholeRequest& normalized);

}  // namespace nivra::legacy
