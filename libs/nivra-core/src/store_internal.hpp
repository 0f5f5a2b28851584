#pragma once
// Connection, transaction and row helpers shared by the store's modules.
#include <string>

#include "nivra-core/errors.hpp"
#include "nivra-core/store.hpp"
#include "connection.hpp"

namespace nivra::core::detail {

using Db = Connection;

inline std::unexpected<Error> storage_fail();

// Opens a connection with the store's settings (busy timeout 5 s, foreign_keys on).
Result<Db> connect(const CoreStore& store);
// Executes BEGIN IMMEDIATE / BEGIN DEFERRED; STORAGE_ERROR on failure.
Status begin_immediate(Db& db);
Status begin_deferred(Db& db);
// Ends a transaction through the handle's guard, else COMMIT. Whatever happens, a
// transaction still open afterwards is rolled back.
Status commit(const CoreStore& store, Db& db);
// Rolls back when the connection is inside a transaction; failures ignored.
void rollback(Db& db);

// Rolls back on scope exit unless committed.
class TxScope {
 public:
  explicit TxScope(Db& db) : db_(db) {}
  ~TxScope() { rollback(db_); }
  TxScope(const TxScope&) = delete;
  TxScope& operator=(const TxScope&) = delete;

 private:
  Db& db_;
};

inline constexpr const char* kItemColumns =
    "id,workspace,name,sku,size,quantity,buy_price,buy_date,store,memo,status,revision,created_at,updated_at,"
    "product_id";

// Maps the 15 columns starting at `col` onto an item; none when a column has another type.
std::optional<InventoryItem> read_item_row(const Stmt& s, int col = 0);
Status insert_item(Db& db, const InventoryItem& item);
// NOT_FOUND when absent; STORAGE_ERROR on failure.
Result<InventoryItem> load_item(Db& db, std::string_view workspace, std::string_view id);
Result<bool> row_exists(Db& db, std::string_view workspace, std::string_view id);
Status bump_revision(Db& db, std::string_view workspace);
Result<std::int64_t> read_revision(Db& db, std::string_view workspace);
Result<std::int64_t> workspace_count(Db& db, std::string_view workspace);
Result<bool> table_exists(Db& db, std::string_view table);
// Runs a cached statement to completion with no row expected.
bool run(Stmt* s);

// Journal look-up: nullopt (not found), the stored result text (same digest),
// COMMAND_ID_REUSED (other digest) or STORAGE_ERROR.
Result<std::optional<std::string>> journal_lookup(Db& db, std::string_view workspace, std::string_view command_id,
                                                  std::string_view request_text);
Status journal_record(Db& db, std::string_view workspace, std::string_view command_id,
                      std::string_view request_text, std::string_view kind, std::string_view result);

inline std::unexpected<Error> storage_fail() { return std::unexpected(errors::storage()); }

}  // namespace nivra::core::detail
