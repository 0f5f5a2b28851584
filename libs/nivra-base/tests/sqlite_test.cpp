#include "nivra-base/sqlite.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <set>
#include <string>

using namespace nivra::base;
namespace fs = std::filesystem;

namespace {

class SqliteTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = testing::TempDir() + "sqlite_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(std::string_view name) const { return (dir_ / name).string(); }

  static Db open_rw(const std::string& p, ErrorPolicy policy = {}) {
    auto db = Db::open(p, {.policy = std::move(policy)});
    EXPECT_TRUE(db.has_value()) << db.error().message;
    return std::move(*db);
  }
  static Db memory() {
    auto db = Db::open_memory();
    EXPECT_TRUE(db.has_value());
    return std::move(*db);
  }
  static std::int64_t count(Db& db, std::string_view table) {
    auto n = db.query_i64("SELECT count(*) FROM " + std::string(table));
    EXPECT_TRUE(n && *n) << (n ? "" : n.error().message);
    return n && *n ? **n : -1;
  }

  fs::path dir_;
};

TEST_F(SqliteTest, BindingChecksCountAndUnsignedRangeBeforeRunning) {
  Db db = memory();
  ASSERT_TRUE(db.exec_batch("CREATE TABLE t(a INTEGER, b TEXT)"));
  const std::uint64_t max_signed = std::numeric_limits<std::int64_t>::max();
  struct Case {
    const char* what;
    std::function<Result<std::int64_t>()> run;
    bool ok;
  };
  const Case cases[] = {
      {"exact count", [&] { return db.exec("INSERT INTO t VALUES(?,?)", {1, "x"}); }, true},
      {"one fewer", [&] { return db.exec("INSERT INTO t VALUES(?,?)", {1}); }, false},
      {"one more", [&] { return db.exec("INSERT INTO t VALUES(?,?)", {1, "x", 2}); }, false},
      {"none for a parameter", [&] { return db.exec("INSERT INTO t VALUES(?1,'n')"); }, false},
      {"numbered reused", [&] { return db.exec("INSERT INTO t VALUES(?1,?1)", {7}); }, true},
      {"u64 at 2^63-1", [&] { return db.exec("INSERT INTO t VALUES(?,'u')", {max_signed}); }, true},
      {"u64 above 2^63-1", [&] { return db.exec("INSERT INTO t VALUES(?,'u')", {max_signed + 1}); }, false},
  };
  std::int64_t rows = 0;
  for (const auto& c : cases) {
    auto r = c.run();
    EXPECT_EQ(r.has_value(), c.ok) << c.what;
    if (r) rows += *r;
    EXPECT_EQ(count(db, "t"), rows) << c.what << ": a refused statement must not run";
  }
}

TEST_F(SqliteTest, ExecRefusesRowsAndBatchIgnoresThem) {
  Db db = open_rw(path("a.sqlite3"));
  ASSERT_TRUE(db.exec_batch("PRAGMA journal_mode=WAL; CREATE TABLE t(a); ; INSERT INTO t VALUES(1);"));
  auto select = db.exec("SELECT a FROM t");
  ASSERT_FALSE(select);
  auto none = db.exec("UPDATE t SET a=2 WHERE a=99");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0);
  // A batch stops at its first failure.
  EXPECT_FALSE(db.exec_batch("INSERT INTO t VALUES(2); INSERT INTO missing VALUES(1); INSERT INTO t VALUES(3);"));
  EXPECT_EQ(count(db, "t"), 2);
  // One statement per prepare.
  EXPECT_FALSE(db.exec("INSERT INTO t VALUES(4); INSERT INTO t VALUES(5)"));
}

// Each case stores a value in a typed column and reads it with one getter.
TEST_F(SqliteTest, GettersEnforceStorageClassRangeAndNull) {
  Db db = memory();
  ASSERT_TRUE(db.exec_batch("CREATE TABLE v(i INTEGER, s TEXT, b BLOB)"));
  using Getter = std::function<bool(const Stmt&)>;
  const Getter i64 = [](const Stmt& s) { return s.i64(0).has_value(); };
  const Getter u32 = [](const Stmt& s) { return s.u32(0).has_value(); };
  const Getter u64 = [](const Stmt& s) { return s.u64(0).has_value(); };
  const Getter flag = [](const Stmt& s) { return s.flag(0).has_value(); };
  const Getter text = [](const Stmt& s) { return s.text(0).has_value(); };
  const Getter text_opt = [](const Stmt& s) { return s.text_opt(0).has_value(); };
  const Getter i64_opt = [](const Stmt& s) { return s.i64_opt(0).has_value(); };
  const Getter blob = [](const Stmt& s) { return s.blob(0).has_value(); };
  const Getter past_end = [](const Stmt& s) { return s.i64(1).has_value(); };
  struct Case {
    const char* column;
    const char* value;
    const Getter* get;
    bool ok;
    const char* what;
  };
  const Case cases[] = {
      {"i", "'abc'", &i64, false, "INTEGER column holding TEXT"},
      {"i", "5", &i64, true, "INTEGER"},
      {"i", "5", &text, false, "INTEGER read as text"},
      {"s", "'5'", &i64, false, "numeric TEXT read as integer"},
      {"i", "1.5", &i64, false, "REAL read as integer"},
      {"i", "NULL", &i64, false, "NULL for a required integer"},
      {"i", "NULL", &i64_opt, true, "NULL for an optional integer"},
      {"s", "NULL", &text, false, "NULL for a required text"},
      {"s", "NULL", &text_opt, true, "NULL for an optional text"},
      {"i", "4294967295", &u32, true, "u32 upper bound"},
      {"i", "4294967296", &u32, false, "u32 one past"},
      {"i", "-1", &u32, false, "u32 negative"},
      {"i", "-1", &u64, false, "u64 negative"},
      {"i", "2", &flag, true, "flag"},
      {"s", "'1'", &flag, false, "flag from text"},
      {"b", "x'00ff'", &blob, true, "blob"},
      {"b", "x'00ff'", &text, false, "blob read as text"},
      {"s", "CAST(x'ff' AS TEXT)", &text, false, "text that is not UTF-8"},
      {"i", "1", &past_end, false, "column index past the row"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(db.exec_batch("DELETE FROM v"));
    ASSERT_TRUE(db.exec_batch(std::string("INSERT INTO v(") + c.column + ") VALUES(" + c.value + ")")) << c.what;
    auto r = db.query_one(std::string("SELECT ") + c.column + " FROM v", {},
                          [&](const Stmt& s) -> Result<bool> { return (*c.get)(s); });
    ASSERT_TRUE(r && *r) << c.what;
    EXPECT_EQ(**r, c.ok) << c.what;
  }
}

TEST_F(SqliteTest, CappedReadersRefuseOnePastTheCapWithoutTruncating) {
  Db db = memory();
  ASSERT_TRUE(db.exec_batch("CREATE TABLE c(s TEXT, b BLOB)"));
  const std::string stage(32, 's');
  ASSERT_TRUE(db.exec("INSERT INTO c VALUES(?,?)", {stage, Param::blob(stage)}));
  // "한" is three bytes: a cap inside a character still refuses rather than cuts.
  ASSERT_TRUE(db.exec("INSERT INTO c VALUES(?,NULL)", {"한글"}));
  struct Case {
    std::size_t row;
    bool blob;
    std::size_t cap;
    bool ok;
  };
  const Case cases[] = {{1, false, 32, true}, {1, false, 31, false}, {1, true, 32, true},
                        {1, true, 31, false}, {2, false, 6, true},   {2, false, 4, false}};
  for (const auto& c : cases) {
    auto r = db.query_one("SELECT s,b FROM c WHERE rowid=?", {c.row}, [&](const Stmt& s) {
      return c.blob ? s.blob(1, c.cap) : s.text(0, c.cap);
    });
    ASSERT_TRUE(r.has_value() || !c.ok);
    if (c.ok) {
      ASSERT_TRUE(*r);
      EXPECT_EQ((**r).size(), c.row == 1 ? 32u : 6u);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, kSqliteTextOverCapMessage);
      EXPECT_EQ(r.error().code, "STORAGE_ERROR");
    }
  }
}

TEST_F(SqliteTest, ValueCopiesEveryStorageClass) {
  Db db = memory();
  auto rows = db.query_rows("SELECT * FROM (VALUES(NULL),(3),(2.5),('t'),(x'01'))", {},
                            [](const Stmt& s) { return s.value(0); });
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 5u);
  EXPECT_EQ((*rows)[0].kind, SqliteValue::Kind::kNull);
  EXPECT_EQ((*rows)[1], (SqliteValue{SqliteValue::Kind::kInteger, 3, 0, ""}));
  EXPECT_EQ((*rows)[2].real, 2.5);
  EXPECT_EQ((*rows)[3], (SqliteValue{SqliteValue::Kind::kText, 0, 0, "t"}));
  EXPECT_EQ((*rows)[4], (SqliteValue{SqliteValue::Kind::kBlob, 0, 0, "\x01"}));
}

// Empty texts and blobs stay empty values (never NULL); an optional binds its value or NULL.
TEST_F(SqliteTest, BoundValuesKeepTheirStorageClass) {
  Db db = memory();
  const std::optional<std::string> none, some = "x";
  const std::optional<std::int64_t> no_number, number = 7;
  auto row = db.query_one("SELECT ?1,?2,?3,?4,?5,?6,?7", {std::string_view{}, std::string(), Param::blob({}), none,
                                                           some, no_number, number},
                          [](const Stmt& s) -> Result<std::vector<SqliteValue>> {
                            std::vector<SqliteValue> out;
                            for (int c = 0; c < 7; ++c) out.push_back(*s.value(c));
                            return out;
                          });
  ASSERT_TRUE(row && *row);
  using K = SqliteValue::Kind;
  const std::vector<SqliteValue> want = {{K::kText, 0, 0, ""}, {K::kText, 0, 0, ""},      {K::kBlob, 0, 0, ""},
                                         {K::kNull, 0, 0, ""}, {K::kText, 0, 0, "x"},     {K::kNull, 0, 0, ""},
                                         {K::kInteger, 7, 0, ""}};
  EXPECT_EQ(**row, want);
}

TEST_F(SqliteTest, OpenModesNeverCreateWhereTheyMustNot) {
  const std::string missing = path("missing.sqlite3");
  for (auto mode : {SqliteOpenMode::kReadOnly, SqliteOpenMode::kReadWrite}) {
    auto db = Db::open(missing, {.mode = mode, .policy = {"IO", "DAMAGE"}});
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().code, "IO");  // cannot open is storage trouble
    EXPECT_FALSE(fs::exists(missing));
    EXPECT_FALSE(fs::exists(missing + "-journal"));
  }
  {
    Db created = open_rw(missing);
    EXPECT_FALSE(created.existed_before_open());
    ASSERT_TRUE(created.exec_batch("CREATE TABLE t(a)"));
  }
  Db again = open_rw(missing);
  EXPECT_TRUE(again.existed_before_open());
  // An empty file is a file that existed.
  { std::ofstream(path("empty.sqlite3")); }
  EXPECT_TRUE(open_rw(path("empty.sqlite3")).existed_before_open());

  auto ro = Db::open(missing, {.mode = SqliteOpenMode::kReadOnly});
  ASSERT_TRUE(ro);
  EXPECT_FALSE(ro->exec("INSERT INTO t VALUES(1)"));
}

TEST_F(SqliteTest, ANewStoreAndItsSideFilesArePrivateWhateverTheUmask) {
  const mode_t old = ::umask(0);
  const std::string file = path("private.sqlite3");
  {
    Db db = open_rw(file);
    ASSERT_TRUE(db.exec_batch("PRAGMA journal_mode=WAL; CREATE TABLE t(a); INSERT INTO t VALUES(1)"));
    for (const std::string& name : {file, file + "-wal", file + "-shm"}) {
      struct stat st {};
      ASSERT_EQ(::stat(name.c_str(), &st), 0) << name;
      EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
    }
  }
  // A store that cannot be opened leaves no file of ours behind.
  auto refused = Db::open(path("no-such-folder/x.sqlite3"));
  EXPECT_FALSE(refused);
  ::umask(old);
}

TEST_F(SqliteTest, ConnectionSettings) {
  Db db = open_rw(path("s.sqlite3"));
  EXPECT_EQ(sqlite_app_id("NFLG"), 1313229895);
  EXPECT_EQ(sqlite_app_id("NSPD"), 1314082884);
  EXPECT_EQ(sqlite_app_id_tag(sqlite_app_id("NBID")), "NBID");
  ASSERT_TRUE(db.set_application_id(sqlite_app_id("NBID")));
  ASSERT_TRUE(db.set_user_version(6));
  EXPECT_EQ(db.application_id().value_or(0), 0x4e424944);
  EXPECT_EQ(db.user_version().value_or(0), 6);

  EXPECT_EQ(db.set_journal_mode(JournalMode::kWal).value_or(""), "wal");
  EXPECT_EQ(db.journal_mode().value_or(""), "wal");
  EXPECT_EQ(db.set_journal_mode(JournalMode::kRollback).value_or(""), "delete");
  ASSERT_TRUE(db.set_busy_timeout(150));
  ASSERT_TRUE(db.set_foreign_keys(true));
  ASSERT_TRUE(db.set_trusted_schema(false));
  ASSERT_TRUE(db.set_secure_delete(true));
  ASSERT_TRUE(db.set_defensive(true));
  ASSERT_TRUE(db.set_no_ckpt_on_close(true));
  EXPECT_EQ(db.set_max_page_count(1024).value_or(0), 1024);
  EXPECT_EQ(db.set_journal_size_limit(1048576).value_or(0), 1048576);
  EXPECT_EQ(db.query_i64("PRAGMA foreign_keys").value_or(std::nullopt), 1);
  EXPECT_EQ(db.query_i64("PRAGMA trusted_schema").value_or(std::nullopt), 0);

  ASSERT_TRUE(db.exec_batch("CREATE TABLE t(a); INSERT INTO t VALUES(1),(2);"));
  std::int64_t before = db.total_changes();
  ASSERT_TRUE(db.exec("UPDATE t SET a=a+1"));
  EXPECT_EQ(db.total_changes() - before, 2);

  ASSERT_TRUE(db.set_query_only(true));
  EXPECT_FALSE(db.exec("INSERT INTO t VALUES(3)"));
  ASSERT_TRUE(db.set_query_only(false));
  EXPECT_TRUE(db.exec("INSERT INTO t VALUES(3)"));
}

TEST_F(SqliteTest, FailureClassification) {
  struct Case {
    int rc;
    SqliteFailureKind kind;
  };
  const Case cases[] = {
      {SQLITE_BUSY, SqliteFailureKind::kStorage},        {SQLITE_BUSY_SNAPSHOT, SqliteFailureKind::kStorage},
      {SQLITE_LOCKED, SqliteFailureKind::kStorage},      {SQLITE_IOERR_FSYNC, SqliteFailureKind::kStorage},
      {SQLITE_FULL, SqliteFailureKind::kStorage},        {SQLITE_CANTOPEN, SqliteFailureKind::kStorage},
      {SQLITE_CORRUPT, SqliteFailureKind::kDamage},      {SQLITE_NOTADB, SqliteFailureKind::kDamage},
      {SQLITE_CONSTRAINT, SqliteFailureKind::kDamage},   {SQLITE_READONLY, SqliteFailureKind::kDamage},
      {SQLITE_ERROR, SqliteFailureKind::kDamage},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_sqlite_failure(c.rc), c.kind) << c.rc;

  // A second writer gives up after its busy timeout, as storage trouble.
  const ErrorPolicy policy{"STOCK_REQUEST_STORAGE", "STOCK_REQUEST_JOURNAL_DAMAGED"};
  Db a = open_rw(path("busy.sqlite3"), policy);
  Db b = open_rw(path("busy.sqlite3"), policy);
  ASSERT_TRUE(a.exec_batch("CREATE TABLE t(a TEXT)"));
  ASSERT_TRUE(b.set_busy_timeout(0));
  auto held = Tx::begin(a, TxMode::kImmediate);
  ASSERT_TRUE(held);
  auto refused = Tx::begin(b, TxMode::kImmediate);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "STOCK_REQUEST_STORAGE");
  EXPECT_EQ(b.last_result_code() & 0xff, SQLITE_BUSY);

  // A value that fails its getter is damage.
  ASSERT_TRUE(a.exec("INSERT INTO t VALUES('x')"));
  auto wrong = a.query_i64("SELECT a FROM t");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().code, "STOCK_REQUEST_JOURNAL_DAMAGED");
  EXPECT_EQ(a.last_failure_kind(), SqliteFailureKind::kDamage);
}

class RecordingGuard final : public CommitGuard {
 public:
  enum class Act { kCommit, kRefuse, kForget };
  explicit RecordingGuard(Act act) : act_(act) {}
  Status commit(Tx& tx) override {
    ++calls;
    switch (act_) {
      case Act::kCommit: return tx.commit();
      case Act::kRefuse: return fail("AUTH_REQUIRED", "refused");
      case Act::kForget: return {};
    }
    return {};
  }
  int calls = 0;

 private:
  Act act_;
};

TEST_F(SqliteTest, TransactionsRollBackUnlessCommitted) {
  Db db = open_rw(path("tx.sqlite3"));
  ASSERT_TRUE(db.exec_batch("CREATE TABLE t(a)"));
  struct Case {
    const char* what;
    std::function<Status(Tx&)> finish;
    bool committed;
    std::optional<std::string> code;
  };
  RecordingGuard commits(RecordingGuard::Act::kCommit), refuses(RecordingGuard::Act::kRefuse),
      forgets(RecordingGuard::Act::kForget);
  const Case cases[] = {
      {"dropped", [](Tx&) { return Status{}; }, false, std::nullopt},
      {"committed", [](Tx& tx) { return tx.commit(); }, true, std::nullopt},
      {"guard commits", [&](Tx& tx) { return tx.commit_through(commits); }, true, std::nullopt},
      {"guard refuses", [&](Tx& tx) { return tx.commit_through(refuses); }, false, "AUTH_REQUIRED"},
      {"guard forgets to commit", [&](Tx& tx) { return tx.commit_through(forgets); }, false, "STORAGE_ERROR"},
  };
  for (auto mode : {TxMode::kImmediate, TxMode::kDeferred}) {
    for (const auto& c : cases) {
      ASSERT_TRUE(db.exec_batch("DELETE FROM t"));
      {
        auto tx = Tx::begin(db, mode);
        ASSERT_TRUE(tx) << c.what;
        ASSERT_TRUE(db.exec("INSERT INTO t VALUES(1)"));
        ASSERT_TRUE(db.exec("INSERT INTO t VALUES(2)"));
        auto r = c.finish(*tx);
        EXPECT_EQ(r.has_value(), !c.code) << c.what;
        if (c.code && !r) {
          EXPECT_EQ(r.error().code, *c.code) << c.what;
        }
        if (c.code) {
          EXPECT_FALSE(db.in_transaction()) << c.what << ": a refusal finishes the transaction";
        }
      }
      EXPECT_FALSE(db.in_transaction()) << c.what;
      EXPECT_EQ(count(db, "t"), c.committed ? 2 : 0) << c.what;
    }
  }
  EXPECT_EQ(refuses.calls, 2);
}

TEST_F(SqliteTest, FailedCommitLeavesNoTransactionOpen) {
  Db db = open_rw(path("fk.sqlite3"));
  ASSERT_TRUE(db.set_foreign_keys(true));
  ASSERT_TRUE(db.exec_batch(
      "CREATE TABLE p(id INTEGER PRIMARY KEY);"
      "CREATE TABLE c(pid INTEGER REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED);"));
  {
    auto tx = Tx::begin(db, TxMode::kImmediate);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db.exec("INSERT INTO c VALUES(9)"));
    EXPECT_FALSE(tx->commit());  // the deferred foreign key fails at COMMIT
    EXPECT_FALSE(db.in_transaction());
  }
  auto next = Tx::begin(db, TxMode::kImmediate);
  ASSERT_TRUE(next);
  EXPECT_EQ(count(db, "c"), 0);
}

// The SQL texts of the statements still alive on a connection.
std::multiset<std::string> live_statements(const Db& db) {
  std::multiset<std::string> out;
  for (sqlite3_stmt* s = sqlite3_next_stmt(db.handle(), nullptr); s; s = sqlite3_next_stmt(db.handle(), s))
    out.insert(sqlite3_sql(s));
  return out;
}

// How many of this process's descriptors name `path`.
int open_descriptors(const fs::path& path) {
  int n = 0;
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_ec;
    if (fs::read_symlink(fd.path(), link_ec) == path) ++n;
  }
  return n;
}

TEST_F(SqliteTest, StmtCacheEvictsTheLeastRecentlyUsed) {
  Db db = memory();
  // "SELECT 1" sorts first: a cache that dropped the first text in key order would lose
  // the statement just used.
  const std::string a = "SELECT 1", b = "SELECT 2", c = "SELECT 3";
  StmtCache cache(db, 2);
  auto first = cache.get(a);
  ASSERT_TRUE(first);
  ASSERT_TRUE(cache.get(b));
  auto again = cache.get(a);  // a hit: the same statement, now the most recent
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  ASSERT_TRUE(cache.get(c));
  EXPECT_EQ(live_statements(db), (std::multiset<std::string>{a, c}));
  EXPECT_EQ(cache.size(), 2u);
  ASSERT_TRUE(cache.get(a));
  ASSERT_TRUE(cache.get(b));
  EXPECT_EQ(live_statements(db), (std::multiset<std::string>{a, b}));

  // A text that does not prepare is reported and changes nothing.
  EXPECT_FALSE(cache.get("SELECT FROM nowhere"));
  EXPECT_FALSE(cache.get("SELECT 4; SELECT 5"));
  EXPECT_EQ(live_statements(db), (std::multiset<std::string>{a, b}));

  StmtCache tiny(db, 0);  // taken as 1: a fetched statement always stays alive
  EXPECT_EQ(tiny.capacity(), 1u);
  auto only = tiny.get(c);
  ASSERT_TRUE(only);
  ASSERT_TRUE((*only)->step());
  EXPECT_EQ((*only)->i64(0).value_or(0), 3);
}

TEST_F(SqliteTest, ACachedStatementIsResetAndRebound) {
  const std::string file = path("reuse.sqlite3");
  Db db = open_rw(file);
  ASSERT_TRUE(db.exec_batch("CREATE TABLE t(k INTEGER, v TEXT)"));
  StmtCache cache(db);
  for (int k = 1; k <= 3; ++k) {
    auto insert = cache.get("INSERT INTO t VALUES(?1,?2)");
    ASSERT_TRUE(insert);
    {
      // The bound text is copied: the caller's bytes may change or go before the step.
      std::string value = "value-" + std::to_string(k);
      ASSERT_TRUE((*insert)->bind({k, value}));
      value.assign(value.size(), 'X');
    }
    auto done = (*insert)->step();
    ASSERT_TRUE(done && !*done) << (done ? "" : done.error().message);
  }
  EXPECT_EQ(live_statements(db).size(), 1u);

  // A reset statement carries no bindings from its last use.
  auto insert = cache.get("INSERT INTO t VALUES(?1,?2)");
  ASSERT_TRUE(insert);
  EXPECT_FALSE((*insert)->step());
  EXPECT_EQ(count(db, "t"), 3);

  // A query left half-read holds the file's read lock until the cache resets it.
  const std::string select = "SELECT v FROM t WHERE k>=?1 ORDER BY k";
  auto read = cache.get(select);
  ASSERT_TRUE(read);
  ASSERT_TRUE((*read)->bind({1}));
  ASSERT_TRUE((*read)->step().value_or(false));
  EXPECT_EQ((*read)->text(0).value_or(""), "value-1");
  Db writer = open_rw(file);
  ASSERT_TRUE(writer.set_busy_timeout(0));
  EXPECT_FALSE(writer.exec("INSERT INTO t VALUES(9,'w')"));

  read = cache.get(select);
  ASSERT_TRUE(read);
  EXPECT_TRUE(writer.exec("INSERT INTO t VALUES(9,'w')"));
  ASSERT_TRUE((*read)->bind({3}));
  std::vector<std::string> rows;
  while ((*read)->step().value_or(false)) rows.push_back((*read)->text(0).value_or("?"));
  EXPECT_EQ(rows, (std::vector<std::string>{"value-3", "w"}));
}

TEST_F(SqliteTest, ACacheEndsBeforeItsDbCloses) {
  const std::string file = path("owned.sqlite3");
  {
    struct Owner {
      explicit Owner(Db d) : db(std::move(d)), cache(db) {}
      Db db;
      StmtCache cache;  // declared after its Db: destroyed first
    };
    Owner owner(open_rw(file));
    ASSERT_TRUE(owner.db.exec_batch("CREATE TABLE t(k); INSERT INTO t VALUES(1),(2)"));
    auto read = owner.cache.get("SELECT k FROM t");
    ASSERT_TRUE(read);
    ASSERT_TRUE((*read)->step().value_or(false));  // left half-read
    ASSERT_TRUE(owner.cache.get("SELECT count(*) FROM t"));
    EXPECT_EQ(live_statements(owner.db).size(), 2u);

    owner.cache.clear();
    EXPECT_TRUE(live_statements(owner.db).empty());
    ASSERT_TRUE(owner.cache.get("SELECT k FROM t"));

    // Moving the cache keeps its statements; the moved-from cache holds none.
    StmtCache moved = std::move(owner.cache);
    EXPECT_EQ(moved.size(), 1u);
    owner.cache = std::move(moved);
    EXPECT_GT(open_descriptors(fs::canonical(file)), 0);
  }
  // No statement outlived the cache, so closing the Db released the file.
  EXPECT_EQ(open_descriptors(fs::canonical(file)), 0);
}

}  // namespace
