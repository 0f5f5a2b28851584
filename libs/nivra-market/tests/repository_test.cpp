#include "nivra-market/repository.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "nivra-base/sqlite_check.hpp"
#include "nivra-market/rate_state.hpp"
#include "store_support.hpp"

namespace nivra::market {
namespace {

using testing::file_sha256;
using testing::hex64;
using testing::sql;
using testing::StoreDir;

constexpr std::string_view kRunsV1 =
    "CREATE TABLE market_runs(scope_key TEXT NOT NULL,run_id TEXT NOT NULL,scope TEXT NOT NULL,task TEXT NOT "
    "NULL,phase TEXT NOT NULL,started_at INTEGER NOT NULL,verified_at INTEGER,PRIMARY KEY(scope_key,run_id));";

// A market store file of an older layout, written with a connection of its own.
void make_store(const std::string& file, int version, const std::string& extra = "") {
  std::string s(market_store_schema_sql());
  if (version < 6)
    s += "DROP TABLE market_typed_receipts;DROP TABLE market_typed_pages;DROP TABLE market_page_resume;"
         "DROP TABLE market_validation_evidence;DROP TABLE market_run_activity;";
  if (version == 1) s += "DROP TABLE market_runs;" + std::string(kRunsV1);
  s += "PRAGMA application_id=1313230155;PRAGMA user_version=" + std::to_string(version) + ";" + extra;
  sql(file, s);
  if (version == 5) {
    // Version 5 already had the typed tables: take them from a current store's schema.
    auto full = std::string(market_store_schema_sql());
    for (std::string_view t : {"market_typed_pages(", "market_typed_receipts("}) {
      auto at = full.find(t);
      auto start = full.rfind("CREATE", at);
      auto end = full.find(';', at);
      sql(file, full.substr(start, end - start + 1));
    }
  }
}

MarketResult<MarketStore> open(const std::string& file) { return market_store_open(file); }

std::string code_of(const MarketResult<MarketStore>& r) { return r ? "ok" : r.error().code; }

TEST(MarketStoreOpen, NewFileInMissingFolderBecomesCurrentStore) {
  StoreDir dir;
  auto file = (dir.path() / "a" / "b" / "market.sqlite3").string();
  auto store = open(file);
  ASSERT_TRUE(store) << store.error().code;
  EXPECT_EQ(store->bound, std::nullopt);
  EXPECT_EQ(sql(file, "PRAGMA application_id"), "1313230155");
  EXPECT_EQ(sql(file, "PRAGMA user_version"), "6");
  EXPECT_EQ(sql(file, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(sql(file, "SELECT count(*) FROM sqlite_master"), "28");  // 14 tables, 14 key indexes
  EXPECT_EQ(sql(file, "SELECT count(*) FROM sqlite_master WHERE type='table'"), "14");
  auto current = market_store_is_current(store->db);
  ASSERT_TRUE(current);
  EXPECT_TRUE(*current);
  // The current path writes nothing.
  store = MarketResult<MarketStore>(std::unexpected(market_error_new("x")));
  auto before = file_sha256(file);
  ASSERT_TRUE(open(file));
  EXPECT_EQ(file_sha256(file), before);
}

TEST(MarketStoreOpen, MemoryStoreIsBuiltLikeANewFile) {
  auto store = open(":memory:");
  ASSERT_TRUE(store);
  EXPECT_EQ(store->db.query_i64("SELECT count(*) FROM sqlite_master WHERE type='table'")->value(), 14);
  EXPECT_EQ(store->db.user_version().value(), 6);
}

// The open table: each file as found, what the open answers, and, for a refusal, that
// the file's bytes are unchanged.
TEST(MarketStoreOpen, OpenTable) {
  struct Case {
    std::string name;
    std::function<void(const std::string&)> make;
    std::string code;
  };
  std::vector<Case> cases = {
      {"zero-byte file", [](const std::string& f) { std::ofstream(f).close(); }, "ok"},
      {"empty sqlite file, user_version set", [](const std::string& f) { sql(f, "PRAGMA user_version=9"); }, "ok"},
      {"foreign application id, empty",
       [](const std::string& f) { sql(f, "PRAGMA application_id=1313230156"); }, "TARGET_NOT_STONELEAF"},
      {"id 0 with an unrelated table", [](const std::string& f) { sql(f, "CREATE TABLE t(x)"); },
       "TARGET_NOT_STONELEAF"},
      {"id 0 with only a view", [](const std::string& f) { sql(f, "CREATE VIEW v AS SELECT 1"); },
       "TARGET_NOT_STONELEAF"},
      {"market store of version 0", [](const std::string& f) { make_store(f, 0); }, "TARGET_NOT_STONELEAF"},
      {"market store of version 7", [](const std::string& f) { make_store(f, 7); }, "TARGET_NOT_STONELEAF"},
      {"version 2 without rate holds",
       [](const std::string& f) { make_store(f, 2, "DROP TABLE market_rate_holds;"); }, "ok"},
      {"version 3 without rate holds",
       [](const std::string& f) { make_store(f, 3, "DROP TABLE market_rate_holds;"); }, "TARGET_NOT_STONELEAF"},
      {"version 4", [](const std::string& f) { make_store(f, 4); }, "ok"},
      {"version 5 with typed tables", [](const std::string& f) { make_store(f, 5); }, "ok"},
      {"31 strikes",
       [](const std::string& f) {
         make_store(f, 6, "INSERT INTO market_cooldowns VALUES('" + hex64('a') + "',100,31);");
       },
       "INVALID_DATA"},
      {"negative strikes",
       [](const std::string& f) {
         make_store(f, 6, "INSERT INTO market_cooldowns VALUES('" + hex64('a') + "',100,-1);");
       },
       "STORAGE_ERROR"},
      {"unknown hold read back wrong",
       [](const std::string& f) {
         // A hold table without its CHECK, holding a row the current layout would refuse.
         make_store(f, 6,
                    "DROP TABLE market_rate_holds;CREATE TABLE market_rate_holds(account_hash TEXT PRIMARY "
                    "KEY,kind TEXT NOT NULL,recheck_at INTEGER);INSERT INTO market_rate_holds VALUES('" +
                        hex64('a') + "','unknown',NULL);");
       },
       "INVALID_DATA"},
      {"garbage bytes",
       [](const std::string& f) { std::ofstream(f, std::ios::binary) << std::string(4096, '\x5a'); },
       "STORAGE_ERROR"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoreDir dir;
    c.make(dir.file());
    auto before = file_sha256(dir.file());
    auto store = open(dir.file());
    EXPECT_EQ(code_of(store), c.code);
    if (store) {
      EXPECT_EQ(sql(dir.file(), "PRAGMA user_version"), "6");
      EXPECT_EQ(sql(dir.file(), "SELECT count(*) FROM sqlite_master WHERE type='table'"), "14");
      EXPECT_EQ(sql(dir.file(), "PRAGMA journal_mode"), "wal");
    } else {
      EXPECT_EQ(file_sha256(dir.file()), before);
      EXPECT_EQ(code_of(open(dir.file())), c.code) << "a refused file keeps being refused";
    }
  }
}

TEST(MarketStoreOpen, VersionOneKeepsRunsAndRetiresUnfinishedOnes) {
  StoreDir dir;
  make_store(dir.file(), 1,
             "INSERT INTO market_runs VALUES('k','r1','{}','active','collecting',100,NULL);"
             "INSERT INTO market_runs VALUES('k','r2','{}','active','published',100,150);"
             "INSERT INTO market_runs VALUES('k','r3','{}','history','applied',100,150);"
             "INSERT INTO market_ready VALUES('k',150,160,1,'" +
                 hex64('d') + "');");
  ASSERT_TRUE(open(dir.file()));
  EXPECT_EQ(sql(dir.file(), "SELECT group_concat(run_id||':'||phase||':'||page_contract_version,' ') FROM "
                            "(SELECT * FROM market_runs ORDER BY run_id)"),
            "r1:legacy_obsolete:1 r2:published:1 r3:legacy_obsolete:1");
  EXPECT_EQ(sql(dir.file(), "SELECT quote(active_at)||quote(history_at)||ready||quote(ready_scope) FROM market_ready"),
            "NULLNULL0NULL");
  EXPECT_EQ(sql(dir.file(), "PRAGMA user_version"), "6");
}

TEST(MarketStoreOpen, VersionSixNotCurrentTakesTheUpgradePath) {
  StoreDir dir;
  make_store(dir.file(), 6, "DROP TABLE market_run_activity;PRAGMA journal_mode=DELETE;");
  ASSERT_TRUE(open(dir.file()));
  EXPECT_EQ(sql(dir.file(), "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(sql(dir.file(), "SELECT count(*) FROM sqlite_master WHERE name='market_run_activity'"), "1");
  EXPECT_EQ(sql(dir.file(), "PRAGMA user_version"), "6");
}

TEST(MarketStoreOpen, WriteLockHeldElsewhereFailsTheUpgradeWithStorageError) {
  StoreDir dir;
  make_store(dir.file(), 4);
  sqlite3* other = nullptr;
  sqlite3_open(dir.file().c_str(), &other);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_EQ(code_of(open(dir.file())), "STORAGE_ERROR");
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  EXPECT_EQ(code_of(open(dir.file())), "ok");
}

// Two processes open one old file: the one that read the identity before the other
// upgraded finds it changed under the write lock, refuses, and succeeds next time.
TEST(MarketStoreOpen, ConcurrentUpgradeOneWinsTheOtherRetries) {
  StoreDir dir;
  make_store(dir.file(), 2, "DROP TABLE market_rate_holds;");
  auto late = base::Db::open(dir.file());
  ASSERT_TRUE(late);
  auto app = late->application_id().value();
  auto version = late->user_version().value();
  ASSERT_EQ(version, 2);

  pid_t child = fork();
  if (child == 0) _exit(market_store_open(dir.file()) ? 0 : 1);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  ASSERT_TRUE(late->exec_batch("PRAGMA journal_mode=WAL"));
  auto tx = market_store_begin(*late);
  ASSERT_TRUE(tx);
  auto r = market_store_create_or_upgrade(*tx, app, version);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "TARGET_NOT_STONELEAF");
  tx->rollback();
  EXPECT_EQ(code_of(open(dir.file())), "ok");
}

TEST(MarketStoreOpenChecked, RefusesWhatTheApplicationHasNotBuilt) {
  auto scope = testing::scope_of('3');
  auto binding = testing::binding_of(scope);
  StoreDir dir;
  auto missing = (dir.path() / "nothing" / "market.sqlite3").string();
  EXPECT_EQ(code_of(market_store_open_checked(missing, scope, binding)), "TARGET_NOT_STONELEAF");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "nothing"));

  make_store(dir.file(), 5);
  auto before = file_sha256(dir.file());
  EXPECT_EQ(code_of(market_store_open_checked(dir.file(), scope, binding)), "TARGET_NOT_STONELEAF");
  EXPECT_EQ(file_sha256(dir.file()), before);

  ASSERT_TRUE(open(dir.file()));
  auto checked = market_store_open_checked(dir.file(), scope, binding);
  ASSERT_TRUE(checked) << checked.error().code;
  EXPECT_EQ(checked->bound, scope);
  EXPECT_TRUE(checked->temporary_holds.empty());

  auto other = binding;
  other.account_hash = hex64('9');
  EXPECT_EQ(code_of(market_store_open_checked(dir.file(), scope, other)), "SCOPE_MISMATCH");
  auto bad = scope;
  bad.generation = 0;
  EXPECT_EQ(code_of(market_store_open_checked(dir.file(), bad, binding)), "INVALID_DATA");

  // The checked open does not require the two run-side tables but does check stored values.
  sql(dir.file(), "DROP TABLE market_run_activity;INSERT INTO market_cooldowns VALUES('" + hex64('a') + "',1,31);");
  EXPECT_EQ(code_of(market_store_open_checked(dir.file(), scope, binding)), "INVALID_DATA");
  sql(dir.file(), "UPDATE market_cooldowns SET strikes=30");
  EXPECT_EQ(code_of(market_store_open_checked(dir.file(), scope, binding)), "ok");
  sql(dir.file(), "DROP TABLE market_owned");
  EXPECT_EQ(code_of(market_store_open_checked(dir.file(), scope, binding)), "TARGET_NOT_STONELEAF");
}

// ---- layout checks ----

// A current store whose table `name` is replaced by `definition`.
base::Db store_with(const std::string& file, const std::string& replace = "") {
  make_store(file, 6, "PRAGMA journal_mode=WAL;" + replace);
  return base::Db::open(file).value();
}

std::string status_code(const MarketStatus& s) { return s ? "ok" : s.error().code; }

TEST(MarketStoreLayout, EvidenceDefinitionTextIsComparedByItsClauses) {
  const std::string cols =
      "scope_key TEXT NOT NULL,run_id TEXT NOT NULL,mode TEXT NOT NULL CHECK(mode='verified_traversal'),body TEXT "
      "NOT NULL,digest TEXT NOT NULL,encoded_bytes INTEGER NOT NULL CHECK(";
  const std::string tail = "),PRIMARY KEY(scope_key,run_id),FOREIGN KEY(scope_key,run_id) REFERENCES "
                           "market_runs(scope_key,run_id))";
  struct Case {
    std::string definition;
    std::string code;
  };
  std::vector<Case> cases = {
      {"CREATE TABLE market_validation_evidence(scope_key TEXT NOT NULL,run_id TEXT NOT NULL,mode TEXT NOT NULL "
       "CHECK ( MODE = 'verified_traversal' ),body TEXT NOT NULL,digest TEXT NOT NULL,encoded_bytes INTEGER NOT "
       "NULL CHECK(\n  ENCODED_BYTES >= 0 AND encoded_bytes <= 1048576\tAND encoded_bytes = LENGTH(CAST(body AS "
       "BLOB))" +
           tail,
       "ok"},
      {"CREATE TABLE market_validation_evidence(" + cols +
           "encoded_bytes>=0 AND encoded_bytes<=1048577 AND encoded_bytes=length(CAST(body AS BLOB))" + tail,
       "TARGET_NOT_STONELEAF"},
      {"CREATE TABLE market_validation_evidence(scope_key TEXT NOT NULL,run_id TEXT NOT NULL,mode TEXT NOT "
       "NULL,body TEXT NOT NULL,digest TEXT NOT NULL,encoded_bytes INTEGER NOT NULL CHECK(encoded_bytes>=0 AND "
       "encoded_bytes<=1048576 AND encoded_bytes=length(CAST(body AS BLOB)))" +
           tail,
       "TARGET_NOT_STONELEAF"},
      {"CREATE TABLE market_validation_evidence(" + cols +
           "encoded_bytes>=0 AND encoded_bytes<=1048576 AND encoded_bytes=length(CAST(body AS BLOB))" + tail,
       "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.definition);
    StoreDir dir;
    auto db = store_with(dir.file(), "DROP TABLE market_validation_evidence;" + c.definition + ";");
    EXPECT_EQ(status_code(market_store_check_evidence_table(db)), c.code);
  }
  // Unicode white space (U+3000, U+00A0) is removed like ASCII spaces.
  EXPECT_EQ(market_schema_text_fold("CHECK(\xE3\x80\x80Mode\xC2\xA0= 'x')"), "check(mode='x')");
}

TEST(MarketStoreLayout, ColumnChecksByStrength) {
  struct Case {
    std::string name;
    std::string replace;
    std::function<MarketStatus(base::Db&)> check;
    std::string code;
  };
  auto base6 = [](base::Db& db) { return market_store_check_base_tables(db, 6); };
  auto typed = [](base::Db& db) { return market_store_check_typed_tables(db); };
  std::vector<Case> cases = {
      {"typed page column type in lower case",
       "DROP TABLE market_typed_receipts;DROP TABLE market_typed_pages;CREATE TABLE market_typed_pages(scope_key "
       "TEXT NOT NULL,run_id TEXT NOT NULL,category TEXT NOT NULL,page integer NOT NULL,body TEXT NOT NULL,digest "
       "TEXT NOT NULL,encoded_bytes INTEGER NOT NULL,PRIMARY KEY(scope_key,run_id,category,page),FOREIGN "
       "KEY(scope_key,run_id,category,page) REFERENCES market_pages(scope_key,run_id,category,page));",
       typed, "TARGET_NOT_STONELEAF"},
      {"typed receipt without NOT NULL on body",
       "DROP TABLE market_typed_receipts;CREATE TABLE market_typed_receipts(scope_key TEXT NOT NULL,run_id TEXT NOT "
       "NULL,category TEXT NOT NULL,page INTEGER NOT NULL,body TEXT,digest TEXT NOT NULL,PRIMARY "
       "KEY(scope_key,run_id,category,page),FOREIGN KEY(scope_key,run_id,category,page) REFERENCES "
       "market_typed_pages(scope_key,run_id,category,page));",
       typed, "TARGET_NOT_STONELEAF"},
      {"typed receipt pointing at market_pages",
       "DROP TABLE market_typed_receipts;CREATE TABLE market_typed_receipts(scope_key TEXT NOT NULL,run_id TEXT NOT "
       "NULL,category TEXT NOT NULL,page INTEGER NOT NULL,body TEXT NOT NULL,digest TEXT NOT NULL,PRIMARY "
       "KEY(scope_key,run_id,category,page),FOREIGN KEY(scope_key,run_id,category,page) REFERENCES "
       "market_pages(scope_key,run_id,category,page));",
       typed, "TARGET_NOT_STONELEAF"},
      {"base table column type in lower case passes",
       "DROP TABLE market_cursors;CREATE TABLE market_cursors(scope_key text,run_id text,category text,body "
       "blob,PRIMARY KEY(scope_key,run_id,category));",
       base6, "ok"},
      {"base table with an extra column",
       "ALTER TABLE market_owned ADD COLUMN extra TEXT;", base6, "TARGET_NOT_STONELEAF"},
      {"base table with two columns swapped",
       "DROP TABLE market_owned;CREATE TABLE market_owned(ask_id TEXT NOT NULL,scope_key TEXT NOT NULL,body TEXT NOT "
       "NULL,PRIMARY KEY(scope_key,ask_id));",
       base6, "TARGET_NOT_STONELEAF"},
      {"primary key in another order",
       "DROP TABLE market_owned;CREATE TABLE market_owned(scope_key TEXT NOT NULL,ask_id TEXT NOT NULL,body TEXT NOT "
       "NULL,PRIMARY KEY(ask_id,scope_key));",
       base6, "TARGET_NOT_STONELEAF"},
      {"missing base table", "DROP TABLE market_commands;", base6, "TARGET_NOT_STONELEAF"},
      {"rate holds with another key",
       "DROP TABLE market_rate_holds;CREATE TABLE market_rate_holds(account_hash TEXT,kind TEXT,recheck_at "
       "INTEGER,PRIMARY KEY(account_hash,kind));",
       base6, "TARGET_NOT_STONELEAF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoreDir dir;
    auto db = store_with(dir.file(), c.replace);
    EXPECT_EQ(status_code(c.check(db)), c.code);
  }
}

TEST(MarketStoreLayout, StoredCooldownsAreCheckedForRange) {
  struct Case {
    std::string row;
    std::string code;
  };
  std::vector<Case> cases = {
      {"'" + hex64('a') + "',0,30", "ok"},
      {"'" + hex64('a') + "',0,31", "INVALID_DATA"},
      {"'" + hex64('a') + "',-1,0", "INVALID_DATA"},
      {"'" + hex64('A') + "',5,1", "INVALID_DATA"},
      {"'" + hex64('a').substr(1) + "',5,1", "INVALID_DATA"},
      {"'" + hex64('a') + "',5,-1", "STORAGE_ERROR"},
      {"'" + hex64('a') + "',5,3.5", "STORAGE_ERROR"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row);
    StoreDir dir;
    auto db = store_with(dir.file(), "INSERT INTO market_cooldowns VALUES(" + c.row + ");");
    EXPECT_EQ(status_code(market_store_check_base_tables(db, 6)), c.code);
  }
}

TEST(MarketStoreLayout, IsCurrentNeedsAllTablesAndWal) {
  struct Case {
    std::string replace;
    bool current;
  };
  for (const auto& c : std::vector<Case>{{"", true},
                                         {"DROP TABLE market_page_resume;", false},
                                         {"PRAGMA journal_mode=DELETE;", false}}) {
    SCOPED_TRACE(c.replace);
    StoreDir dir;
    auto db = store_with(dir.file(), c.replace);
    EXPECT_EQ(market_store_is_current(db).value(), c.current);
  }
}

// ---- statements, transactions, deletion ----

TEST(MarketStoreStatements, ExecRefusesRowsCountsAndOversizedUnsigned) {
  auto store = open(":memory:").value();
  auto& db = store.db;
  auto select = market_store_exec(db, "SELECT 1");
  ASSERT_FALSE(select);
  EXPECT_EQ(select.error().code, "STORAGE_ERROR");
  EXPECT_EQ(market_store_exec(db, "UPDATE market_cooldowns SET strikes=1 WHERE account_hash=?", {"x"}).value(), 0);
  EXPECT_FALSE(market_store_exec(db, "UPDATE market_cooldowns SET strikes=? WHERE account_hash=?", {1}));
  EXPECT_FALSE(market_store_exec(db, "UPDATE market_cooldowns SET strikes=1 WHERE account_hash=?", {"x", 2}));
  EXPECT_FALSE(market_store_exec(db, "INSERT INTO market_cooldowns VALUES('a',?,0)",
                                 {std::uint64_t{9223372036854775808ULL}}));
  EXPECT_EQ(market_store_exec(db, "INSERT INTO market_cooldowns VALUES('a',?,0)",
                              {std::uint64_t{9223372036854775807ULL}})
                .value(),
            1);
  auto page = db.query_one("SELECT strikes FROM market_cooldowns", {}, [](const base::Stmt& s) { return s.text(0); });
  EXPECT_FALSE(page) << "an INTEGER is not read as text";
}

TEST(MarketStoreStatements, FailedOperationLeavesNothingAndNoOpenTransaction) {
  auto store = open(":memory:").value();
  auto& db = store.db;
  {
    auto tx = market_store_begin(db);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(market_store_exec(db, "INSERT INTO market_cooldowns VALUES(?,1,0)", {hex64('a')}));
    ASSERT_TRUE(market_store_exec(db, "INSERT INTO market_cooldowns VALUES(?,1,0)", {hex64('b')}));
    EXPECT_FALSE(market_store_exec(db, "INSERT INTO market_cooldowns VALUES(?,1,0)", {hex64('a')}));
  }
  EXPECT_FALSE(db.in_transaction());
  EXPECT_EQ(db.query_i64("SELECT count(*) FROM market_cooldowns")->value(), 0);
  EXPECT_TRUE(market_store_begin(db));
}

// Inserts one run with a row in every table that hangs off it; `n` pages.
void insert_full_run(base::Db& db, const std::string& key, const std::string& run, int n) {
  auto exec = [&](std::string_view s, std::initializer_list<base::Param> p) { ASSERT_TRUE(market_store_exec(db, s, p)); };
  exec("INSERT INTO market_runs VALUES(?,?,'{}','active','collecting',1,NULL,2,NULL)", {key, run});
  for (int p = 1; p <= n; ++p) {
    exec("INSERT INTO market_pages VALUES(?,?,'selling_bidding',?,'{}',?)", {key, run, p, hex64('e')});
    exec("INSERT INTO market_typed_pages VALUES(?,?,'selling_bidding',?,'\xea\xb0\x80',?,3)", {key, run, p, hex64('e')});
    exec("INSERT INTO market_typed_receipts VALUES(?,?,'selling_bidding',?,'{}',?)", {key, run, p, hex64('e')});
    exec("INSERT INTO market_page_resume VALUES(?,?,'selling_bidding',?,?,?,?,0)",
         {key, run, p, hex64('1'), hex64('2'), hex64('3')});
  }
  exec("INSERT INTO market_cursors VALUES(?,?,'selling_bidding','{}')", {key, run});
  exec("INSERT INTO market_run_activity VALUES(?,?,5)", {key, run});
  exec("INSERT INTO market_validation_evidence VALUES(?,?,'verified_traversal','{}',?,2)", {key, run, hex64('f')});
}

TEST(MarketStoreStatements, RunDeleteRemovesEveryChildRow) {
  auto store = open(":memory:").value();
  auto& db = store.db;
  insert_full_run(db, "k", "r1", 3);
  insert_full_run(db, "k", "r2", 1);
  // The parent cannot go while its pages remain.
  EXPECT_FALSE(market_store_exec(db, "DELETE FROM market_runs WHERE run_id='r1'"));
  auto tx = market_store_begin(db);
  ASSERT_TRUE(tx);
  EXPECT_EQ(market_run_delete(store, "k", "r1").value(), 3);
  EXPECT_EQ(market_run_delete(store, "k", "missing").value(), 0);
  ASSERT_TRUE(market_store_commit(*tx));
  EXPECT_TRUE(base::foreign_key_check(db).value());
  for (auto table : market_store_table_names()) {
    if (table == "market_observations" || table == "market_ready" || table == "market_cooldowns" ||
        table == "market_rate_holds" || table == "market_owned" || table == "market_commands")
      continue;
    SCOPED_TRACE(table);
    auto left = db.query_i64("SELECT count(*) FROM " + std::string(table) + " WHERE run_id='r1'");
    EXPECT_EQ(left->value(), 0);
    auto kept = db.query_i64("SELECT count(*) FROM " + std::string(table) + " WHERE run_id='r2'");
    EXPECT_EQ(kept->value(), 1);
  }
}

TEST(MarketStoreSchema, ConstraintsRefuseBadRows) {
  auto store = open(":memory:").value();
  auto& db = store.db;
  for (std::string_view bad : {
           "INSERT INTO market_rate_holds VALUES('a','unknown',NULL)",
           "INSERT INTO market_rate_holds VALUES('a','unknown',-1)",
           "INSERT INTO market_rate_holds VALUES('a','indefinite',5)",
           "INSERT INTO market_rate_holds VALUES('a','other',5)",
           "INSERT INTO market_pages VALUES('k','nope','c',1,'{}','d')",
       })
    EXPECT_FALSE(market_store_exec(db, bad)) << bad;
  ASSERT_TRUE(market_store_exec(db, "INSERT INTO market_runs VALUES('k','r','{}','active','collecting',1,NULL,2,NULL)"));
  std::string body(1'048'576, 'x');
  EXPECT_TRUE(market_store_exec(db, "INSERT INTO market_validation_evidence VALUES('k','r','verified_traversal',?,'d',?)",
                                {body, std::int64_t(body.size())}));
  EXPECT_TRUE(market_store_exec(db, "DELETE FROM market_validation_evidence"));
  body += 'x';
  EXPECT_FALSE(market_store_exec(db, "INSERT INTO market_validation_evidence VALUES('k','r','verified_traversal',?,'d',?)",
                                 {body, std::int64_t(body.size())}));
  // Running the creation batch again on a current store changes nothing.
  auto before = base::schema_entries(db).value();
  ASSERT_TRUE(db.exec_batch(market_store_schema_sql()));
  EXPECT_EQ(base::schema_entries(db).value(), before);
}

// A writer killed inside its transaction leaves a store that opens, passes the
// integrity check and holds every committed run and none of the uncommitted one.
TEST(MarketStoreRecovery, WriterKilledMidTransaction) {
  StoreDir dir;
  ASSERT_TRUE(open(dir.file()));
  pid_t child = fork();
  if (child == 0) {
    auto store = market_store_open(dir.file());
    if (!store) _exit(2);
    insert_full_run(store->db, "k", "committed", 5);
    auto tx = market_store_begin(store->db);
    if (!tx) _exit(3);
    insert_full_run(store->db, "k", "torn", 40);
    raise(SIGKILL);
    _exit(4);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  auto store = open(dir.file());
  ASSERT_TRUE(store) << store.error().code;
  EXPECT_EQ(store->db.query_one("PRAGMA integrity_check", {}, [](const base::Stmt& s) { return s.text(0); })
                .value()
                .value_or(""),
            "ok");
  EXPECT_TRUE(base::foreign_key_check(store->db).value());
  EXPECT_EQ(store->db.query_i64("SELECT count(*) FROM market_pages WHERE run_id='committed'")->value(), 5);
  EXPECT_EQ(store->db.query_i64("SELECT count(*) FROM market_runs WHERE run_id='torn'")->value(), 0);
}

// A truncated or bit-flipped store is refused or opens; it is never changed by the open.
TEST(MarketStoreRecovery, DamagedFileIsRefusedUntouched) {
  StoreDir dir;
  {
    auto store = open(dir.file());
    ASSERT_TRUE(store);
    insert_full_run(store->db, "k", "r", 3);
  }
  sql(dir.file(), "PRAGMA wal_checkpoint(TRUNCATE);PRAGMA journal_mode=DELETE;");
  auto size = std::filesystem::file_size(dir.file());
  std::string bytes;
  {
    std::ifstream in(dir.file(), std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  struct Case {
    std::string name;
    std::string content;
  };
  std::string flipped_header = bytes;
  flipped_header[0] ^= 0x01;
  std::string flipped_schema = bytes;
  for (std::size_t i = 100; i < 4096 && i < flipped_schema.size(); ++i) flipped_schema[i] ^= 0x5a;
  for (const auto& c : std::vector<Case>{{"truncated", bytes.substr(0, size / 3)},
                                         {"header flipped", flipped_header},
                                         {"schema page scrambled", flipped_schema}}) {
    SCOPED_TRACE(c.name);
    StoreDir d2;
    std::ofstream(d2.file(), std::ios::binary) << c.content;
    auto before = file_sha256(d2.file());
    auto r = open(d2.file());
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_TRUE(r.error().code == "STORAGE_ERROR" || r.error().code == "TARGET_NOT_STONELEAF");
    }
    EXPECT_EQ(file_sha256(d2.file()), before);
  }
}

}  // namespace
}  // namespace nivra::market
