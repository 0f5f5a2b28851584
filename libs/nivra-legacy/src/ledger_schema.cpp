#include "nivra-legacy/ledger_schema.hpp"

#include <string>

#include "nivra-base/sqlite_check.hpp"
#include "nivra-legacy/ledger_rows.hpp"
#include "nivra-legacy/ledger_value.hpp"

namespace nivra::legacy {

namespace {

constexpr LedgerTable kBase[] = {
    {"legacy_scopes",
     "CREATE TABLE legacy_scopes(scope_key TEXT PRIMARY KEY,workspace TEXT NOT NULL,owner_hash TEXT NOT "
     "NULL,account_hash TEXT NOT NULL,revision INTEGER NOT NULL,fingerprint TEXT NOT NULL,data_digest TEXT NOT "
     "NULL,schema_name TEXT NOT NULL)"},
    {"legacy_records",
     "CREATE TABLE legacy_records(scope_key TEXT NOT NULL,kind TEXT NOT NULL,record_key TEXT NOT NULL,body TEXT "
     "NOT NULL,PRIMARY KEY(scope_key,kind,record_key),FOREIGN KEY(scope_key) REFERENCES legacy_scopes(scope_key))"},
    {"legacy_commands",
     "CREATE TABLE legacy_commands(scope_key TEXT NOT NULL,command_id TEXT NOT NULL,request_hash TEXT NOT "
     "NULL,result TEXT NOT NULL,PRIMARY KEY(scope_key,command_id),FOREIGN KEY(scope_key) REFERENCES "
     "legacy_scopes(scope_key))"},
    {"legacy_pending",
     "CREATE TABLE legacy_pending(scope_key TEXT NOT NULL,workspace TEXT NOT NULL,command_id TEXT NOT "
     "NULL,request_hash TEXT NOT NULL,body TEXT NOT NULL,PRIMARY KEY(scope_key,command_id))"},
};

constexpr LedgerTable kOverlay[] = {
    {"ledger_overlay_protocol", "CREATE TABLE ledger_overlay_protocol(version INTEGER PRIMARY KEY CHECK(version=1))"},
    {"ledger_overlay_scopes",
     "CREATE TABLE ledger_overlay_scopes(scope_key TEXT PRIMARY KEY,workspace TEXT NOT NULL,owner_hash TEXT NOT "
     "NULL,account_hash TEXT NOT NULL,revision INTEGER NOT NULL)"},
    {"ledger_overlay_records",
     "CREATE TABLE ledger_overlay_records(scope_key TEXT NOT NULL,kind TEXT NOT NULL,record_key TEXT NOT NULL,body "
     "TEXT NOT NULL,body_digest TEXT NOT NULL,PRIMARY KEY(scope_key,kind,record_key),FOREIGN KEY(scope_key) "
     "REFERENCES ledger_overlay_scopes(scope_key))"},
    {"ledger_overlay_batches",
     "CREATE TABLE ledger_overlay_batches(scope_key TEXT NOT NULL,batch_id TEXT NOT NULL,request_digest TEXT NOT "
     "NULL,request_body TEXT NOT NULL,result TEXT NOT NULL,result_digest TEXT NOT NULL,PRIMARY "
     "KEY(scope_key,batch_id),FOREIGN KEY(scope_key) REFERENCES ledger_overlay_scopes(scope_key))"},
    {"ledger_overlay_whole_protocol",
     "CREATE TABLE ledger_overlay_whole_protocol(version INTEGER PRIMARY KEY CHECK(version=2))"},
    {"ledger_overlay_whole_receipts",
     "CREATE TABLE ledger_overlay_whole_receipts(scope_key TEXT NOT NULL,receipt_id TEXT NOT NULL,request_digest "
     "TEXT NOT NULL,request_body TEXT NOT NULL,result TEXT NOT NULL,result_digest TEXT NOT NULL,PRIMARY "
     "KEY(scope_key,receipt_id),FOREIGN KEY(scope_key) REFERENCES ledger_overlay_scopes(scope_key))"},
};

constexpr LedgerTable kInitial[] = {
    {"initial_inventory_protocol",
     "CREATE TABLE initial_inventory_protocol(version INTEGER PRIMARY KEY CHECK(version=1))"},
    {"initial_inventory_scopes",
     "CREATE TABLE initial_inventory_scopes(scope_key TEXT PRIMARY KEY,workspace TEXT NOT NULL,owner_hash TEXT NOT "
     "NULL,account_hash TEXT NOT NULL)"},
    {"initial_inventory_sessions",
     "CREATE TABLE initial_inventory_sessions(scope_key TEXT NOT NULL,session_id TEXT NOT NULL,request_id TEXT NOT "
     "NULL,request_digest TEXT NOT NULL,request_body TEXT NOT NULL,body TEXT NOT NULL,body_digest TEXT NOT "
     "NULL,PRIMARY KEY(scope_key,session_id),UNIQUE(scope_key,request_id),FOREIGN KEY(scope_key) REFERENCES "
     "initial_inventory_scopes(scope_key))"},
    {"initial_inventory_rows",
     "CREATE TABLE initial_inventory_rows(scope_key TEXT NOT NULL,session_id TEXT NOT NULL,row_id TEXT NOT "
     "NULL,position INTEGER NOT NULL,body TEXT NOT NULL,body_digest TEXT NOT NULL,PRIMARY "
     "KEY(scope_key,session_id,row_id),FOREIGN KEY(scope_key,session_id) REFERENCES "
     "initial_inventory_sessions(scope_key,session_id))"},
    {"initial_inventory_records",
     "CREATE TABLE initial_inventory_records(scope_key TEXT NOT NULL,kind TEXT NOT NULL,record_key TEXT NOT "
     "NULL,body TEXT NOT NULL,body_digest TEXT NOT NULL,PRIMARY KEY(scope_key,kind,record_key),FOREIGN "
     "KEY(scope_key) REFERENCES initial_inventory_scopes(scope_key))"},
    {"initial_inventory_registrations",
     "CREATE TABLE initial_inventory_registrations(scope_key TEXT NOT NULL,command_id TEXT NOT NULL,session_id "
     "TEXT NOT NULL,request_digest TEXT NOT NULL,request_body TEXT NOT NULL,creation_body TEXT NOT "
     "NULL,creation_digest TEXT NOT NULL,result TEXT NOT NULL,result_digest TEXT NOT NULL,PRIMARY "
     "KEY(scope_key,command_id),FOREIGN KEY(scope_key,session_id) REFERENCES "
     "initial_inventory_sessions(scope_key,session_id))"},
};

constexpr LedgerTable kStoredHistory[] = {
    {"legacy_stored_history",
     "CREATE TABLE legacy_stored_history(scope_key TEXT PRIMARY KEY,body TEXT NOT NULL,body_digest TEXT NOT "
     "NULL,FOREIGN KEY(scope_key) REFERENCES legacy_scopes(scope_key))"},
};

constexpr LedgerTable kRestore[] = {
    {"ledger_restore_intents",
     "CREATE TABLE ledger_restore_intents(scope_key TEXT NOT NULL,command_id TEXT NOT NULL,request_body TEXT NOT "
     "NULL,request_digest TEXT NOT NULL,state TEXT NOT NULL,created_at_ms INTEGER NOT NULL,PRIMARY "
     "KEY(scope_key,command_id))"},
    {"ledger_restore_receipts",
     "CREATE TABLE ledger_restore_receipts(scope_key TEXT NOT NULL,command_id TEXT NOT NULL,request_digest TEXT "
     "NOT NULL,result_body TEXT NOT NULL,result_digest TEXT NOT NULL,committed_at_ms INTEGER NOT NULL,PRIMARY "
     "KEY(scope_key,command_id),FOREIGN KEY(scope_key,command_id) REFERENCES "
     "ledger_restore_intents(scope_key,command_id))"},
};

constexpr LedgerTable kManual[] = {
    {"ledger_manual_intents",
     "CREATE TABLE ledger_manual_intents(scope_key TEXT NOT NULL,command_id TEXT NOT NULL,request_body TEXT NOT "
     "NULL,request_digest TEXT NOT NULL,state TEXT NOT NULL,created_at_ms INTEGER NOT NULL,PRIMARY "
     "KEY(scope_key,command_id))"},
    {"ledger_manual_receipts",
     "CREATE TABLE ledger_manual_receipts(scope_key TEXT NOT NULL,command_id TEXT NOT NULL,request_digest TEXT NOT "
     "NULL,result_body TEXT NOT NULL,result_digest TEXT NOT NULL,committed_at_ms INTEGER NOT NULL,PRIMARY "
     "KEY(scope_key,command_id),FOREIGN KEY(scope_key,command_id) REFERENCES "
     "ledger_manual_intents(scope_key,command_id))"},
    {"ledger_manual_heads",
     "CREATE TABLE ledger_manual_heads(scope_key TEXT PRIMARY KEY,workspace TEXT NOT NULL,owner_hash TEXT NOT "
     "NULL,account_hash TEXT NOT NULL,command_id TEXT NOT NULL,result_digest TEXT NOT NULL,revision INTEGER NOT "
     "NULL,FOREIGN KEY(scope_key,command_id) REFERENCES ledger_manual_receipts(scope_key,command_id))"},
};

constexpr std::string_view kFixedNames[] = {
    "legacy_scopes",          "legacy_records",           "legacy_commands",
    "legacy_pending",         "ledger_overlay_protocol",  "ledger_overlay_scopes",
    "ledger_overlay_records", "ledger_overlay_batches",   "ledger_overlay_whole_protocol",
    "ledger_overlay_whole_receipts", "initial_inventory_protocol", "initial_inventory_scopes",
    "initial_inventory_sessions", "initial_inventory_rows", "initial_inventory_records",
    "initial_inventory_registrations", "legacy_stored_history",
};

// How many of `tables` are present: 0 or all, each with its own definition; anything
// else is TARGET_NOT_STONELEAF.
LedgerResult<int> group_count(base::Db& db, std::span<const LedgerTable> tables) {
  int present = 0;
  for (const auto& table : tables) {
    auto sql = base::table_sql(db, table.name);
    if (!sql) return std::unexpected(ledger_error_storage());
    if (!*sql) continue;
    if (!ledger_schema_text_equal(**sql, table.sql)) return ledger_fail(kTargetNotStoneleaf);
    ++present;
  }
  if (present != 0 && present != static_cast<int>(tables.size())) return ledger_fail(kTargetNotStoneleaf);
  return present;
}

// A protocol table must hold exactly one row, of version `version`.
LedgerStatus protocol_row_check(base::Db& db, std::string_view table, std::int64_t version) {
  auto versions = ledger_query_rows(db, "SELECT version FROM " + std::string(table) + " LIMIT 2", {},
                                    [](const base::Stmt& s) { return s.i64(0); });
  if (!versions) return std::unexpected(versions.error());
  if (versions->size() != 1 || versions->front() != version) return ledger_fail(kTargetNotStoneleaf);
  return {};
}

LedgerStatus create_tables(base::Db& db, std::span<const LedgerTable> tables) {
  for (const auto& table : tables)
    if (auto ok = ledger_exec(db, table.sql); !ok) return std::unexpected(ok.error());
  return {};
}

// Rows and bytes of all column values of one table, added into `totals`.
LedgerStatus add_table_content(base::Db& db, std::string_view table, LedgerContentTotals& totals) {
  auto columns = base::table_columns(db, table);
  if (!columns) return std::unexpected(ledger_error_storage());
  if (columns->empty()) return ledger_fail(kTargetNotStoneleaf);
  std::string sql = "SELECT count(*),coalesce(sum(";
  for (std::size_t i = 0; i < columns->size(); ++i) {
    if (i) sql += "+";
    sql += "coalesce(length(CAST(" + (*columns)[i].name + " AS BLOB)),0)";
  }
  sql += "),0) FROM " + std::string(table);
  auto row = ledger_query_one(db, sql, {}, [](const base::Stmt& s) -> base::Result<LedgerContentTotals> {
    auto rows = s.i64(0);
    if (!rows) return std::unexpected(rows.error());
    auto bytes = s.i64(1);
    if (!bytes) return std::unexpected(bytes.error());
    return LedgerContentTotals{*rows, *bytes};
  });
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(ledger_error_storage());
  totals.rows += (*row)->rows;
  totals.bytes += (*row)->bytes;
  if (totals.rows > kLedgerRowLimit || totals.bytes > kLedgerByteLimit) return ledger_fail(kLimitExceeded);
  return {};
}

// Whether any of the (present) manual tables holds a row.
LedgerResult<bool> manual_tables_hold_rows(base::Db& db) {
  for (const auto& table : kManual) {
    auto row = ledger_query_i64(db, "SELECT 1 FROM " + std::string(table.name) + " LIMIT 1");
    if (!row) return std::unexpected(row.error());
    if (*row) return true;
  }
  return false;
}

}  // namespace

std::span<const LedgerTable> ledger_base_tables() { return kBase; }
std::span<const LedgerTable> ledger_overlay_tables() { return kOverlay; }
std::span<const LedgerTable> ledger_initial_inventory_tables() { return kInitial; }
const LedgerTable& ledger_stored_history_table() { return kStoredHistory[0]; }
std::span<const LedgerTable> ledger_restore_tables() { return kRestore; }
std::span<const LedgerTable> ledger_manual_tables() { return kManual; }
std::span<const std::string_view> ledger_fixed_table_names() { return kFixedNames; }

LedgerResult<int> initial_inventory_schema_check(base::Db& db) {
  auto present = group_count(db, kInitial);
  if (!present || *present == 0) return present;
  if (auto ok = protocol_row_check(db, "initial_inventory_protocol", 1); !ok) return std::unexpected(ok.error());
  return present;
}

LedgerStatus initial_inventory_tables_create(base::Db& db) {
  auto present = initial_inventory_schema_check(db);
  if (!present) return std::unexpected(present.error());
  if (*present != 0) return {};
  if (auto ok = create_tables(db, kInitial); !ok) return ok;
  if (auto ok = ledger_exec(db, "INSERT INTO initial_inventory_protocol VALUES(1)"); !ok)
    return std::unexpected(ok.error());
  return {};
}

LedgerResult<bool> legacy_stored_history_table_ensure(base::Db& db) {
  auto sql = ledger_query_one(db, "SELECT sql FROM sqlite_master WHERE name=?1 AND type='table'",
                              {kStoredHistory[0].name}, [](const base::Stmt& s) { return s.text_opt(0); });
  if (!sql) return std::unexpected(sql.error());
  if (!*sql) return false;
  if (!**sql || !ledger_schema_text_equal(***sql, kStoredHistory[0].sql)) return ledger_fail(kTargetNotStoneleaf);
  return true;
}

LedgerStatus legacy_stored_history_table_create(base::Db& db) {
  auto present = legacy_stored_history_table_ensure(db);
  if (!present) return std::unexpected(present.error());
  if (*present) return {};
  return create_tables(db, kStoredHistory);
}

LedgerResult<int> ledger_restore_tables_check(base::Db& db) { return group_count(db, kRestore); }

LedgerStatus ledger_restore_tables_create(base::Db& db) {
  auto present = ledger_restore_tables_check(db);
  if (!present) return std::unexpected(present.error());
  if (*present != 0) return {};
  return create_tables(db, kRestore);
}

LedgerResult<int> ledger_table_sql_check(base::Db& db) { return group_count(db, kManual); }

LedgerStatus ledger_manual_tables_create(base::Db& db) {
  auto present = ledger_table_sql_check(db);
  if (!present) return std::unexpected(present.error());
  if (*present != 0) return {};
  return create_tables(db, kManual);
}

LedgerStatus ledger_store_manual_schema_probe(base::Db& db) {
  auto present = ledger_table_sql_check(db);
  if (!present) return std::unexpected(present.error());
  if (*present == 3) {
    auto rows = manual_tables_hold_rows(db);
    if (!rows) return std::unexpected(rows.error());
    if (*rows) return ledger_fail(kBackupInvalid);
    return {};
  }
  auto version = ledger_storage(db.user_version());
  if (!version) return std::unexpected(version.error());
  if (*version == kLedgerSchemaVersion) return ledger_fail(kTargetNotStoneleaf);
  return {};
}

LedgerResult<std::uint8_t> ledger_manual_state_code(base::Db& db) {
  // No manual entries are written yet, so the only sound state is three empty tables;
  // any stored entry is a state this build cannot vouch for.
  auto present = ledger_table_sql_check(db);
  if (!present) return std::unexpected(present.error());
  if (*present != 3) return std::uint8_t{1};
  auto rows = manual_tables_hold_rows(db);
  if (!rows) return std::unexpected(rows.error());
  return *rows ? std::uint8_t{2} : kManualStateSound;
}

LedgerResult<bool> ledger_store_restore_tables_probe(base::Db& db, std::int64_t version) {
  auto manual = ledger_table_sql_check(db);
  if (!manual) return std::unexpected(manual.error());
  auto restore = ledger_restore_tables_check(db);
  if (!restore) return std::unexpected(restore.error());
  switch (version) {
    case 4: return *manual == 0 && *restore == 0;
    case 5: return *manual == 0 && *restore == 2;
    case 6: return *manual == 3 && *restore == 2;
    default: return false;
  }
}

LedgerResult<LedgerContentTotals> ledger_restore_tables_read(base::Db& db) {
  LedgerContentTotals totals;
  auto present = ledger_restore_tables_check(db);
  if (!present) return std::unexpected(present.error());
  if (*present == 0) return totals;
  for (const auto& table : kRestore)
    if (auto ok = add_table_content(db, table.name, totals); !ok && ok.error().code != kLimitExceeded)
      return std::unexpected(ok.error());
  return totals;
}

LedgerResult<LedgerContentTotals> ledger_fixed_tables_verify(base::Db& db) {
  LedgerContentTotals totals;
  for (auto name : kFixedNames)
    if (auto ok = add_table_content(db, name, totals); !ok) return std::unexpected(ok.error());
  auto restore = ledger_restore_tables_read(db);
  if (!restore) return std::unexpected(restore.error());
  totals.rows += restore->rows;
  totals.bytes += restore->bytes;
  if (totals.rows > kLedgerRowLimit || totals.bytes > kLedgerByteLimit) return ledger_fail(kLimitExceeded);
  auto sessions = ledger_query_i64(db, "SELECT count(*) FROM initial_inventory_sessions");
  if (!sessions) return std::unexpected(sessions.error());
  auto registrations = ledger_query_i64(db, "SELECT count(*) FROM initial_inventory_registrations");
  if (!registrations) return std::unexpected(registrations.error());
  if (sessions->value_or(0) > kLedgerSessionLimit || registrations->value_or(0) > kLedgerRegistrationLimit)
    return ledger_fail(kLimitExceeded);
  return totals;
}

LedgerStatus legacy_store_schema_verify(base::Db& db) {
  if (auto ok = ledger_store_manual_schema_probe(db); !ok) return ok;
  auto totals = ledger_fixed_tables_verify(db);
  if (!totals) return std::unexpected(totals.error());
  return {};
}

}  // namespace nivra::legacy
