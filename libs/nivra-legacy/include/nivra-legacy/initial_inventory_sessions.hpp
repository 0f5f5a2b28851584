#pragma once
// Initial-inventory template sessions: issuing a session (stored "prepared" with the rows
// of its plan, or the stored one for a repeated request id), marking it issued once its
// workbook is written (the rows enter the ledger as template-row records and the scope's
// live revision rises by exactly one), and the three session reads. Each operation is
// one transaction of the initial-inventory frame; any failure leaves the store as it was.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nivra-legacy/initial_inventory_reads.hpp"
#include "nivra-legacy/initial_inventory_store.hpp"

namespace nivra::legacy {

struct IssueInput {
  LegacyScope scope;
  std::string request_id;
  std::uint64_t blank_rows = 0;
  bool prefill = false;
  std::string output_path;
  std::string created_at;
};

// The session as stored, new or replayed. INVALID_INITIAL_ROWS for bad inputs,
// COMMAND_CONFLICT for a request id stored with another request, LIMIT_EXCEEDED with
// 128 sessions stored (in any scope) or a body over the cap.
LedgerResult<LoadedSession> initial_inventory_store_issue(
    LegacyStore& store, const IssueInput& input,
    const InitialInventoryServices& services = initial_inventory_services_default());

// The session after it was marked issued with `file_sha` (or as stored, for the same
// digest again). INVALID_ISSUE_PLAN for an unknown session, COMMAND_CONFLICT for
// another digest or a row already in the ledger as a template row.
LedgerResult<LoadedSession> initial_inventory_store_mark_issued(
    LegacyStore& store, const LegacyScope& scope, std::string_view session_id, std::string_view file_sha,
    const InitialInventoryServices& services = initial_inventory_services_default());

LedgerResult<std::optional<LoadedSession>> initial_inventory_session_tx(
    LegacyStore& store, const LegacyScope& scope, std::string_view session_id,
    const InitialInventoryServices& services = initial_inventory_services_default());
LedgerResult<std::optional<LoadedSession>> initial_inventory_request_session_tx(
    LegacyStore& store, const LegacyScope& scope, std::string_view request_id,
    const InitialInventoryServices& services = initial_inventory_services_default());
// Every session of the scope, oldest first; LIMIT_EXCEEDED past 128.
LedgerResult<std::vector<LoadedSession>> initial_inventory_sessions_list(
    LegacyStore& store, const LegacyScope& scope,
    const InitialInventoryServices& services = initial_inventory_services_default());

// The ledger's form of an issued template row.
TemplateRow initial_template_row_record(const StoredRow& row);

}  // namespace nivra::legacy
