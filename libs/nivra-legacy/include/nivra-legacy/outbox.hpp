#pragma once
// Command results and the pending outbox of the ledger import. Every import command is
// recorded in legacy_pending with its full request before it touches the ledger, and
// stays there until its outcome is settled; legacy_commands keeps the result of every
// import that committed, under the hash of its request. A stored pending entry is
// checked whenever it is read back (OUTBOX_CORRUPT on any breach).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nivra-legacy/import_records.hpp"
#include "nivra-legacy/repository.hpp"
#include "nivra-legacy/scope.hpp"
#include "nivra-legacy/snapshot_records.hpp"

namespace nivra::legacy {

// Over all workspaces together: at most 32 entries, bodies adding up to 128,000 bytes.
inline constexpr std::int64_t kOutboxMaxEntries = 32;
inline constexpr std::int64_t kOutboxMaxBodyBytes = 128'000;

// The pending request of (scope, revision, fingerprint): a stored one with the same three
// is returned unchanged; otherwise a new one with a fresh command id is recorded.
LedgerResult<ApplyRequest> legacy_pending_prepare(LegacyStore& store, const LegacyScope& scope,
                                                  std::int64_t expected_revision,
                                                  std::string_view expected_fingerprint);
// Records `request`; an identical entry (same hash and body bytes) is accepted without a
// write, another entry under the same command id is COMMAND_CONFLICT.
LedgerStatus legacy_pending_record(LegacyStore& store, const ApplyRequest& request);
// Inserts the request's row under the outbox limits (OUTBOX_LIMIT), inside the caller's
// write transaction; does not commit.
LedgerStatus legacy_pending_add(LegacyStore& store, const ApplyRequest& request);
// The workspace's pending requests, oldest first.
LedgerResult<std::vector<ApplyRequest>> legacy_pending_list(LegacyStore& store, std::string_view workspace);
// The stored result of a command, or none.
LedgerResult<std::optional<ApplyResult>> legacy_command_result_read(LegacyStore& store, const LegacyScope& scope,
                                                                    std::string_view command_id);
// The summary of a snapshot (the ledger summary's counts), as the import computed it.
using SnapshotCounts = std::function<LedgerResult<LegacySummary>(const LegacySnapshot&)>;

// Settles a command whose result is stored: RESULT_UNCONFIRMED without a result (the
// entry stays); the result must be clean and match the scope's snapshot (its digest and
// `counts` of it) and the pending entry, else OUTBOX_CORRUPT; then the entry is removed.
LedgerStatus legacy_pending_resolve(LegacyStore& store, const LegacyScope& scope, std::string_view command_id,
                                    const SnapshotCounts& counts);
// Removes the pending entry of a command that failed without a result; a command with a
// result keeps its entry (resolution settles it).
LedgerStatus legacy_pending_discard(LegacyStore& store, const ApplyRequest& request);
// The imported scopes of a workspace, by owner hash, then account hash.
LedgerResult<std::vector<LegacyScope>> legacy_scope_lookup(LegacyStore& store, std::string_view workspace);

// The stored command row: its request hash and result text.
struct CommandRow {
  std::string request_hash;
  std::string result;
};
LedgerResult<std::optional<CommandRow>> legacy_command_row_read(LegacyStore& store, const std::string& scope_key,
                                                                std::string_view command_id);

}  // namespace nivra::legacy
