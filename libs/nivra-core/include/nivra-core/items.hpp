#pragma once
// Journalled changes of inventory rows. Each runs in one BEGIN IMMEDIATE transaction on
// its own connection: journal look-up first (same request under the same command id
// replays the stored item unchanged; another request is COMMAND_ID_REUSED), then the
// change, the workspace revision +1 and the journal row, committed through the guard.
// Checks: INVALID_WORKSPACE, INVALID_INPUT (command id, id, revision < 1, input),
// NOT_FOUND, REVISION_CONFLICT; SQLite failures STORAGE_ERROR. Nothing stays on failure.
#include "nivra-core/store.hpp"

namespace nivra::core {

Result<InventoryItem> create_item(const CoreStore& store, std::string_view workspace, std::string_view command_id,
                                  const InventoryInput& input);
// Replaces the editable members; status stays. Unlocks the sold-out mark when the
// quantity is unchanged, deletes it otherwise.
Result<InventoryItem> update_item(const CoreStore& store, std::string_view workspace, std::string_view command_id,
                                  std::string_view id, std::int64_t expected_revision, const InventoryInput& input);
// In stock -> archived (INVALID_INPUT when already archived).
Result<InventoryItem> archive_item(const CoreStore& store, std::string_view workspace, std::string_view command_id,
                                   std::string_view id, std::int64_t expected_revision);
// Archived -> in stock, journalled as kind "update"; refused with the sold-out
// messages while the row's sold-out mark is locked.
Result<InventoryItem> restore_item(const CoreStore& store, std::string_view workspace, std::string_view command_id,
                                   std::string_view id, std::int64_t expected_revision);

}  // namespace nivra::core
