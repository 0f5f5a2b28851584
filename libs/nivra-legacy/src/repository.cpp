#include "nivra-legacy/repository.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string_view>

#include "nivra-base/json_escape.hpp"
#include "nivra-base/sqlite_check.hpp"
#include "nivra-legacy/ledger_rows.hpp"
#include "nivra-legacy/ledger_schema.hpp"
#include "nivra-legacy/ledger_value.hpp"
#include "nivra-legacy/overlay_tables.hpp"

namespace nivra::legacy {

namespace {

// The column names of each base table, as the opener's column check lists them.
constexpr std::string_view kBaseColumns[] = {
    "scope_key workspace owner_hash account_hash revision fingerprint data_digest schema_name",
    "scope_key kind record_key body",
    "scope_key command_id request_hash result",
    "scope_key workspace command_id request_hash body",
};

std::set<std::string> split_names(std::string_view list) {
  std::set<std::string> names;
  while (!list.empty()) {
    const auto space = list.find(' ');
    names.emplace(list.substr(0, space));
    if (space == std::string_view::npos) break;
    list.remove_prefix(space + 1);
  }
  return names;
}

std::unexpected<LedgerError> storage() { return std::unexpected(ledger_error_storage()); }

LedgerResult<std::unique_ptr<base::Db>> connect(const std::string& path, base::SqliteOpenMode mode) {
  if (!base::utf8_valid(path)) return storage();
  base::SqliteOpenOptions options;
  options.mode = mode;
  options.no_mutex = true;
  auto db = base::Db::open(path, options);
  if (!db) return storage();
  auto owned = std::make_unique<base::Db>(std::move(*db));
  if (!owned->set_busy_timeout(kLedgerBusyTimeoutMs)) return storage();
  return owned;
}

struct ModuleCounts {
  int overlay = 0;
  int initial = 0;
  int history = 0;
  int restore = 0;
  int manual = 0;
};

// Each module's count of its tables present, in the fixed order.
LedgerResult<ModuleCounts> module_counts(base::Db& db) {
  ModuleCounts counts;
  auto overlay = overlay_schema_check(db);
  if (!overlay) return std::unexpected(overlay.error());
  auto initial = initial_inventory_schema_check(db);
  if (!initial) return std::unexpected(initial.error());
  auto history = legacy_stored_history_table_ensure(db);
  if (!history) return std::unexpected(history.error());
  auto restore = ledger_restore_tables_check(db);
  if (!restore) return std::unexpected(restore.error());
  auto manual = ledger_table_sql_check(db);
  if (!manual) return std::unexpected(manual.error());
  return ModuleCounts{*overlay, *initial, *history ? 1 : 0, *restore, *manual};
}

// Whether the groups present fit version `d` (the opener's version table).
bool counts_fit(const ModuleCounts& c, std::int64_t d) {
  if (c.restore != ((d >= 5) ? 2 : 0)) return false;
  if (c.manual != ((d == 6) ? 3 : 0)) return false;
  if (d >= 3 && (c.overlay != 6 || c.initial != 6)) return false;
  if (c.history != ((d >= 4) ? 1 : 0)) return false;
  if (d <= 2 && c.initial != 0) return false;
  return true;
}

// The table and object counts, the module groups, then the base tables' column sets and
// definitions (steps shared by the read-write opens and the reader below version 6).
LedgerStatus check_layout(base::Db& db, std::int64_t d) {
  auto tables = ledger_query_i64(
      db, "SELECT count(*) FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%'");
  if (!tables) return std::unexpected(tables.error());
  auto others = ledger_query_i64(
      db, "SELECT count(*) FROM sqlite_master WHERE type!='table' AND name NOT LIKE 'sqlite_%'");
  if (!others) return std::unexpected(others.error());
  auto counts = module_counts(db);
  if (!counts) return std::unexpected(counts.error());
  const auto& c = *counts;
  const std::int64_t expected_tables = 4 + c.overlay + c.initial + c.history + c.restore + c.manual;
  if (others->value_or(0) != 0 || tables->value_or(0) != expected_tables || !counts_fit(c, d))
    return ledger_fail(kTargetNotStoneleaf);
  const auto base_tables = ledger_base_tables();
  for (std::size_t i = 0; i < base_tables.size(); ++i) {
    auto names = ledger_query_names(db, base_tables[i].name);
    if (!names) return std::unexpected(names.error());
    if (*names != split_names(kBaseColumns[i])) return ledger_fail(kTargetNotStoneleaf);
  }
  for (const auto& table : base_tables) {
    auto sql = ledger_query_text(db, "SELECT sql FROM sqlite_master WHERE type='table' AND name=?", {table.name});
    if (!sql) return std::unexpected(sql.error());
    if (!*sql) return storage();
    if (!ledger_schema_text_equal(**sql, table.sql)) return ledger_fail(kTargetNotStoneleaf);
  }
  return {};
}

// The five module create steps in their fixed order, then the store-wide check.
LedgerStatus ensure_modules(base::Db& db) {
  if (auto ok = overlay_tables_create(db); !ok) return ok;
  if (auto ok = initial_inventory_tables_create(db); !ok) return ok;
  if (auto ok = legacy_stored_history_table_create(db); !ok) return ok;
  if (auto ok = ledger_restore_tables_create(db); !ok) return ok;
  if (auto ok = ledger_manual_tables_create(db); !ok) return ok;
  return legacy_store_schema_verify(db);
}

// At version 6 with verification: the manual layer must be sound, then the content limits.
LedgerStatus verify_current(base::Db& db) {
  auto state = ledger_manual_state_code(db);
  if (!state) return std::unexpected(state.error());
  if (*state != kManualStateSound) return ledger_fail(kBackupInvalid);
  auto totals = ledger_fixed_tables_verify(db);
  if (!totals) return std::unexpected(totals.error());
  return {};
}

LedgerStatus create_store(base::Db& db, const LedgerCommitGuard& guard) {
  if (!db.exec_batch("PRAGMA foreign_keys=ON; PRAGMA trusted_schema=OFF; PRAGMA journal_mode=WAL;")) return storage();
  auto tx = base::Tx::begin(db, base::TxMode::kImmediate);
  if (!tx) return storage();
  std::string batch;
  for (const auto& table : ledger_base_tables()) {
    std::string_view sql = table.sql;
    sql.remove_prefix(std::string_view("CREATE TABLE ").size());
    batch += "CREATE TABLE IF NOT EXISTS ";
    batch += sql;
    batch += ";";
  }
  batch += "PRAGMA application_id=1313229895;";
  if (!db.exec_batch(batch)) return storage();
  if (auto ok = ensure_modules(db); !ok) return ok;
  if (!db.exec_batch("PRAGMA user_version=6;")) return storage();
  return ledger_tx_commit(guard, *tx);
}

LedgerStatus open_existing(base::Db& db, const LedgerCommitGuard& guard, bool verify) {
  auto version = ledger_storage(db.user_version());
  if (!version) return std::unexpected(version.error());
  const std::int64_t d = *version;
  if (d < 1 || d > kLedgerSchemaVersion) return ledger_fail(kTargetNotStoneleaf);
  auto tx = base::Tx::begin(db, base::TxMode::kImmediate);
  if (!tx) return storage();
  if (verify) {
    auto id = ledger_storage(db.application_id());
    if (!id) return std::unexpected(id.error());
    if (*id != kLedgerApplicationId) return ledger_fail(kTargetNotStoneleaf);
  }
  if (auto ok = check_layout(db, d); !ok) return ok;
  auto again = ledger_storage(db.user_version());
  if (!again) return std::unexpected(again.error());
  if (*again != d) return ledger_fail(kTargetNotStoneleaf);
  if (verify && d == kLedgerSchemaVersion) {
    if (auto ok = verify_current(db); !ok) return ok;
  } else {
    if (auto ok = ensure_modules(db); !ok) return ok;
    if (d < kLedgerSchemaVersion && !db.exec_batch("PRAGMA user_version=6;")) return storage();
  }
  if (auto ok = ledger_tx_commit(guard, *tx); !ok) return ok;
  if (!db.exec_batch("PRAGMA foreign_keys=ON; PRAGMA trusted_schema=OFF;")) return storage();
  return {};
}

}  // namespace

LedgerResult<LegacyStore> legacy_store_open_inner(const std::string& path, LedgerCommitGuard guard, bool verify) {
  struct stat st {};
  const bool existed = ::stat(path.c_str(), &st) == 0;
  if (!existed) {
    std::error_code ec;
    const auto parent = std::filesystem::path(path).parent_path();
    if (!parent.empty()) std::filesystem::create_directories(parent, ec);
    if (ec) return storage();
  }
  auto db = connect(path, base::SqliteOpenMode::kReadWriteCreate);
  if (!db) return std::unexpected(db.error());
  auto id = ledger_storage((*db)->application_id());
  if (!id) return std::unexpected(id.error());
  auto objects = ledger_query_i64(**db, "SELECT count(*) FROM sqlite_master WHERE name NOT LIKE 'sqlite_%'");
  if (!objects) return std::unexpected(objects.error());
  if (*id != kLedgerApplicationId) {
    // Only a file this open brought into being becomes a store; anything else that is
    // not already one is left untouched.
    if (*id != 0 || objects->value_or(0) != 0 || existed) return ledger_fail(kTargetNotStoneleaf);
    if (auto ok = create_store(**db, guard); !ok) return std::unexpected(ok.error());
  } else {
    if (auto ok = open_existing(**db, guard, verify); !ok) return std::unexpected(ok.error());
  }
  return LegacyStore(std::move(*db), std::move(guard), verify);
}

LedgerResult<LegacyStore> legacy_store_open(const std::string& path, LedgerCommitGuard guard) {
  return legacy_store_open_inner(path, std::move(guard), true);
}

LedgerResult<LegacyStore> legacy_store_open_create(const std::string& path) {
  return legacy_store_open_inner(path, nullptr, false);
}

LedgerResult<LegacyStore> legacy_store_open_reader(const std::string& path, LedgerCommitGuard guard) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return ledger_fail(kTargetNotStoneleaf);
  auto db = connect(path, base::SqliteOpenMode::kReadOnly);
  if (!db) return std::unexpected(db.error());
  base::Db& conn = **db;
  if (!conn.exec_batch("PRAGMA foreign_keys=ON; PRAGMA trusted_schema=OFF;")) return storage();
  auto tx = base::Tx::begin(conn, base::TxMode::kDeferred);
  if (!tx) return storage();
  auto id = ledger_storage(conn.application_id());
  if (!id) return std::unexpected(id.error());
  auto version = ledger_storage(conn.user_version());
  if (!version) return std::unexpected(version.error());
  if (*id != kLedgerApplicationId || *version < 4 || *version > kLedgerSchemaVersion)
    return ledger_fail(kTargetNotStoneleaf);
  if (*version == kLedgerSchemaVersion) {
    if (auto ok = verify_current(conn); !ok) return std::unexpected(ok.error());
  } else {
    if (auto ok = check_layout(conn, *version); !ok) return std::unexpected(ok.error());
    if (auto ok = ledger_store_manual_schema_probe(conn); !ok) return std::unexpected(ok.error());
  }
  if (auto ok = ledger_tx_commit(guard, *tx); !ok) return std::unexpected(ok.error());
  const bool manual = *version == kLedgerSchemaVersion;
  return LegacyStore(std::move(*db), std::move(guard), manual);
}

LegacyStore legacy_store_with_guard(LegacyStore store, LedgerCommitGuard guard) {
  store.set_guard(std::move(guard));
  return store;
}

LedgerStatus ledger_store_identity_check(LegacyStore& store) {
  base::Db& db = store.db();
  auto id = ledger_storage(db.application_id());
  if (!id) return std::unexpected(id.error());
  auto version = ledger_storage(db.user_version());
  if (!version) return std::unexpected(version.error());
  if (*id != kLedgerApplicationId || *version < 4 || *version > kLedgerSchemaVersion)
    return ledger_fail(kTargetNotStoneleaf);
  auto fits = ledger_store_restore_tables_probe(db, *version);
  if (!fits) return std::unexpected(fits.error());
  if (!*fits) return ledger_fail(kTargetNotStoneleaf);
  auto history = legacy_stored_history_table_ensure(db);
  if (!history) return std::unexpected(history.error());
  if (!*history) return ledger_fail(kTargetNotStoneleaf);
  return {};
}

LedgerStatus ledger_tx_commit(const LedgerCommitGuard& guard, base::Tx& tx) {
  auto done = guard ? tx.commit_through(*guard) : tx.commit();
  if (done) return {};
  // The guard's own refusal passes unchanged; a failed COMMIT is plain storage trouble.
  if (!guard || done.error().code == kStorageError) return storage();
  return std::unexpected(done.error());
}

LedgerResult<base::Tx> ledger_tx_begin(LegacyStore& store) {
  return ledger_storage(base::Tx::begin(store.db(), base::TxMode::kImmediate));
}

LedgerResult<std::optional<std::int64_t>> legacy_scope_revision_row(LegacyStore& store, const std::string& scope_key) {
  return ledger_query_i64(store.db(), "SELECT revision FROM legacy_scopes WHERE scope_key=?", {scope_key});
}

LedgerResult<std::optional<std::int64_t>> overlay_scope_revision_row(LegacyStore& store,
                                                                     const std::string& scope_key) {
  return ledger_query_i64(store.db(), "SELECT revision FROM ledger_overlay_scopes WHERE scope_key=?", {scope_key});
}

}  // namespace nivra::legacy
