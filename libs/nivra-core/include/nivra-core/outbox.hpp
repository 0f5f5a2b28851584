#pragma once
// The native outbox: every front-end write is recorded (prepare) before it is sent,
// run under its own command id (execute) and removed once the command journal shows
// it ran (acknowledge). Entries live in the store file, at most 32 and 128,000 bytes
// of entry JSON in the whole store.
#include <vector>

#include "nivra-core/store.hpp"

namespace nivra::core {

struct OutboxEntry {
  std::string id, kind, workspace;
  std::string payload;  // compact JSON, object members in byte order at every depth
  std::string created_at, request_hash;
  friend bool operator==(const OutboxEntry&, const OutboxEntry&) = default;
};

// {"id","kind","workspace","payload","createdAt","requestHash"} compact, in that order.
bool write_outbox_entry(base::ByteSink& sink, const OutboxEntry& entry);
std::string outbox_entries_json(const std::vector<OutboxEntry>& entries);

// Reads `payload_json` as the body of `kind` (object without extra or repeated members,
// or positional array: create [input]; update [id, expectedRevision, input, restore?];
// archive [id, expectedRevision]; import [expectedFingerprint]), checks id, revision
// and fingerprint, and gives the SHA-256 hex of the canonical request text.
// INVALID_INPUT on any failure.
Result<std::string> outbox_request_hash(std::string_view kind, std::string_view payload_json);
// The expectedFingerprint of an import body read as outbox_request_hash reads it (the
// object or the array form); none when the text is not such a body.
std::optional<std::string> outbox_import_fingerprint(std::string_view payload_json);
// Workspace (INVALID_WORKSPACE), id (INVALID_INPUT), body (its error), stored hash and
// createdAt (STORAGE_ERROR).
Status outbox_entry_check(const OutboxEntry& entry);

// Records an entry, or returns the one already recorded for the same request; errors
// INVALID_WORKSPACE, INVALID_INPUT, COMMAND_ID_REUSED, OUTBOX_FULL, STORAGE_ERROR.
Result<OutboxEntry> outbox_prepare(const CoreStore& store, std::string_view workspace, std::string_view kind,
                                   std::string_view payload_json, const std::optional<std::string>& command_id);
// The workspace's entries by createdAt then id; every entry checked.
Result<std::vector<OutboxEntry>> outbox_list(const CoreStore& store, std::string_view workspace);
// Runs the entry's operation under its id; a definite failure discards the entry.
// Import entries answer IMPORT_FILE_REQUIRED and stay.
Result<InventoryItem> outbox_execute(const CoreStore& store, std::string_view workspace,
                                     std::string_view command_id);
// Removes the entry once the journal holds its command with the same digest and kind;
// OUTBOX_UNCONFIRMED while it does not, COMMAND_ID_REUSED on a mismatch.
Status outbox_ack(const CoreStore& store, std::string_view workspace, std::string_view command_id,
                  std::string_view request_hash);
// After a failed command: for a definite error code and no journal row, deletes the
// entry of that id and request hash. Other codes leave it for a retry.
Status outbox_discard(const CoreStore& store, std::string_view workspace, std::string_view command_id,
                      std::string_view request_hash, std::string_view error_code);

}  // namespace nivra::core
