#include "nivra-legacy/overlay_tables.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "nivra-legacy/ledger_schema.hpp"
#include "test_support.hpp"

namespace nivra::legacy {
namespace {

using testing::count;
using testing::create_group;
using testing::make_fixture;
using testing::raw_exec;
using testing::raw_open;
using testing::TempDir;

base::Db memory() { return std::move(base::Db::open_memory().value()); }

std::string table_sql(std::size_t i) { return std::string(ledger_overlay_tables()[i].sql); }

void first_generation(base::Db& db) {
  create_group(db, ledger_overlay_tables().first(4));
  raw_exec(db, "INSERT INTO ledger_overlay_protocol(version) VALUES(1)");
}

void whole_generation(base::Db& db) {
  create_group(db, ledger_overlay_tables().subspan(4));
  raw_exec(db, "INSERT INTO ledger_overlay_whole_protocol(version) VALUES(2)");
}

// All six tables, with table `i` created from `variant` instead of its own text.
void six_with(base::Db& db, std::size_t i, const std::string& variant) {
  for (std::size_t t = 0; t < ledger_overlay_tables().size(); ++t) raw_exec(db, t == i ? variant : table_sql(t));
  raw_exec(db, "INSERT INTO ledger_overlay_protocol(version) VALUES(1)");
  raw_exec(db, "INSERT INTO ledger_overlay_whole_protocol(version) VALUES(2)");
}

std::string code_of(const LedgerResult<int>& r) { return r ? "count " + std::to_string(*r) : r.error().code; }

TEST(OverlayTables, NewStoreGainsAllSixTablesOnce) {
  auto db = memory();
  EXPECT_EQ(code_of(overlay_schema_check(db)), "count 0");
  ASSERT_TRUE(overlay_tables_create(db));
  EXPECT_EQ(code_of(overlay_schema_check(db)), "count 6");
  EXPECT_EQ(count(db, "SELECT count(*) FROM ledger_overlay_protocol WHERE version=1"), 1);
  EXPECT_EQ(count(db, "SELECT count(*) FROM ledger_overlay_whole_protocol WHERE version=2"), 1);
  // A second run finds six and changes nothing.
  const auto changes = db.total_changes();
  ASSERT_TRUE(overlay_tables_create(db));
  EXPECT_EQ(db.total_changes(), changes);
  EXPECT_EQ(count(db, "SELECT count(*) FROM ledger_overlay_protocol"), 1);
}

TEST(OverlayTables, FirstGenerationStoreGainsTheWholeListingPair) {
  auto db = memory();
  first_generation(db);
  raw_exec(db, "INSERT INTO ledger_overlay_scopes VALUES('k','w','o','a',3)");
  raw_exec(db, "INSERT INTO ledger_overlay_batches VALUES('k','b','d','{}','{}','r')");
  const std::string before = db.query_one("SELECT group_concat(sql,'|') FROM sqlite_master", {},
                                          [](const base::Stmt& s) { return s.text(0); })
                                 .value()
                                 .value();
  EXPECT_EQ(code_of(overlay_schema_check(db)), "count 4");
  ASSERT_TRUE(overlay_tables_create(db));
  EXPECT_EQ(code_of(overlay_schema_check(db)), "count 6");
  EXPECT_EQ(count(db, "SELECT count(*) FROM ledger_overlay_whole_protocol WHERE version=2"), 1);
  EXPECT_EQ(count(db, "SELECT count(*) FROM ledger_overlay_protocol WHERE version=1"), 1);
  EXPECT_EQ(count(db, "SELECT revision FROM ledger_overlay_scopes WHERE scope_key='k'"), 3);
  EXPECT_EQ(count(db, "SELECT count(*) FROM ledger_overlay_batches"), 1);
  // The first-generation definitions stand as they were.
  const std::string after = db.query_one("SELECT group_concat(sql,'|') FROM sqlite_master WHERE name IN "
                                         "('ledger_overlay_protocol','ledger_overlay_scopes',"
                                         "'ledger_overlay_records','ledger_overlay_batches')",
                                         {}, [](const base::Stmt& s) { return s.text(0); })
                                .value()
                                .value();
  EXPECT_EQ(after, before);
}

TEST(OverlayTables, DefinitionsDifferingOnlyInCaseOrWhiteSpaceAreAccepted) {
  const std::vector<std::pair<std::size_t, std::string>> variants = {
      {0, "create table ledger_overlay_protocol(version integer primary key check(version=1))"},
      {1,
       "CREATE TABLE ledger_overlay_scopes (\n  scope_key TEXT PRIMARY KEY,\n  workspace TEXT NOT NULL,\n"
       "  owner_hash TEXT NOT NULL,\n  account_hash TEXT NOT NULL,\n  revision INTEGER NOT NULL\n)"},
      {2,
       "CREATE TABLE ledger_overlay_records(SCOPE_KEY TEXT NOT NULL, KIND TEXT NOT NULL, RECORD_KEY TEXT NOT "
       "NULL, BODY TEXT NOT NULL, BODY_DIGEST TEXT NOT NULL, PRIMARY KEY(SCOPE_KEY, KIND, RECORD_KEY), FOREIGN "
       "KEY(SCOPE_KEY) REFERENCES LEDGER_OVERLAY_SCOPES(SCOPE_KEY))"},
      {3,
       "CREATE\tTABLE ledger_overlay_batches(scope_key\tTEXT NOT NULL,batch_id TEXT\r\nNOT "
       "NULL,request_digest TEXT NOT NULL,request_body TEXT NOT NULL,result TEXT NOT NULL,result_digest TEXT NOT "
       "NULL,PRIMARY KEY(scope_key,batch_id),FOREIGN KEY(scope_key) REFERENCES ledger_overlay_scopes(scope_key))"},
      {4, "Create Table ledger_overlay_whole_protocol ( Version Integer Primary Key Check ( Version = 2 ) )"},
      {5,
       "create table ledger_overlay_whole_receipts(scope_key text not null,receipt_id text not "
       "null,request_digest text not null,request_body text not null,result text not null,result_digest text "
       "not null,primary key(scope_key,receipt_id),foreign key(scope_key) references "
       "ledger_overlay_scopes(scope_key))"},
  };
  for (const auto& [table, variant] : variants) {
    auto db = memory();
    six_with(db, table, variant);
    EXPECT_EQ(code_of(overlay_schema_check(db)), "count 6") << variant;
    EXPECT_TRUE(overlay_tables_create(db)) << variant;
  }
}

TEST(OverlayTables, EveryOtherShapeIsRefused) {
  auto replace = [](std::string text, const std::string& from, const std::string& to) {
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  struct Case {
    std::string name;
    std::function<void(base::Db&)> make;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"an extra column",
       [&](base::Db& db) { six_with(db, 1, replace(table_sql(1), "revision INTEGER", "note TEXT,revision INTEGER")); },
       "TARGET_NOT_STONELEAF"},
      {"a missing NOT NULL",
       [&](base::Db& db) { six_with(db, 2, replace(table_sql(2), "body TEXT NOT NULL", "body TEXT")); },
       "TARGET_NOT_STONELEAF"},
      {"another column order",
       [&](base::Db& db) {
         six_with(db, 1, replace(table_sql(1), "owner_hash TEXT NOT NULL,account_hash", "account_hash TEXT NOT "
                                                                                          "NULL,owner_hash"));
       },
       "TARGET_NOT_STONELEAF"},
      {"an extra column in a whole-listing table",
       [&](base::Db& db) { six_with(db, 5, replace(table_sql(5), "result_digest TEXT NOT NULL,", "result_digest "
                                                                                                "TEXT NOT NULL,x "
                                                                                                "TEXT,")); },
       "TARGET_NOT_STONELEAF"},
      {"three of the four first-generation tables",
       [](base::Db& db) {
         first_generation(db);
         raw_exec(db, "DROP TABLE ledger_overlay_batches");
       },
       "TARGET_NOT_STONELEAF"},
      {"one of the two whole-listing tables",
       [](base::Db& db) {
         first_generation(db);
         raw_exec(db, table_sql(4));
         raw_exec(db, "INSERT INTO ledger_overlay_whole_protocol(version) VALUES(2)");
       },
       "TARGET_NOT_STONELEAF"},
      {"the whole-listing pair without the first generation", [](base::Db& db) { whole_generation(db); },
       "TARGET_NOT_STONELEAF"},
      {"an empty protocol table",
       [](base::Db& db) {
         first_generation(db);
         whole_generation(db);
         raw_exec(db, "DELETE FROM ledger_overlay_protocol");
       },
       "TARGET_NOT_STONELEAF"},
      {"an empty whole-listing protocol table",
       [](base::Db& db) {
         first_generation(db);
         whole_generation(db);
         raw_exec(db, "DELETE FROM ledger_overlay_whole_protocol");
       },
       "TARGET_NOT_STONELEAF"},
      {"an empty protocol table in a first-generation store",
       [](base::Db& db) {
         first_generation(db);
         raw_exec(db, "DELETE FROM ledger_overlay_protocol");
       },
       "TARGET_NOT_STONELEAF"},
      {"a view in place of a table",
       [](base::Db& db) {
         for (std::size_t t = 0; t < 3; ++t) raw_exec(db, table_sql(t));
         raw_exec(db, "INSERT INTO ledger_overlay_protocol(version) VALUES(1)");
         raw_exec(db, "CREATE VIEW ledger_overlay_batches AS SELECT 1");
       },
       "STORAGE_ERROR"},
      {"an index named like a whole-listing table",
       [](base::Db& db) {
         first_generation(db);
         whole_generation(db);
         raw_exec(db, "DROP TABLE ledger_overlay_whole_receipts");
         raw_exec(db, "CREATE INDEX ledger_overlay_whole_receipts ON ledger_overlay_scopes(revision)");
       },
       "STORAGE_ERROR"},
  };
  for (const auto& c : cases) {
    auto db = memory();
    c.make(db);
    EXPECT_EQ(code_of(overlay_schema_check(db)), c.code) << c.name;
    // Creation runs the check first and adds nothing to a refused store.
    const auto objects = count(db, "SELECT count(*) FROM sqlite_master");
    auto created = overlay_tables_create(db);
    ASSERT_FALSE(created) << c.name;
    EXPECT_EQ(created.error().code, c.code) << c.name;
    EXPECT_EQ(count(db, "SELECT count(*) FROM sqlite_master"), objects) << c.name;
  }
}

TEST(OverlayTables, PreflightAcceptsOnlyACompleteCurrentStore) {
  struct Case {
    std::string name;
    int version;
    std::function<void(base::Db&)> change;
    std::string code;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"version 6", 6, [](base::Db&) {}, ""},
      {"version 5", 5, [](base::Db&) {}, ""},
      {"version 4", 4, [](base::Db&) {}, ""},
      {"user version 3", 6, [](base::Db& db) { raw_exec(db, "PRAGMA user_version=3"); }, "TARGET_NOT_STONELEAF"},
      {"user version 7", 6, [](base::Db& db) { raw_exec(db, "PRAGMA user_version=7"); }, "TARGET_NOT_STONELEAF"},
      {"application id 0", 6, [](base::Db& db) { raw_exec(db, "PRAGMA application_id=0"); },
       "TARGET_NOT_STONELEAF"},
      {"restore tables a version 4 store has no place for", 4,
       [](base::Db& db) { create_group(db, ledger_restore_tables()); }, "TARGET_NOT_STONELEAF"},
      {"first-generation overlay only", 6,
       [](base::Db& db) {
         raw_exec(db, "DROP TABLE ledger_overlay_whole_receipts; DROP TABLE ledger_overlay_whole_protocol;");
       },
       "TARGET_NOT_STONELEAF"},
      {"no initial-inventory tables", 6,
       [](base::Db& db) {
         for (auto it = ledger_initial_inventory_tables().rbegin(); it != ledger_initial_inventory_tables().rend();
              ++it)
           raw_exec(db, "DROP TABLE " + std::string(it->name));
       },
       "TARGET_NOT_STONELEAF"},
      {"a damaged overlay definition", 6,
       [](base::Db& db) {
         raw_exec(db, "DROP TABLE ledger_overlay_whole_protocol; CREATE TABLE ledger_overlay_whole_protocol(version "
                      "INTEGER PRIMARY KEY); INSERT INTO ledger_overlay_whole_protocol VALUES(2);");
       },
       "TARGET_NOT_STONELEAF"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto path = dir.file("legacy.sqlite3");
    make_fixture(path, c.version);
    auto db = raw_open(path);
    c.change(db);
    auto ok = overlay_store_preflight(db);
    EXPECT_EQ(ok ? std::string() : ok.error().code, c.code) << c.name;
  }
}

TEST(OverlayTables, RecordUpsertReplacesBodyAndDigestInPlace) {
  auto db = memory();
  ASSERT_TRUE(overlay_tables_create(db));
  raw_exec(db, "INSERT INTO ledger_overlay_scopes VALUES('s','w','o','a',0)");
  base::StmtCache statements(db);
  ASSERT_TRUE(overlay_record_upsert(statements, "s", "sales", "k", "{\"a\":1}", "d1"));
  ASSERT_TRUE(overlay_record_upsert(statements, "s", "units", "k", "{}", "d0"));
  ASSERT_TRUE(overlay_record_upsert(db, "s", "sales", "k", "{\"a\":2}", "d2"));
  EXPECT_EQ(count(db, "SELECT count(*) FROM ledger_overlay_records"), 2);
  EXPECT_EQ(db.query_one("SELECT body||'/'||body_digest FROM ledger_overlay_records WHERE kind='sales'", {},
                         [](const base::Stmt& s) { return s.text(0); })
                .value()
                .value(),
            "{\"a\":2}/d2");
  // The statement is a plain write: a constraint failure is STORAGE_ERROR.
  raw_exec(db, "PRAGMA foreign_keys=ON");
  auto orphan = overlay_record_upsert(statements, "missing", "sales", "k", "{}", "d");
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().code, "STORAGE_ERROR");
}

}  // namespace
}  // namespace nivra::legacy
