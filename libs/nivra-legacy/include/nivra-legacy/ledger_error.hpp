#pragma once
// The ledger's one error value: a code and the Korean message the ledger's own message
// table gives for it. Foreign failures (SQLite, JSON) are turned into ledger errors where
// they happen and their detail is dropped.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "nivra-base/error.hpp"

namespace nivra::legacy {

using LedgerError = base::Error;
template <class T>
using LedgerResult = base::Result<T>;
using LedgerStatus = base::Status;

// The message for `code`: an exact, case-sensitive match in the ledger's table, else the
// generic message. Nothing is trimmed.
std::string_view ledger_message(std::string_view code);

// A ledger error with `code` as given and its table message. Never fails.
LedgerError ledger_error_new(std::string_view code);
inline std::unexpected<LedgerError> ledger_fail(std::string_view code) {
  return std::unexpected(ledger_error_new(code));
}

// The foreign failure is dropped; only the ledger code remains.
LedgerError ledger_error_storage();             // any SQLite failure: STORAGE_ERROR
LedgerError ledger_error_invalid_data();        // any JSON failure: INVALID_DATA
LedgerError ledger_error_outbox_corrupt_json(); // a stored request body the store wrote: OUTBOX_CORRUPT
// Drops `inner` and gives OUTBOX_CORRUPT (stored initial-inventory sessions and registrations).
LedgerError ledger_error_outbox_corrupt(const LedgerError& inner);

// CANCELLED when a flag is given and set; long operations call it at their checkpoints.
LedgerStatus ledger_cancel_check(const std::atomic<bool>* cancel_flag);

// One cell of an archive table row: a text or a signed integer.
using Cell = std::variant<std::string, std::int64_t>;
// The cell's text; an integer cell is BACKUP_INVALID.
LedgerResult<std::string> archive_cell_text(const Cell& cell);

// The source tag of a stored initial-inventory row: reading accepts the nine inventory
// tags and refuses every other text with OUTBOX_CORRUPT; writing may also give the two
// bid tags.
LedgerStatus initial_source_tag_check(std::string_view tag);
bool initial_source_tag_writable(std::string_view tag);

inline constexpr std::string_view kStorageError = "STORAGE_ERROR";
inline constexpr std::string_view kInvalidData = "INVALID_DATA";
inline constexpr std::string_view kInvalidScope = "INVALID_SCOPE";
inline constexpr std::string_view kOutboxCorrupt = "OUTBOX_CORRUPT";
inline constexpr std::string_view kOutboxLimit = "OUTBOX_LIMIT";
inline constexpr std::string_view kCommandConflict = "COMMAND_CONFLICT";
inline constexpr std::string_view kLimitExceeded = "LIMIT_EXCEEDED";
inline constexpr std::string_view kTargetNotStoneleaf = "TARGET_NOT_STONELEAF";
inline constexpr std::string_view kBackupInvalid = "BACKUP_INVALID";
inline constexpr std::string_view kReconciliationFailed = "RECONCILIATION_FAILED";
inline constexpr std::string_view kRevisionConflict = "REVISION_CONFLICT";
inline constexpr std::string_view kResultUnconfirmed = "RESULT_UNCONFIRMED";

}  // namespace nivra::legacy
