#include "nivra-market/repository.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <system_error>

#include "nivra-base/hex.hpp"
#include "nivra-base/sqlite_check.hpp"
#include "nivra-base/text.hpp"
#include "nivra-market/rate_state.hpp"
#include "store_query.hpp"

namespace nivra::market {

namespace {

using base::Db;
using base::Param;

constexpr std::array<std::string_view, 14> kTableNames{
    "market_runs",         "market_pages",         "market_cursors",        "market_observations",
    "market_ready",        "market_cooldowns",     "market_rate_holds",     "market_owned",
    "market_commands",     "market_typed_pages",   "market_typed_receipts", "market_validation_evidence",
    "market_page_resume",  "market_run_activity"};

constexpr std::string_view kSchemaSql =
    "CREATE TABLE IF NOT EXISTS market_runs(scope_key TEXT NOT NULL,run_id TEXT NOT NULL,scope TEXT NOT NULL,"
    "task TEXT NOT NULL,phase TEXT NOT NULL,started_at INTEGER NOT NULL,verified_at INTEGER,"
    "page_contract_version INTEGER NOT NULL,pages_evidence_digest TEXT,PRIMARY KEY(scope_key,run_id));"
    "CREATE TABLE IF NOT EXISTS market_pages(scope_key TEXT NOT NULL,run_id TEXT NOT NULL,category TEXT NOT NULL,"
    "page INTEGER NOT NULL,body TEXT NOT NULL,digest TEXT NOT NULL,PRIMARY KEY(scope_key,run_id,category,page),"
    "FOREIGN KEY(scope_key,run_id) REFERENCES market_runs(scope_key,run_id));"
    "CREATE TABLE IF NOT EXISTS market_cursors(scope_key TEXT NOT NULL,run_id TEXT NOT NULL,category TEXT NOT NULL,"
    "body TEXT NOT NULL,PRIMARY KEY(scope_key,run_id,category),FOREIGN KEY(scope_key,run_id) REFERENCES "
    "market_runs(scope_key,run_id));"
    "CREATE TABLE IF NOT EXISTS market_observations(scope_key TEXT NOT NULL,kind TEXT NOT NULL,external_id TEXT NOT "
    "NULL,observed_at INTEGER NOT NULL,body TEXT NOT NULL,PRIMARY KEY(scope_key,kind,external_id));"
    "CREATE TABLE IF NOT EXISTS market_ready(scope_key TEXT PRIMARY KEY,active_at INTEGER,history_at INTEGER,ready "
    "INTEGER NOT NULL DEFAULT 0,ready_scope TEXT);"
    "CREATE TABLE IF NOT EXISTS market_cooldowns(account_hash TEXT PRIMARY KEY,until_epoch INTEGER NOT NULL,strikes "
    "INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS market_rate_holds(account_hash TEXT PRIMARY KEY,kind TEXT NOT NULL CHECK(kind IN "
    "('unknown','indefinite')),recheck_at INTEGER,CHECK((kind='unknown' AND recheck_at IS NOT NULL AND "
    "recheck_at>=0) OR (kind='indefinite' AND recheck_at IS NULL)));"
    "CREATE TABLE IF NOT EXISTS market_owned(scope_key TEXT NOT NULL,ask_id TEXT NOT NULL,body TEXT NOT NULL,"
    "PRIMARY KEY(scope_key,ask_id));"
    "CREATE TABLE IF NOT EXISTS market_commands(scope_key TEXT NOT NULL,command_id TEXT NOT NULL,ask_id TEXT NOT "
    "NULL,request_hash TEXT NOT NULL,request_body TEXT NOT NULL,phase TEXT NOT NULL,result TEXT,PRIMARY "
    "KEY(scope_key,command_id));"
    "CREATE TABLE IF NOT EXISTS market_typed_pages(scope_key TEXT NOT NULL,run_id TEXT NOT NULL,category TEXT NOT "
    "NULL,page INTEGER NOT NULL,body TEXT NOT NULL,digest TEXT NOT NULL,encoded_bytes INTEGER NOT NULL "
    "CHECK(encoded_bytes>=0 AND encoded_bytes=length(CAST(body AS BLOB))),PRIMARY "
    "KEY(scope_key,run_id,category,page),FOREIGN KEY(scope_key,run_id,category,page) REFERENCES "
    "market_pages(scope_key,run_id,category,page));"
    "CREATE TABLE IF NOT EXISTS market_typed_receipts(scope_key TEXT NOT NULL,run_id TEXT NOT NULL,category TEXT NOT "
    "NULL,page INTEGER NOT NULL,body TEXT NOT NULL,digest TEXT NOT NULL,PRIMARY KEY(scope_key,run_id,category,page),"
    "FOREIGN KEY(scope_key,run_id,category,page) REFERENCES market_typed_pages(scope_key,run_id,category,page));"
    "CREATE TABLE IF NOT EXISTS market_validation_evidence(scope_key TEXT NOT NULL,run_id TEXT NOT NULL,mode TEXT "
    "NOT NULL CHECK(mode='verified_traversal'),body TEXT NOT NULL,digest TEXT NOT NULL,encoded_bytes INTEGER NOT "
    "NULL CHECK(encoded_bytes>=0 AND encoded_bytes<=1048576 AND encoded_bytes=length(CAST(body AS BLOB))),PRIMARY "
    "KEY(scope_key,run_id),FOREIGN KEY(scope_key,run_id) REFERENCES market_runs(scope_key,run_id));"
    "CREATE TABLE IF NOT EXISTS market_page_resume(scope_key TEXT NOT NULL,run_id TEXT NOT NULL,category TEXT NOT "
    "NULL,page INTEGER NOT NULL,list_digest TEXT NOT NULL,details_digest TEXT NOT NULL,traversal_material TEXT NOT "
    "NULL,evidence_bytes INTEGER NOT NULL CHECK(evidence_bytes>=0),PRIMARY KEY(scope_key,run_id,category,page),"
    "FOREIGN KEY(scope_key,run_id,category,page) REFERENCES market_pages(scope_key,run_id,category,page));"
    "CREATE TABLE IF NOT EXISTS market_run_activity(scope_key TEXT NOT NULL,run_id TEXT NOT NULL,activity_at INTEGER "
    "NOT NULL CHECK(activity_at>=0),PRIMARY KEY(scope_key,run_id));";

// A version-1 file gains the two later run columns; its unfinished runs can no longer
// be trusted under the current page contract, and no scope stays ready.
constexpr std::string_view kUpgradeFromV1Sql =
    "ALTER TABLE market_runs ADD COLUMN page_contract_version INTEGER NOT NULL DEFAULT 1;"
    "ALTER TABLE market_runs ADD COLUMN pages_evidence_digest TEXT;"
    "UPDATE market_runs SET phase='legacy_obsolete' WHERE phase IN ('collecting','validated','applied');"
    "UPDATE market_ready SET active_at=NULL,history_at=NULL,ready=0,ready_scope=NULL;";

struct BaseTable {
  std::string_view name;
  std::string_view columns;
  std::string_view primary_key;
};

constexpr std::array<BaseTable, 8> kBaseTables{{
    {"market_runs", "scope_key,run_id,scope,task,phase,started_at,verified_at,page_contract_version,"
                    "pages_evidence_digest",
     "scope_key,run_id"},
    {"market_pages", "scope_key,run_id,category,page,body,digest", "scope_key,run_id,category,page"},
    {"market_cursors", "scope_key,run_id,category,body", "scope_key,run_id,category"},
    {"market_observations", "scope_key,kind,external_id,observed_at,body", "scope_key,kind,external_id"},
    {"market_ready", "scope_key,active_at,history_at,ready,ready_scope", "scope_key"},
    {"market_cooldowns", "account_hash,until_epoch,strikes", "account_hash"},
    {"market_owned", "scope_key,ask_id,body", "scope_key,ask_id"},
    {"market_commands", "scope_key,command_id,ask_id,request_hash,request_body,phase,result", "scope_key,command_id"},
}};
constexpr std::string_view kRunsColumnsV1 = "scope_key,run_id,scope,task,phase,started_at,verified_at";

constexpr std::string_view kPageKey = "scope_key,run_id,category,page";

std::string join(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ',';
    out += n;
  }
  return out;
}

std::string column_names(const std::vector<base::ColumnInfo>& cols) {
  std::string out;
  for (const auto& c : cols) {
    if (!out.empty()) out += ',';
    out += c.name;
  }
  return out;
}

MarketResult<std::vector<base::ColumnInfo>> columns_of(Db& db, std::string_view table) {
  auto cols = base::table_columns(db, table);
  if (!cols) return market_storage_fail();
  return std::move(*cols);
}

MarketStatus primary_key_equals(const std::vector<base::ColumnInfo>& cols, std::string_view expected) {
  if (join(base::primary_key_columns(cols)) != expected) return market_fail(kTargetNotStoneleaf);
  return {};
}

// Ordered names, exact declared types ("INTEGER" for the named integer columns,
// "TEXT" otherwise) and NOT NULL on every column, then the primary key.
MarketStatus strict_columns_check(Db& db, std::string_view table, std::string_view names,
                                  std::initializer_list<std::string_view> integer_columns,
                                  std::string_view primary_key) {
  auto cols = columns_of(db, table);
  if (!cols) return std::unexpected(cols.error());
  if (column_names(*cols) != names) return market_fail(kTargetNotStoneleaf);
  for (const auto& c : *cols) {
    bool integer = std::find(integer_columns.begin(), integer_columns.end(), c.name) != integer_columns.end();
    if (!c.notnull || c.type != (integer ? "INTEGER" : "TEXT")) return market_fail(kTargetNotStoneleaf);
  }
  return primary_key_equals(*cols, primary_key);
}

// Exactly one foreign key (id 0) to `parent`, its rows naming the same column on both
// sides in the order of `columns`.
MarketStatus foreign_key_check(Db& db, std::string_view table, std::string_view parent,
                               std::initializer_list<std::string_view> columns) {
  auto fks = base::foreign_key_list(db, table);
  if (!fks) return market_storage_fail();
  if (fks->size() != columns.size()) return market_fail(kTargetNotStoneleaf);
  for (const auto& fk : *fks) {
    if (fk.id != 0 || fk.table != parent || fk.seq < 0 || static_cast<std::size_t>(fk.seq) >= columns.size())
      return market_fail(kTargetNotStoneleaf);
    std::string_view want = *(columns.begin() + fk.seq);
    if (fk.from != want || !fk.to || *fk.to != want) return market_fail(kTargetNotStoneleaf);
  }
  return {};
}

MarketResult<std::int64_t> pragma_i64(Db& db, std::string_view sql) {
  auto v = db.query_i64(sql);
  if (!v || !*v) return market_storage_fail();
  return **v;
}

struct Identity {
  std::int64_t application_id = 0;
  std::int64_t user_version = 0;
};

MarketResult<Identity> read_identity(Db& db) {
  auto app = pragma_i64(db, "PRAGMA application_id");
  if (!app) return std::unexpected(app.error());
  auto version = pragma_i64(db, "PRAGMA user_version");
  if (!version) return std::unexpected(version.error());
  return Identity{*app, *version};
}

MarketStatus batch(Db& db, std::string_view sql) {
  if (!db.exec_batch(sql)) return market_storage_fail();
  return {};
}

MarketStatus connection_settings(Db& db) {
  if (!db.set_busy_timeout(kMarketBusyTimeoutMs)) return market_storage_fail();
  // Every page save reloads the whole run; a page cache that holds a full run (about
  // 20 KiB a page, 900 pages at most) keeps those reloads off the file.
  if (!db.exec_batch("PRAGMA cache_size=-32768")) return market_storage_fail();
  return {};
}

}  // namespace

std::string_view market_store_schema_sql() { return kSchemaSql; }
std::span<const std::string_view> market_store_table_names() { return kTableNames; }

MarketStore::MarketStore(MarketStore&& other) noexcept
    : db(std::move(other.db)),
      bound(std::move(other.bound)),
      temporary_holds(std::move(other.temporary_holds)),
      run_memo(std::move(other.run_memo)) {
  // Finalizing needs only the connection, which is open and now this store's.
  other.statements_.reset();
}

MarketStore& MarketStore::operator=(MarketStore&& other) noexcept {
  if (this == &other) return *this;
  statements_.reset();
  other.statements_.reset();
  db = std::move(other.db);
  bound = std::move(other.bound);
  temporary_holds = std::move(other.temporary_holds);
  run_memo = std::move(other.run_memo);
  return *this;
}

// The statements go before the connection they were prepared on.
MarketStore::~MarketStore() { statements_.reset(); }

base::Result<base::Stmt*> MarketStore::statement(std::string_view sql) {
  if (!statements_) statements_.emplace(db, 48);
  return statements_->get(sql);
}

MarketResult<MarketStoreMark> market_store_mark(MarketStore& store) {
  MarketStoreMark mark;
  for (auto [sql, out] : {std::pair{std::string_view("PRAGMA data_version"), &mark.data_version},
                          {std::string_view("PRAGMA schema_version"), &mark.schema_version}}) {
    auto v = detail::store_query_one(store, sql, {}, [](const base::Stmt& s) { return s.i64(0); });
    if (!v || !*v) return market_storage_fail();
    *out = **v;
  }
  mark.total_changes = store.db.total_changes();
  return mark;
}

std::int64_t MarketStore::temporary_hold(std::string_view account_hash) const {
  auto it = temporary_holds.find(account_hash);
  return it == temporary_holds.end() ? 0 : it->second;
}

// ---- layout checks ----

std::string market_schema_text_fold(std::string_view text) {
  std::string out = base::remove_white_space(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

MarketStatus market_store_check_primary_key(Db& db, std::string_view table, std::string_view expected) {
  auto cols = columns_of(db, table);
  if (!cols) return std::unexpected(cols.error());
  return primary_key_equals(*cols, expected);
}

MarketStatus market_store_check_base_tables(Db& db, std::int64_t version) {
  for (const auto& t : kBaseTables) {
    auto cols = columns_of(db, t.name);
    if (!cols) return std::unexpected(cols.error());
    std::string_view want = (t.name == "market_runs" && version == 1) ? kRunsColumnsV1 : t.columns;
    if (column_names(*cols) != want) return market_fail(kTargetNotStoneleaf);
    if (auto pk = primary_key_equals(*cols, t.primary_key); !pk) return pk;
  }
  auto holds = db.query_i64("SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE name='market_rate_holds' AND type='table')");
  if (!holds || !*holds) return market_storage_fail();
  bool holds_present = **holds != 0;
  if (!holds_present && version >= 3) return market_fail(kTargetNotStoneleaf);
  if (holds_present) {
    auto cols = columns_of(db, "market_rate_holds");
    if (!cols) return std::unexpected(cols.error());
    if (column_names(*cols) != "account_hash,kind,recheck_at") return market_fail(kTargetNotStoneleaf);
    if (auto pk = primary_key_equals(*cols, "account_hash"); !pk) return pk;
  }

  struct Cooldown {
    std::string account;
    std::int64_t until = 0;
    std::uint32_t strikes = 0;
  };
  auto cooldowns = db.query_rows("SELECT account_hash,until_epoch,strikes FROM market_cooldowns", {},
                                 [](const base::Stmt& s) -> base::Result<Cooldown> {
                                   auto a = s.text(0);
                                   if (!a) return std::unexpected(a.error());
                                   auto u = s.i64(1);
                                   if (!u) return std::unexpected(u.error());
                                   auto k = s.u32(2);
                                   if (!k) return std::unexpected(k.error());
                                   return Cooldown{std::move(*a), *u, *k};
                                 });
  if (!cooldowns) return market_storage_fail();
  for (const auto& c : *cooldowns)
    if (!base::is_lower_hex(c.account, 64) || c.until < 0 || c.strikes > kRateStrikesMax)
      return market_fail(kInvalidData);

  if (holds_present) {
    auto accounts = db.query_rows("SELECT account_hash FROM market_rate_holds", {},
                                  [](const base::Stmt& s) { return s.text(0); });
    if (!accounts) return market_storage_fail();
    for (const auto& a : *accounts)
      if (auto snap = market_rate_snapshot_read(db, a); !snap) return std::unexpected(snap.error());
  }
  return {};
}

MarketStatus market_store_check_typed_tables(Db& db) {
  if (auto r = strict_columns_check(db, "market_typed_pages",
                                    "scope_key,run_id,category,page,body,digest,encoded_bytes",
                                    {"page", "encoded_bytes"}, kPageKey);
      !r)
    return r;
  if (auto r = foreign_key_check(db, "market_typed_pages", "market_pages",
                                 {"scope_key", "run_id", "category", "page"});
      !r)
    return r;
  if (auto r = strict_columns_check(db, "market_typed_receipts", "scope_key,run_id,category,page,body,digest",
                                    {"page"}, kPageKey);
      !r)
    return r;
  return foreign_key_check(db, "market_typed_receipts", "market_typed_pages",
                           {"scope_key", "run_id", "category", "page"});
}

MarketStatus market_store_check_evidence_table(Db& db) {
  if (auto r = strict_columns_check(db, "market_validation_evidence",
                                    "scope_key,run_id,mode,body,digest,encoded_bytes", {"encoded_bytes"},
                                    "scope_key,run_id");
      !r)
    return r;
  if (auto r = foreign_key_check(db, "market_validation_evidence", "market_runs", {"scope_key", "run_id"}); !r)
    return r;
  auto sql = db.query_one("SELECT sql FROM sqlite_master WHERE type='table' AND name='market_validation_evidence'",
                          {}, [](const base::Stmt& s) { return s.text_opt(0); });
  if (!sql) return market_storage_fail();
  if (!*sql || !**sql) return market_fail(kTargetNotStoneleaf);
  std::string folded = market_schema_text_fold(***sql);
  if (folded.find("check(mode='verified_traversal')") == std::string::npos ||
      folded.find("check(encoded_bytes>=0andencoded_bytes<=1048576andencoded_bytes=length(cast(bodyasblob)))") ==
          std::string::npos)
    return market_fail(kTargetNotStoneleaf);
  return {};
}

MarketResult<bool> market_store_is_current(Db& db) {
  auto count = db.query_i64(
      "SELECT count(*) FROM sqlite_master WHERE type='table' AND name IN ('market_runs','market_pages',"
      "'market_cursors','market_observations','market_ready','market_cooldowns','market_rate_holds','market_owned',"
      "'market_commands','market_typed_pages','market_typed_receipts','market_validation_evidence',"
      "'market_page_resume','market_run_activity')");
  if (!count || !*count) return market_storage_fail();
  if (**count != 14) return false;
  auto mode = db.journal_mode();
  if (!mode) return market_storage_fail();
  return *mode == "wal";
}

// ---- statements and transactions ----

MarketResult<std::int64_t> market_store_exec(Db& db, std::string_view sql, std::initializer_list<Param> params) {
  auto n = db.exec(sql, params);
  if (!n) return market_storage_fail();
  return *n;
}

MarketResult<base::Tx> market_store_begin(Db& db, base::TxMode mode) {
  auto tx = base::Tx::begin(db, mode);
  if (!tx) return market_storage_fail();
  return std::move(*tx);
}

MarketStatus market_store_commit(base::Tx& tx) {
  if (!tx.commit()) return market_storage_fail();
  return {};
}

MarketResult<std::int64_t> market_run_delete(MarketStore& store, std::string_view scope_key, std::string_view run_id) {
  static constexpr std::array<std::string_view, 6> kChildren{
      "DELETE FROM market_typed_receipts WHERE scope_key=? AND run_id=?",
      "DELETE FROM market_typed_pages WHERE scope_key=? AND run_id=?",
      "DELETE FROM market_page_resume WHERE scope_key=? AND run_id=?",
      "DELETE FROM market_run_activity WHERE scope_key=? AND run_id=?",
      "DELETE FROM market_cursors WHERE scope_key=? AND run_id=?",
      "DELETE FROM market_validation_evidence WHERE scope_key=? AND run_id=?"};
  for (auto sql : kChildren)
    if (auto r = detail::store_exec(store, sql, {scope_key, run_id}); !r) return r;
  auto pages = detail::store_exec(store, "DELETE FROM market_pages WHERE scope_key=? AND run_id=?", {scope_key, run_id});
  if (!pages) return pages;
  if (auto r = detail::store_exec(store, "DELETE FROM market_runs WHERE scope_key=? AND run_id=?", {scope_key, run_id});
      !r)
    return r;
  return *pages;
}

// ---- opening ----

MarketStatus market_store_create_or_upgrade(base::Tx& tx, std::int64_t application_id, std::int64_t user_version) {
  Db& db = tx.db();
  auto now = read_identity(db);
  if (!now) return std::unexpected(now.error());
  // Another connection changed the file between the caller's first reading and the write lock.
  if (now->application_id != application_id || now->user_version != user_version)
    return market_fail(kTargetNotStoneleaf);
  if (application_id == kMarketApplicationId) {
    if (auto r = market_store_check_base_tables(db, user_version); !r) return r;
    if (user_version > 4)
      if (auto r = market_store_check_typed_tables(db); !r) return r;
    if (user_version == 6)
      if (auto r = market_store_check_evidence_table(db); !r) return r;
    if (auto r = batch(db, kSchemaSql); !r) return r;
    if (user_version == 1)
      if (auto r = batch(db, kUpgradeFromV1Sql); !r) return r;
  } else {
    if (auto r = batch(db, kSchemaSql); !r) return r;
  }
  if (auto r = market_store_check_typed_tables(db); !r) return r;
  if (auto r = market_store_check_evidence_table(db); !r) return r;
  if (!db.set_application_id(kMarketApplicationId) || !db.set_user_version(static_cast<std::int32_t>(kMarketUserVersion)))
    return market_storage_fail();
  return market_store_commit(tx);
}

MarketResult<MarketStore> market_store_open(const std::string& path) {
  const bool memory = path == ":memory:";
  if (!memory) {
    std::error_code ec;
    std::filesystem::path p(path);
    (void)std::filesystem::symlink_status(p, ec);
    if (ec && p.has_parent_path()) {
      std::error_code mk;
      std::filesystem::create_directories(p.parent_path(), mk);
      if (mk) return market_storage_fail();
    }
  }
  // The path is a plain file name, never a "file:" URI: only the application builds it,
  // and a URI would let its query part change how the file is opened.
  auto opened = memory ? Db::open_memory() : Db::open(path, base::SqliteOpenOptions{});
  if (!opened) return market_storage_fail();
  MarketStore store(std::move(*opened));
  Db& db = store.db;
  if (auto r = connection_settings(db); !r) return std::unexpected(r.error());

  auto app = pragma_i64(db, "PRAGMA application_id");
  if (!app) return std::unexpected(app.error());
  auto objects = pragma_i64(db, "SELECT count(*) FROM sqlite_master WHERE name NOT LIKE 'sqlite_%'");
  if (!objects) return std::unexpected(objects.error());
  if ((*app != 0 && *app != kMarketApplicationId) || (*app == 0 && *objects != 0))
    return market_fail(kTargetNotStoneleaf);
  auto version = pragma_i64(db, "PRAGMA user_version");
  if (!version) return std::unexpected(version.error());

  if (*app == kMarketApplicationId) {
    if (*version < 1 || *version > kMarketUserVersion) return market_fail(kTargetNotStoneleaf);
    if (auto r = market_store_check_base_tables(db, *version); !r) return std::unexpected(r.error());
    if (*version == 6) {
      if (auto r = market_store_check_typed_tables(db); !r) return std::unexpected(r.error());
      if (auto r = market_store_check_evidence_table(db); !r) return std::unexpected(r.error());
      auto current = market_store_is_current(db);
      if (!current) return std::unexpected(current.error());
      if (*current) {
        if (auto r = batch(db, "PRAGMA foreign_keys=ON;PRAGMA trusted_schema=OFF;"); !r)
          return std::unexpected(r.error());
        return store;
      }
    } else if (*version == 5) {
      if (auto r = market_store_check_typed_tables(db); !r) return std::unexpected(r.error());
    }
  }

  // Upgrade path. WAL is set before the transaction: SQLite cannot switch inside one.
  if (auto r = batch(db, "PRAGMA foreign_keys=ON;PRAGMA trusted_schema=OFF;PRAGMA journal_mode=WAL;"); !r)
    return std::unexpected(r.error());
  auto tx = market_store_begin(db);
  if (!tx) return std::unexpected(tx.error());
  if (auto r = market_store_create_or_upgrade(*tx, *app, *version); !r) return std::unexpected(r.error());
  return store;
}

MarketResult<MarketStore> market_store_open_checked(const std::string& path, const MarketScope& scope,
                                                    const MarketBinding& binding) {
  if (auto r = market_binding_check(scope, binding); !r) return std::unexpected(r.error());
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec) || ec) return market_fail(kTargetNotStoneleaf);
  base::SqliteOpenOptions options;
  options.mode = base::SqliteOpenMode::kReadOnly;
  auto opened = Db::open(path, options);
  if (!opened) return market_storage_fail();
  MarketStore store(std::move(*opened));
  Db& db = store.db;
  if (auto r = connection_settings(db); !r) return std::unexpected(r.error());
  if (auto r = batch(db, "PRAGMA trusted_schema=OFF;PRAGMA foreign_keys=ON;"); !r) return std::unexpected(r.error());
  {
    auto tx = market_store_begin(db, base::TxMode::kDeferred);
    if (!tx) return std::unexpected(tx.error());
    auto id = read_identity(db);
    if (!id) return std::unexpected(id.error());
    if (id->application_id != kMarketApplicationId || id->user_version != kMarketUserVersion)
      return market_fail(kTargetNotStoneleaf);
    for (std::string_view name : std::span(kTableNames).first<12>()) {
      auto type = db.query_one("SELECT type FROM sqlite_master WHERE name=?", {name},
                               [](const base::Stmt& s) { return s.text(0); });
      if (!type) return market_storage_fail();
      if (!*type || **type != "table") return market_fail(kTargetNotStoneleaf);
    }
    if (auto r = market_store_check_base_tables(db, kMarketUserVersion); !r) return std::unexpected(r.error());
    if (auto r = market_store_check_typed_tables(db); !r) return std::unexpected(r.error());
    if (auto r = market_store_check_evidence_table(db); !r) return std::unexpected(r.error());
    if (auto r = market_store_commit(*tx); !r) return std::unexpected(r.error());
  }
  store.bound = scope;
  return store;
}

}  // namespace nivra::market
