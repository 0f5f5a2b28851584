#pragma once
// The read side of the initial-inventory store: every stored body is accepted only when
// its digest holds and re-encoding the record it decodes to gives the stored bytes back;
// a session is read with its rows and every cross-check, and whatever contradicts
// itself is OUTBOX_CORRUPT (RECONCILIATION_FAILED for the record list). Nothing here
// begins or ends a transaction or repairs anything.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nivra-base/sqlite.hpp"
#include "nivra-legacy/capped_encoders.hpp"
#include "nivra-legacy/initial_inventory_records.hpp"
#include "nivra-legacy/initial_inventory_rules.hpp"

namespace nivra::legacy {

// A session as the store gives it back, every field checked.
struct LoadedSession {
  LegacyScope scope;
  std::string session_id;
  std::string request_id;
  std::string request_digest;
  IssuePlan plan;
  std::string output_path;
  std::string ledger_digest;
  std::string created_at;
  OptText base_digest;
  OptText issued_file_sha;
  std::int64_t base_revision = 0;
  std::int64_t live_revision = 0;
  bool issued = false;
  friend bool operator==(const LoadedSession&, const LoadedSession&) = default;
};

// A stored body back into its record: over 64,000,000 bytes, not readable or not the
// encoder's exact bytes is OUTBOX_CORRUPT; a failing re-encoding reports its own code.
template <class T>
LedgerResult<T> initial_inventory_body_decode(std::string_view body) {
  if (body.size() > kLedgerBodyLimit) return ledger_fail(kOutboxCorrupt);
  auto decoded = ledger_read_text<T>(body);
  if (!decoded) return ledger_fail(kOutboxCorrupt);
  auto again = ledger_encode_bounded(*decoded);
  if (!again) return std::unexpected(again.error());
  if (*again != body) return ledger_fail(kOutboxCorrupt);
  return std::move(*decoded);
}

// The rows digest: SHA-256 of "[" + each row's compact text joined by "," + "]".
LedgerResult<std::string> initial_inventory_session_digest(std::span<const StoredRow> rows);

// Checks an issue request's values (createdAt, requestId, blankRows, outputPath) in the
// store's order; false at the first that fails.
bool initial_issue_request_values_valid(const IssueRequest& request);

// One session of the scope with its rows, fully checked; none when the scope holds no
// such session (also when the scope row carries other identity texts).
LedgerResult<std::optional<LoadedSession>> initial_inventory_sessions_read(base::Db& db, const LegacyScope& scope,
                                                                          std::string_view session_id);

// The session id stored for `request_id`, after every session row of the scope checks
// out; LIMIT_EXCEEDED past 128 sessions in the scope.
LedgerResult<std::optional<std::string>> initial_inventory_session_by_request(base::Db& db,
                                                                             const std::string& scope_key,
                                                                             std::string_view request_id);

// The body to store for a loaded session, row count and rows digest recomputed.
LedgerResult<StoredSession> stored_session_from_loaded(const LoadedSession& session);

struct InitialRecordRow {
  std::string kind;
  std::string record_key;
  std::string body;
  friend bool operator==(const InitialRecordRow&, const InitialRecordRow&) = default;
};
// The scope's records by kind then record key, bodies not decoded; LIMIT_EXCEEDED past
// 100,000 rows or 64,000,000 body bytes; RECONCILIATION_FAILED for an unknown kind or a
// digest that does not hold.
LedgerResult<std::vector<InitialRecordRow>> initial_inventory_records_read(base::Db& db, const LegacyScope& scope);

}  // namespace nivra::legacy
