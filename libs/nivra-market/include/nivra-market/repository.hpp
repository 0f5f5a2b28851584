#pragma once
// The market store `market.sqlite3`: its fourteen tables, the store handle, the two
// opens (the application's, which creates and upgrades, and the connection layer's
// read-only checked open), the layout checks both run, the statement and transaction
// conventions every operation follows, and the deletion of a run with all its rows.
//
// Every SQLite failure becomes STORAGE_ERROR with SQLite's own text dropped; a file
// that is not a market store, or whose layout differs, is TARGET_NOT_STONELEAF; a
// stored cooldown or rate hold out of range is INVALID_DATA. No failure repairs,
// moves or deletes the file.
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <span>
#include <optional>
#include <string>
#include <string_view>

#include "nivra-base/sqlite.hpp"
#include "nivra-market/market_errors.hpp"

namespace nivra::market {

inline constexpr std::string_view kMarketStoreFileName = "market.sqlite3";
inline constexpr std::int32_t kMarketApplicationId = base::sqlite_app_id("NFMK");  // 1313230155
inline constexpr std::int64_t kMarketUserVersion = 6;
inline constexpr int kMarketBusyTimeoutMs = 500;

inline constexpr std::string_view kTargetNotStoneleaf = "TARGET_NOT_STONELEAF";
inline constexpr std::string_view kStorageError = "STORAGE_ERROR";

// The creation batch: fourteen "CREATE TABLE IF NOT EXISTS" statements in table order.
// It creates only the tables that are missing.
std::string_view market_store_schema_sql();
// The fourteen table names in creation order.
std::span<const std::string_view> market_store_table_names();

struct MarketRunMemo;  // run_pages.hpp

// The store handle. It owns one connection (no SQLite mutex: one thread at a time, may
// move between threads), the scope it is bound to (none until bound), the in-memory
// temporary holds (account hash -> hold time in seconds; absent counts 0) and the
// prepared statements its operations reuse. Dropping it closes the connection.
struct MarketStore {
  explicit MarketStore(base::Db connection) : db(std::move(connection)) {}
  // Moving keeps the connection, the binding and the holds; the statements are
  // finalized and prepared again on the next use (a cache is tied to its Db's place).
  MarketStore(MarketStore&& other) noexcept;
  MarketStore& operator=(MarketStore&& other) noexcept;
  ~MarketStore();

  base::Db db;
  std::optional<MarketScope> bound;
  std::map<std::string, std::int64_t, std::less<>> temporary_holds;
  // The last verified state of one run, kept by the page save and the typed page save
  // and trusted only while the store's mark still equals the one it carries.
  std::shared_ptr<MarketRunMemo> run_memo;

  // The temporary hold time of an account (0 when it has none).
  std::int64_t temporary_hold(std::string_view account_hash) const;
  // The cached statement for `sql` on this store's connection, reset and unbound. The
  // pointer is valid until the same text is fetched again or the store moves or closes.
  base::Result<base::Stmt*> statement(std::string_view sql);

 private:
  std::optional<base::StmtCache> statements_;
};

// What tells whether the file may have changed since a moment on this handle's
// connection: PRAGMA data_version (moves when another connection commits), PRAGMA
// schema_version (moves on any layout change) and the connection's total change count
// (moves on every row this connection inserts, updates or deletes, rolled back or not).
// Two equal marks read on one connection mean no row and no table changed in between.
struct MarketStoreMark {
  std::int64_t data_version = 0;
  std::int64_t schema_version = 0;
  std::int64_t total_changes = 0;
  friend bool operator==(const MarketStoreMark&, const MarketStoreMark&) = default;
};
MarketResult<MarketStoreMark> market_store_mark(MarketStore& store);

// ---- opening ----

// The application's open of `path` (":memory:" opens a new in-memory store). Creates
// missing parent folders and the file; a new or empty file (application_id 0 and no
// schema objects) becomes a version-6 store; an NFMK store of version 1 to 5, or a
// version-6 store that is not current (a table missing, journal not WAL), is checked
// and upgraded in one "BEGIN IMMEDIATE" transaction that re-reads the identity under
// the write lock. Returns an unbound handle.
MarketResult<MarketStore> market_store_open(const std::string& path);

// The connection layer's open: the binding check of `scope` against `binding` first,
// then an existing regular file (links followed) that is NFMK version 6 with its twelve
// checked tables, all read in one deferred transaction. Never creates or changes the
// file. Returns a handle bound to a copy of `scope`.
MarketResult<MarketStore> market_store_open_checked(const std::string& path, const MarketScope& scope,
                                                    const MarketBinding& binding);

// Inside the caller's "BEGIN IMMEDIATE" transaction `tx`: re-reads application_id and
// user_version (a change since the caller read them is TARGET_NOT_STONELEAF), checks an
// existing store, runs the creation batch (and the version-1 upgrade batch), checks the
// result, stamps NFMK version 6 and commits. On failure the transaction stays open for
// the caller to roll back.
MarketStatus market_store_create_or_upgrade(base::Tx& tx, std::int64_t application_id, std::int64_t user_version);

// ---- layout checks (all read only) ----

// Column names and primary keys of the eight base tables and of market_rate_holds
// (required from version 3), then every stored cooldown and rate hold.
MarketStatus market_store_check_base_tables(base::Db& db, std::int64_t version);
// Columns, types, NOT NULL, primary key and foreign keys of the typed page and receipt tables.
MarketStatus market_store_check_typed_tables(base::Db& db);
// The same for market_validation_evidence, plus its two CHECK clauses in the definition text.
MarketStatus market_store_check_evidence_table(base::Db& db);
// The primary-key columns of `table` in key order joined with "," must equal `expected`.
MarketStatus market_store_check_primary_key(base::Db& db, std::string_view table, std::string_view expected);
// All fourteen tables present and the journal in WAL mode.
MarketResult<bool> market_store_is_current(base::Db& db);
// The definition-text form the evidence check compares: ASCII letters lower-cased and
// every Unicode White_Space code point removed; other bytes kept as they are.
std::string market_schema_text_fold(std::string_view text);

// ---- statements and transactions ----

// Runs one statement that must return no row and returns its change count; a row, a
// parameter count that differs from the text's, an unsigned value above 2^63-1 or any
// SQLite failure is STORAGE_ERROR.
MarketResult<std::int64_t> market_store_exec(base::Db& db, std::string_view sql,
                                             std::initializer_list<base::Param> params = {});
// "BEGIN IMMEDIATE" (or DEFERRED) on the store's connection; the guard rolls back when
// dropped while open. STORAGE_ERROR when SQLite refuses (busy past the timeout included).
MarketResult<base::Tx> market_store_begin(base::Db& db, base::TxMode mode = base::TxMode::kImmediate);
// COMMIT; on failure the transaction is rolled back and STORAGE_ERROR returned.
MarketStatus market_store_commit(base::Tx& tx);
// Maps a wrapper failure to STORAGE_ERROR (the underlying text is dropped).
inline std::unexpected<MarketError> market_storage_fail() { return market_fail(kStorageError); }

// Deletes every row of one run, children before parents, inside the caller's
// transaction; returns the number of market_pages rows deleted (0 for a run without
// rows). The first failure ends it with STORAGE_ERROR.
MarketResult<std::int64_t> market_run_delete(MarketStore& store, std::string_view scope_key, std::string_view run_id);

}  // namespace nivra::market
