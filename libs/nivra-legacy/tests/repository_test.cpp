#include "nivra-legacy/repository.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "nivra-legacy/ledger_schema.hpp"
#include "test_support.hpp"

namespace nivra::legacy {
namespace {

using testing::count;
using testing::file_sha;
using testing::make_fixture;
using testing::raw_exec;
using testing::raw_open;
using testing::TempDir;

std::int64_t table_count(base::Db& db) {
  return count(db, "SELECT count(*) FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%'");
}

void expect_current(base::Db& db) {
  EXPECT_EQ(db.application_id().value(), kLedgerApplicationId);
  EXPECT_EQ(db.user_version().value(), 6);
  EXPECT_EQ(table_count(db), 22);
  EXPECT_EQ(db.journal_mode().value(), "wal");
}

TEST(LegacyStoreOpen, MissingPathBecomesAVersion6Store) {
  TempDir dir;
  const auto path = dir.file("a/b/legacy.sqlite3");
  auto store = legacy_store_open_create(path);
  ASSERT_TRUE(store) << store.error().code;
  EXPECT_FALSE(store->manual_layer());
  expect_current(store->db());
  EXPECT_EQ(count(store->db(), "SELECT count(*) FROM ledger_overlay_protocol WHERE version=1"), 1);
  EXPECT_EQ(count(store->db(), "SELECT count(*) FROM ledger_overlay_whole_protocol WHERE version=2"), 1);
  EXPECT_EQ(count(store->db(), "SELECT count(*) FROM initial_inventory_protocol WHERE version=1"), 1);
  EXPECT_EQ(count(store->db(), "SELECT count(*) FROM legacy_scopes"), 0);
  EXPECT_TRUE(ledger_store_identity_check(*store));

  // Opening again, verified and read-only, finds the same store.
  auto verified = legacy_store_open(path, nullptr);
  ASSERT_TRUE(verified) << verified.error().code;
  EXPECT_TRUE(verified->manual_layer());
  auto reader = legacy_store_open_reader(path, nullptr);
  ASSERT_TRUE(reader) << reader.error().code;
  EXPECT_TRUE(reader->manual_layer());
}

TEST(LegacyStoreOpen, ForeignAndDamagedFilesAreRefusedUntouched) {
  struct Case {
    std::string name;
    std::function<void(const std::string&)> make;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"empty file", [](const std::string& p) { std::ofstream(p).close(); }, "TARGET_NOT_STONELEAF"},
      {"foreign id",
       [](const std::string& p) {
         auto db = raw_open(p);
         raw_exec(db, "PRAGMA application_id=1313229901; CREATE TABLE t(a)");
       },
       "TARGET_NOT_STONELEAF"},
      {"id 0 with a table",
       [](const std::string& p) {
         auto db = raw_open(p);
         raw_exec(db, "CREATE TABLE t(a)");
       },
       "TARGET_NOT_STONELEAF"},
      {"extra index",
       [](const std::string& p) {
         make_fixture(p, 6);
         auto db = raw_open(p);
         raw_exec(db, "CREATE INDEX extra ON legacy_records(body)");
       },
       "TARGET_NOT_STONELEAF"},
      {"version 7",
       [](const std::string& p) {
         make_fixture(p, 6);
         auto db = raw_open(p);
         raw_exec(db, "PRAGMA user_version=7");
       },
       "TARGET_NOT_STONELEAF"},
      {"version 0",
       [](const std::string& p) {
         make_fixture(p, 6);
         auto db = raw_open(p);
         raw_exec(db, "PRAGMA user_version=0");
       },
       "TARGET_NOT_STONELEAF"},
      {"version 4 without stored history",
       [](const std::string& p) {
         make_fixture(p, 4);
         auto db = raw_open(p);
         raw_exec(db, "DROP TABLE legacy_stored_history");
       },
       "TARGET_NOT_STONELEAF"},
      {"base table with an extra column",
       [](const std::string& p) {
         make_fixture(p, 6);
         auto db = raw_open(p);
         raw_exec(db, "ALTER TABLE legacy_pending ADD COLUMN extra TEXT");
       },
       "TARGET_NOT_STONELEAF"},
      {"partial overlay",
       [](const std::string& p) {
         make_fixture(p, 2, 4);
         auto db = raw_open(p);
         raw_exec(db, "DROP TABLE ledger_overlay_batches");
       },
       "TARGET_NOT_STONELEAF"},
      {"overlay protocol at the wrong version",
       [](const std::string& p) {
         make_fixture(p, 6);
         auto db = raw_open(p);
         raw_exec(db, "DELETE FROM ledger_overlay_protocol");
       },
       "TARGET_NOT_STONELEAF"},
      {"manual entry without verification",
       [](const std::string& p) {
         make_fixture(p, 6);
         auto db = raw_open(p);
         raw_exec(db, "INSERT INTO ledger_manual_intents VALUES('k','c','{}','d','prepared',1)");
       },
       "BACKUP_INVALID"},
      {"truncated file",
       [](const std::string& p) {
         make_fixture(p, 6);
         { auto db = raw_open(p); raw_exec(db, "PRAGMA wal_checkpoint(TRUNCATE); PRAGMA journal_mode=DELETE;"); }
         std::filesystem::resize_file(p, 1024);
       },
       "STORAGE_ERROR"},
      {"flipped header bytes",
       [](const std::string& p) {
         make_fixture(p, 6);
         { auto db = raw_open(p); raw_exec(db, "PRAGMA wal_checkpoint(TRUNCATE); PRAGMA journal_mode=DELETE;"); }
         std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(0);
         f.write("XQLite", 6);
       },
       "STORAGE_ERROR"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto path = dir.file("legacy.sqlite3");
    c.make(path);
    const auto before = file_sha(path);
    auto store = legacy_store_open_create(path);
    ASSERT_FALSE(store) << c.name;
    EXPECT_EQ(store.error().code, c.code) << c.name;
    EXPECT_EQ(store.error().message, ledger_error_new(c.code).message);
    EXPECT_EQ(file_sha(path), before) << c.name;
  }
}

TEST(LegacyStoreOpen, WhitespaceAndCaseInStoredDefinitionsPass) {
  TempDir dir;
  const auto path = dir.file("legacy.sqlite3");
  make_fixture(path, 6);
  {
    auto db = raw_open(path);
    raw_exec(db, "DROP TABLE legacy_pending; create table legacy_pending (scope_key text not null,\n\tworkspace TEXT "
                 "NOT NULL, command_id Text Not Null, request_hash TEXT NOT NULL, body TEXT NOT NULL, primary key "
                 "(scope_key, command_id))");
  }
  EXPECT_TRUE(legacy_store_open_create(path));
}

TEST(LegacyStoreOpen, OlderVersionsUpgradeWholeWithTheirRows) {
  struct Case {
    int version;
    int overlay;
  };
  const Case cases[] = {{1, 0}, {1, 4}, {1, 6}, {2, 0}, {2, 4}, {2, 6}, {3, 6}, {4, 6}, {5, 6}};
  for (bool verify : {false, true}) {
    for (const auto& c : cases) {
      TempDir dir;
      const auto path = dir.file("legacy.sqlite3");
      make_fixture(path, c.version, c.overlay);
      {
        auto db = raw_open(path);
        raw_exec(db, "INSERT INTO legacy_scopes VALUES('k','w','o','a',3,'f','d','s');"
                     "INSERT INTO legacy_records VALUES('k','units','u1','{}');"
                     "INSERT INTO legacy_pending VALUES('k','w','c','h','{}');");
      }
      auto store = legacy_store_open_inner(path, nullptr, verify);
      ASSERT_TRUE(store) << c.version << "/" << c.overlay << ": " << store.error().code;
      expect_current(store->db());
      EXPECT_EQ(count(store->db(), "SELECT revision FROM legacy_scopes WHERE scope_key='k'"), 3);
      EXPECT_EQ(count(store->db(), "SELECT count(*) FROM legacy_records"), 1);
      EXPECT_EQ(count(store->db(), "SELECT count(*) FROM legacy_pending"), 1);
      EXPECT_EQ(count(store->db(), "SELECT count(*) FROM ledger_overlay_whole_protocol"), 1);
    }
  }
}

TEST(LegacyStoreOpen, ReaderChecksWithoutUpgrading) {
  for (int version : {1, 2, 3}) {
    TempDir dir;
    const auto path = dir.file("legacy.sqlite3");
    make_fixture(path, version);
    const auto before = file_sha(path);
    auto reader = legacy_store_open_reader(path, nullptr);
    ASSERT_FALSE(reader);
    EXPECT_EQ(reader.error().code, "TARGET_NOT_STONELEAF");
    EXPECT_EQ(file_sha(path), before);
  }
  TempDir dir;
  const auto path = dir.file("legacy.sqlite3");
  EXPECT_EQ(legacy_store_open_reader(path, nullptr).error().code, "TARGET_NOT_STONELEAF");
  EXPECT_FALSE(std::filesystem::exists(path));
  make_fixture(path, 4);
  auto reader = legacy_store_open_reader(path, nullptr);
  ASSERT_TRUE(reader) << reader.error().code;
  EXPECT_FALSE(reader->manual_layer());
  EXPECT_EQ(reader->db().user_version().value(), 4);
  EXPECT_TRUE(ledger_store_identity_check(*reader));
}

TEST(LegacyStoreOpen, VerifiedOpenRefusesAnUnsoundManualLayer) {
  TempDir dir;
  const auto path = dir.file("legacy.sqlite3");
  make_fixture(path, 6);
  {
    auto db = raw_open(path);
    raw_exec(db, "INSERT INTO ledger_manual_intents VALUES('k','c','{}','d','prepared',1)");
  }
  EXPECT_EQ(legacy_store_open(path, nullptr).error().code, "BACKUP_INVALID");
  EXPECT_EQ(legacy_store_open_reader(path, nullptr).error().code, "BACKUP_INVALID");
}

TEST(LegacyStoreCommit, ARefusingGuardLeavesNothingWritten) {
  TempDir dir;
  const auto path = dir.file("legacy.sqlite3");
  auto refusing = testing::guard_of([](base::Tx&) -> base::Status { return std::unexpected(ledger_error_new("WORK_BUSY")); });
  auto created = legacy_store_open(path, refusing);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().code, "WORK_BUSY");
  // The creation did not commit: an empty file with id 0 stays, and is refused from now on.
  {
    auto db = raw_open(path);
    EXPECT_EQ(db.application_id().value(), 0);
    EXPECT_EQ(table_count(db), 0);
  }
  EXPECT_EQ(legacy_store_open_create(path).error().code, "TARGET_NOT_STONELEAF");

  TempDir other;
  const auto old = other.file("legacy.sqlite3");
  make_fixture(old, 2, 0);
  EXPECT_EQ(legacy_store_open(old, refusing).error().code, "WORK_BUSY");
  auto db = raw_open(old);
  EXPECT_EQ(db.user_version().value(), 2);
  EXPECT_EQ(table_count(db), 4);
  // A guard that commits lets the write through.
  auto passing = testing::guard_of([](base::Tx& tx) { return tx.commit(); });
  auto store = legacy_store_open(old, passing);
  ASSERT_TRUE(store) << store.error().code;
  EXPECT_EQ(store->guard(), passing);
  auto swapped = legacy_store_with_guard(std::move(*store), nullptr);
  EXPECT_FALSE(swapped.guard());
}

TEST(LegacyStoreLimits, RowAndByteLimitsHoldAtTheBoundary) {
  TempDir dir;
  const auto path = dir.file("legacy.sqlite3");
  {
    auto store = legacy_store_open_create(path);
    ASSERT_TRUE(store);
  }
  {
    // The three protocol rows count too.
    auto db = raw_open(path);
    raw_exec(db, "BEGIN; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<99997) "
                 "INSERT INTO legacy_pending SELECT 'k','',i,'','' FROM n; COMMIT;");
  }
  ASSERT_TRUE(legacy_store_open_create(path));
  {
    auto db = raw_open(path);
    raw_exec(db, "INSERT INTO legacy_pending VALUES('k','','extra','','')");
  }
  EXPECT_EQ(legacy_store_open_create(path).error().code, "LIMIT_EXCEEDED");
  EXPECT_EQ(legacy_store_open(path, nullptr).error().code, "LIMIT_EXCEEDED");
  EXPECT_EQ(legacy_store_open_reader(path, nullptr).error().code, "LIMIT_EXCEEDED");

  TempDir bytes_dir;
  const auto bytes_path = bytes_dir.file("legacy.sqlite3");
  { ASSERT_TRUE(legacy_store_open_create(bytes_path)); }
  {
    auto db = raw_open(bytes_path);
    auto totals = ledger_fixed_tables_verify(db);
    ASSERT_TRUE(totals);
    // One row whose values bring the bytes to exactly the limit: 'k' and 'w' are 1 byte each.
    const std::int64_t body = kLedgerByteLimit - totals->bytes - 2;
    raw_exec(db, "INSERT INTO legacy_pending VALUES('k','w','','',zeroblob(" + std::to_string(body) + "))");
  }
  ASSERT_TRUE(legacy_store_open_create(bytes_path));
  {
    auto db = raw_open(bytes_path);
    raw_exec(db, "UPDATE legacy_pending SET workspace='ww'");
  }
  EXPECT_EQ(legacy_store_open_create(bytes_path).error().code, "LIMIT_EXCEEDED");
}

// A child process runs `body` and the parent waits for it; returns its wait status.
int in_child(const std::function<void()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    body();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

TEST(LegacyStoreCrash, AWriterKilledMidUpgradeLeavesTheOldVersion) {
  TempDir dir;
  const auto path = dir.file("legacy.sqlite3");
  make_fixture(path, 3);
  const int status = in_child([&] {
    // Every table of the upgrade is written; the process dies at the commit.
    auto dying = testing::guard_of([](base::Tx&) -> base::Status {
      ::kill(::getpid(), SIGKILL);
      return {};
    });
    (void)legacy_store_open(path, dying);
  });
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  {
    auto db = raw_open(path);
    EXPECT_EQ(db.user_version().value(), 3);
    EXPECT_EQ(table_count(db), 16);
  }
  auto store = legacy_store_open(path, nullptr);
  ASSERT_TRUE(store) << store.error().code;
  expect_current(store->db());
}

TEST(LegacyStoreCrash, TwoProcessesOpeningOneOldFile) {
  TempDir dir;
  const auto path = dir.file("legacy.sqlite3");
  make_fixture(path, 2, 0);
  int ready[2];
  int go[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The first opener holds the write lock at its commit until told to go on.
    auto waiting = testing::guard_of([&](base::Tx& tx) {
      char c = 'r';
      (void)!::write(ready[1], &c, 1);
      (void)!::read(go[0], &c, 1);
      return tx.commit();
    });
    ::_exit(legacy_store_open(path, waiting) ? 0 : 1);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  // The second meets the lock past the busy timeout.
  auto second = legacy_store_open(path, nullptr);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code, "STORAGE_ERROR");
  ASSERT_EQ(::write(go[1], &c, 1), 1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  auto again = legacy_store_open(path, nullptr);
  ASSERT_TRUE(again) << again.error().code;
  expect_current(again->db());
  for (int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);
}

}  // namespace
}  // namespace nivra::legacy
