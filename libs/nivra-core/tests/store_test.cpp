// The store file: creation, migration from older versions, refusal of newer ones,
// member binding, and a commit guard that refuses.
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "nivra-core/errors.hpp"
#include "nivra-core/items.hpp"
#include "nivra-core/store.hpp"
#include "test_support.hpp"

namespace nivra::core {
namespace {

using testing::sql;
using testing::TempDir;

TEST(StoreOpen, NewFileReachesVersionFourInWalMode) {
  TempDir dir;
  auto path = dir.path() / "deep" / "folder" / "stoneleaf-v1.sqlite";
  ASSERT_TRUE(store_open(path).has_value());
  EXPECT_EQ(sql(path, "PRAGMA user_version"), "4");
  EXPECT_EQ(sql(path, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(sql(path, "SELECT count(*) FROM sqlite_master WHERE name IN ('inventory_scope_order',"
                      "'inventory_scope_status_order','native_outbox')"),
            "3");
  ASSERT_TRUE(store_open(path).has_value());  // a second open changes nothing
  EXPECT_EQ(sql(path, "PRAGMA user_version"), "4");
}

TEST(StoreOpen, VersionOneFileIsMigratedKeepingRows) {
  TempDir dir;
  auto path = dir.path() / "stoneleaf-v1.sqlite";
  sql(path,
      "CREATE TABLE inventory(id TEXT NOT NULL, workspace TEXT NOT NULL, name TEXT NOT NULL, sku TEXT NOT NULL, "
      "size TEXT NOT NULL, quantity INTEGER NOT NULL CHECK(quantity BETWEEN 1 AND 9999), buy_price INTEGER, "
      "buy_date TEXT NOT NULL, store TEXT NOT NULL, memo TEXT NOT NULL, status TEXT NOT NULL, revision INTEGER "
      "NOT NULL, created_at TEXT NOT NULL, updated_at TEXT NOT NULL, PRIMARY KEY(workspace,id));"
      "CREATE INDEX inventory_scope_status ON inventory(workspace,status,updated_at DESC);"
      "CREATE TABLE workspace_revisions(workspace TEXT PRIMARY KEY, revision INTEGER NOT NULL);"
      "CREATE TABLE command_journal(workspace TEXT NOT NULL, command_id TEXT NOT NULL, digest TEXT NOT NULL, "
      "result TEXT NOT NULL, PRIMARY KEY(workspace,command_id));"
      "CREATE TABLE app_meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);"
      "INSERT INTO inventory VALUES('old-row-1','lab-main','a','b','M',1,NULL,'2026-01-01','','','in_stock',1,"
      "'2026-01-01T00:00:00+00:00','2026-01-01T00:00:00+00:00');"
      "INSERT INTO command_journal VALUES('lab-main','old-cmd-1','00','{}');"
      "PRAGMA user_version=1;");
  ASSERT_TRUE(store_open(path).has_value());
  EXPECT_EQ(sql(path, "PRAGMA user_version"), "4");
  EXPECT_EQ(sql(path, "SELECT count(*) FROM command_journal WHERE kind IS NULL"), "1");
  EXPECT_EQ(sql(path, "SELECT count(*) FROM inventory WHERE product_id IS NULL"), "1");
  EXPECT_EQ(sql(path, "SELECT count(*) FROM sqlite_master WHERE name='inventory_scope_status'"), "0");
  EXPECT_EQ(sql(path, "SELECT count(*) FROM sqlite_master WHERE name='native_outbox'"), "1");
}

TEST(StoreOpen, NewerOrInconsistentFilesAreRefusedUntouched) {
  TempDir dir;
  auto v5 = dir.path() / "v5.sqlite";
  sql(v5, "CREATE TABLE x(a); INSERT INTO x VALUES(1); PRAGMA user_version=5;");
  auto before = testing::file_bytes(v5);
  auto r = store_open(v5);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, "STORAGE_ERROR");
  EXPECT_EQ(testing::file_bytes(v5), before);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "v5.sqlite-wal"));

  // Version 2 with a native_outbox table already present stops at version 2.
  auto v2 = dir.path() / "v2.sqlite";
  ASSERT_TRUE(store_open(v2).has_value());
  sql(v2, "DROP INDEX inventory_scope_order; DROP INDEX inventory_scope_status_order; PRAGMA user_version=2;");
  auto r2 = store_open(v2);
  ASSERT_FALSE(r2.has_value());
  EXPECT_EQ(r2.error().code, "STORAGE_ERROR");
  EXPECT_EQ(sql(v2, "PRAGMA user_version"), "2");
}

TEST(StoreOpen, DamagedFilesAreRefusedUntouched) {
  TempDir dir;
  auto good = dir.path() / "good.sqlite";
  ASSERT_TRUE(store_open(good).has_value());
  sql(good, "PRAGMA wal_checkpoint(TRUNCATE)");
  auto bytes = testing::file_bytes(good);
  struct {
    const char* name;
    std::string content;
  } cases[] = {{"not-sqlite.sqlite", std::string(8192, 'x')},
               {"truncated.sqlite", bytes.substr(0, 100)},
               {"flipped-header.sqlite", [&] {
                  auto b = bytes;
                  b[0] ^= 0x20;  // "SQLite format 3" no longer matches
                  return b;
                }()}};
  for (const auto& c : cases) {
    auto path = dir.path() / c.name;
    std::ofstream(path, std::ios::binary) << c.content;
    auto r = store_open(path);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), errors::storage()) << c.name;
    EXPECT_EQ(testing::file_bytes(path), c.content) << c.name;
  }
}

TEST(StoreOpen, ConcurrentBindingsMigrateTheMemberFileOnce) {
  TempDir dir;
  auto base_store = store_open(dir.path() / "stoneleaf-v1.sqlite");
  ASSERT_TRUE(base_store);
  std::string key(64, 'c');
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] { ok += store_open_for_member(*base_store, key).has_value() ? 1 : 0; });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 4);
  EXPECT_EQ(sql(dir.path() / "members" / key / "stoneleaf-v1.sqlite", "PRAGMA user_version"), "4");
}

// A writer killed inside its transaction leaves nothing: the next open recovers the
// file at its last committed state.
TEST(StoreOpen, WriterKilledMidTransactionLeavesNoTrace) {
  testing::StoreFixture fx;
  ASSERT_TRUE(create_item(fx.store, "lab-main", "command-0001", testing::sample_input()));
  pid_t child = fork();
  if (child == 0) {
    sqlite3* db = nullptr;
    sqlite3_open(fx.file().c_str(), &db);
    sqlite3_exec(db,
                 "BEGIN IMMEDIATE; UPDATE inventory SET quantity=7; "
                 "INSERT INTO workspace_revisions VALUES('lab-alt',9);",
                 nullptr, nullptr, nullptr);
    _exit(0);  // no COMMIT, no close
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(store_open(fx.file()).has_value());
  EXPECT_EQ(sql(fx.file(), "SELECT quantity FROM inventory"), "2");
  EXPECT_EQ(sql(fx.file(), "SELECT count(*) FROM workspace_revisions WHERE workspace='lab-alt'"), "0");
  EXPECT_TRUE(create_item(fx.store, "lab-main", "command-0002", testing::sample_input()));
}

TEST(StoreOpen, MemberBinding) {
  TempDir dir;
  auto base_store = store_open(dir.path() / "stoneleaf-v1.sqlite");
  ASSERT_TRUE(base_store);
  std::string key(64, 'a');
  std::string upper = key, non_hex = key;
  upper.back() = 'A';
  non_hex.back() = 'g';
  EXPECT_TRUE(store_open_for_member(*base_store, key));
  for (const std::string& bad : {key.substr(1), key + "a", upper, non_hex})
    EXPECT_EQ(store_open_for_member(*base_store, bad).error().code, "INVALID_INPUT") << bad;
  auto bound = store_open_for_member(*base_store, key);
  ASSERT_TRUE(bound);
  EXPECT_EQ(bound->path, dir.path() / "members" / key / "stoneleaf-v1.sqlite");
  EXPECT_EQ(sql(bound->path, "PRAGMA user_version"), "4");
  EXPECT_TRUE(store_open_for_member(*bound, key).has_value());
  auto other = store_open_for_member(*bound, std::string(64, 'b'));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().code, "INVALID_INPUT");
}

class RefusingGuard final : public CommitGuard {
 public:
  Status commit(base::Tx&) override { return base::fail("AUTH_REQUIRED", "refused"); }
};

TEST(StoreOpen, RefusedCommitLeavesNoTraceAndPassesTheGuardsError) {
  testing::StoreFixture fx;
  auto guarded = store_set_authority(fx.store, std::make_shared<RefusingGuard>());
  auto r = create_item(guarded, "lab-main", "command-0001", testing::sample_input());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (Error{"AUTH_REQUIRED", "refused"}));
  EXPECT_EQ(sql(fx.file(), "SELECT count(*) FROM inventory"), "0");
  EXPECT_EQ(sql(fx.file(), "SELECT count(*) FROM command_journal"), "0");
  // The same command id runs afresh without the guard.
  EXPECT_TRUE(create_item(fx.store, "lab-main", "command-0001", testing::sample_input()));
}

}  // namespace
}  // namespace nivra::core
