#pragma once
// Operations on the sale tables inside a caller's transaction. Each treats a table
// that does not exist yet as empty.
#include "store_internal.hpp"

namespace nivra::core::detail {

enum class SoldoutState { kNone, kLocked, kUnlocked };

Status sale_tables_create(Db& db);
Result<SoldoutState> sale_soldout_state(Db& db, std::string_view workspace, std::string_view id);
Result<bool> sale_soldout_from_old_file(Db& db, std::string_view workspace, std::string_view id);
Status sale_soldout_unlock(Db& db, std::string_view workspace, std::string_view id);
Status sale_soldout_clear(Db& db, std::string_view workspace, std::string_view id);
Status sale_activation_advance(Db& db, std::string_view workspace, const std::string& today);

}  // namespace nivra::core::detail

#include "nivra-core/sale_deduct.hpp"

namespace nivra::core::detail {

// The snapshot of a workspace for an export, inside the caller's read transaction;
// more than 200,000 deals is EXPORT_TOO_LARGE.
Result<SaleSnapshot> sale_snapshot_read(Db& db, std::string_view workspace);
// Writes a file's snapshot back after an import inserted `inserted` (marks of inserted
// rows and all deals; without a snapshot, revision-0 marks for inserted archived rows).
Status sale_snapshot_apply(Db& db, std::string_view workspace, const SaleSnapshot* snapshot,
                           const std::vector<const InventoryItem*>& inserted);

}  // namespace nivra::core::detail
