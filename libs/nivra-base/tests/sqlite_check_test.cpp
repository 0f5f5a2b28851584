#include "nivra-base/sqlite_check.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

using namespace nivra::base;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kJournalDdl =
    "CREATE TABLE owners(id TEXT PRIMARY KEY, name TEXT NOT NULL);"
    "CREATE TABLE entries(owner TEXT NOT NULL REFERENCES owners(id), id TEXT NOT NULL, stage TEXT NOT NULL,"
    " body BLOB, PRIMARY KEY(owner, id));";

class SqliteCheckTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = testing::TempDir() + "sqlite_check_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(std::string_view name) const { return (dir_ / name).string(); }

  // A store file built in the test: `ddl`, then the identity marks.
  Db make_store(const std::string& p, std::string_view ddl, std::string_view tag = "NBID", int version = 1) {
    auto db = Db::open(p);
    EXPECT_TRUE(db) << db.error().message;
    EXPECT_TRUE(db->exec_batch(ddl));
    EXPECT_TRUE(db->set_application_id(sqlite_app_id(tag)));
    EXPECT_TRUE(db->set_user_version(version));
    return std::move(*db);
  }
  static void write_file(const std::string& p, std::string_view bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
  }

  fs::path dir_;
};

TEST_F(SqliteCheckTest, IdentityAndVersionChecks) {
  Db ours = make_store(path("ours.sqlite3"), kJournalDdl, "NBID", 2);
  Db foreign = make_store(path("foreign.sqlite3"), kJournalDdl, "NFLG", 2);
  Db old = make_store(path("old.sqlite3"), kJournalDdl, "NBID", 7);
  struct Case {
    Db* db;
    bool id_ok;
    bool version_ok;
  };
  const Case cases[] = {{&ours, true, true}, {&foreign, false, true}, {&old, true, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(application_id_equals(*c.db, "NBID").value_or(!c.id_ok), c.id_ok);
    EXPECT_EQ(user_version_in(*c.db, {1, 2, 3}).value_or(!c.version_ok), c.version_ok);
  }

  auto fresh_db = Db::open(path("fresh.sqlite3"));
  ASSERT_TRUE(fresh_db);
  auto fresh = read_identity(*fresh_db, kAllObjects);
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(fresh->fresh());
  // Tables alone are enough to make a file not fresh, whatever its marks say.
  ASSERT_TRUE(fresh_db->exec_batch("CREATE TABLE x(a)"));
  EXPECT_FALSE(read_identity(*fresh_db, kUserTables)->fresh());
  auto id = read_identity(ours, kUserTables);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->application_id, sqlite_app_id("NBID"));
  EXPECT_EQ(id->user_version, 2);
  EXPECT_EQ(id->object_count, 2);
}

TEST_F(SqliteCheckTest, ExtraTableOrIndexIsSeen) {
  const std::vector<std::string> tables{"entries", "owners"};
  struct Case {
    const char* extra;
    bool tables_equal;
    bool objects_equal;
  };
  const Case cases[] = {
      {"", true, true},
      {"CREATE TABLE spare(a);", false, false},
      {"CREATE INDEX entries_stage ON entries(stage);", true, false},
      {"CREATE VIEW v AS SELECT 1;", true, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    Db db = make_store(path("names" + std::to_string(n++) + ".sqlite3"), std::string(kJournalDdl) + c.extra);
    EXPECT_EQ(schema_object_names_equal(db, kUserTables, tables).value_or(!c.tables_equal), c.tables_equal)
        << c.extra;
    EXPECT_EQ(schema_object_names_equal(db, kUserObjects, tables).value_or(!c.objects_equal), c.objects_equal)
        << c.extra;
    // The primary keys' automatic indexes are SQLite's own and show only when asked for.
    auto all = schema_object_names(db, kAllObjects);
    ASSERT_TRUE(all);
    EXPECT_TRUE(std::any_of(all->begin(), all->end(), [](const std::string& s) { return s.starts_with("sqlite_"); }));
  }
}

TEST_F(SqliteCheckTest, CountsStopAtLimitPlusOne) {
  Db db = make_store(path("count.sqlite3"), kJournalDdl);
  ASSERT_TRUE(db.exec_batch("INSERT INTO owners VALUES('a','1'),('b','2'),('c','3'),('d','4'),('e','5')"));
  struct Case {
    std::int64_t limit;
    std::int64_t answer;
  };
  for (const auto& c : {Case{10, 5}, Case{5, 5}, Case{4, 5}, Case{3, 4}, Case{0, 1}}) {
    EXPECT_EQ(table_row_count(db, "owners", c.limit).value_or(-1), c.answer) << c.limit;
  }
  EXPECT_EQ(schema_object_count(db, kUserTables, 1).value_or(-1), 2);
  EXPECT_EQ(schema_object_count(db, kUserTables, 5).value_or(-1), 2);
  EXPECT_FALSE(table_row_count(db, "missing", 1));
}

TEST_F(SqliteCheckTest, SideFilesAndFileSetSize) {
  const std::string rollback = path("rollback.sqlite3");
  const std::string wal = path("wal.sqlite3");
  Db r = make_store(rollback, kJournalDdl);
  Db w = make_store(wal, kJournalDdl);
  ASSERT_EQ(w.set_journal_mode(JournalMode::kWal).value_or(""), "wal");
  ASSERT_TRUE(w.exec("INSERT INTO owners VALUES('a','b')"));  // the open connection keeps -wal and -shm

  auto none = side_files(rollback);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->any());
  auto both = side_files(wal);
  ASSERT_TRUE(both);
  EXPECT_TRUE(both->wal && both->shm && !both->journal);

  auto set = file_set_size(wal);
  ASSERT_TRUE(set);
  EXPECT_EQ(set->bytes, fs::file_size(wal) + fs::file_size(wal + "-wal") + fs::file_size(wal + "-shm"));
  EXPECT_TRUE(set->all_plain);

  // A link is seen as itself, never followed: a dangling "-journal" link is present.
  ASSERT_EQ(::symlink("/nonexistent/target", (rollback + "-journal").c_str()), 0);
  auto linked = side_files(rollback);
  ASSERT_TRUE(linked);
  EXPECT_TRUE(linked->journal);
  EXPECT_FALSE(file_set_size(rollback)->all_plain);
  EXPECT_EQ(path_kind(rollback + "-journal").value_or(PathKind::kRegular), PathKind::kNotPlain);
  EXPECT_EQ(path_kind(path("nothing")).value_or(PathKind::kRegular), PathKind::kAbsent);
  EXPECT_EQ(path_kind(rollback).value_or(PathKind::kAbsent), PathKind::kRegular);
}

TEST_F(SqliteCheckTest, HeaderBytes) {
  const std::string rollback = path("h_rollback.sqlite3");
  const std::string wal = path("h_wal.sqlite3");
  make_store(rollback, kJournalDdl);
  {
    Db w = make_store(wal, kJournalDdl);
    ASSERT_EQ(w.set_journal_mode(JournalMode::kWal).value_or(""), "wal");
  }
  write_file(path("text.sqlite3"), std::string(100, 'x'));
  write_file(path("short.sqlite3"), std::string("SQLite format 3\0", 16));
  struct Case {
    std::string file;
    bool any_journal;
    bool rollback_only;
  };
  const Case cases[] = {{rollback, true, true},
                        {wal, true, false},
                        {path("text.sqlite3"), false, false},
                        {path("short.sqlite3"), false, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(sqlite_header_matches(c.file, false).value_or(!c.any_journal), c.any_journal) << c.file;
    EXPECT_EQ(sqlite_header_matches(c.file, true).value_or(!c.rollback_only), c.rollback_only) << c.file;
  }
  EXPECT_FALSE(sqlite_header_matches(path("absent.sqlite3"), false));
}

TEST_F(SqliteCheckTest, SchemaTextNormalisers) {
  struct Case {
    std::string in;
    std::string unicode;
    std::string ascii;
  };
  const Case cases[] = {
      {"CREATE TABLE T (A TEXT)", "createtablet(atext)", "createtablet(atext)"},
      {"a\t\n\r\f\vb", "ab", "a\vb"},
      // Capital sigma at the end of a word still lower-cases to σ: no Final_Sigma rule.
      {"ΟΔΟΣ ΣΑ", "οδοσσα", "ΟΔΟΣΣΑ"},
      // U+3000, NBSP, U+2028 and U+205F are white space; the ASCII form keeps them.
      {"a\u3000b\u00a0c\u2028d\u205fe", "abcde", "a\u3000b\u00a0c\u2028d\u205fe"},
      // U+0130 has a two-character full mapping; U+200B is not white space.
      {"\u0130\u200B", "i\u0307\u200B", "\u0130\u200B"},
      {"ÄÖÜ ẞ", "äöüß", "ÄÖÜẞ"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(schema_text_normalize(c.in), c.unicode) << c.in;
    EXPECT_EQ(schema_text_normalize_ascii(c.in), c.ascii) << c.in;
  }
  EXPECT_EQ(schema_text_normalize("a\xff"), "a\uFFFD");

  const std::string stored = "CREATE TABLE t(a TEXT,\n  b INTEGER CHECK (b >= 0))";
  EXPECT_TRUE(schema_text_matches(stored, "create table t (a text, b integer check(b>=0))", SchemaTextMatch::kNormalized));
  EXPECT_TRUE(
      schema_text_matches(stored, "create table t (a text, b integer check(b>=0))", SchemaTextMatch::kAsciiNormalized));
  EXPECT_FALSE(schema_text_matches(stored, "create table t (a text, b integer check(b>=0))", SchemaTextMatch::kExact));
  EXPECT_FALSE(schema_text_matches(stored, "CREATE TABLE t(a TEXT, b INTEGER CHECK (b > 0))",
                                   SchemaTextMatch::kNormalized));
  EXPECT_TRUE(schema_text_contains_ascii(stored, "CHECK(b >= 0)"));
  EXPECT_FALSE(schema_text_contains_ascii(stored, "CHECK(b > 0)"));
}

TEST_F(SqliteCheckTest, ReferenceStoreComparison) {
  const std::array<std::string_view, 1> batches{kJournalDdl};
  auto ref = reference_store(batches);
  ASSERT_TRUE(ref);
  auto expected = schema_entries(*ref);
  ASSERT_TRUE(expected);

  struct Case {
    const char* what;
    std::string ddl;
    bool exact;
    bool normalized;
    bool owner_columns_same;
  };
  std::string respaced = kJournalDdl.data();
  std::replace(respaced.begin(), respaced.end(), ' ', '\n');
  const Case cases[] = {
      {"same text", std::string(kJournalDdl), true, true, true},
      {"white space differs", respaced, false, true, true},
      {"case differs in keywords", "CREATE TABLE owners(id TEXT PRIMARY KEY, name TEXT NOT NULL);"
                                   "CREATE TABLE entries(owner TEXT not null references owners(id), id TEXT NOT NULL,"
                                   " stage TEXT NOT NULL, body BLOB, primary key(owner, id));",
       false, true, true},
      {"extra column", "CREATE TABLE owners(id TEXT PRIMARY KEY, name TEXT NOT NULL, x);"
                       "CREATE TABLE entries(owner TEXT NOT NULL REFERENCES owners(id), id TEXT NOT NULL, stage TEXT "
                       "NOT NULL, body BLOB, PRIMARY KEY(owner, id));",
       false, false, false},
      {"extra index", std::string(kJournalDdl) + "CREATE INDEX e ON entries(stage);", false, false, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    Db db = make_store(path("ref" + std::to_string(n++) + ".sqlite3"), c.ddl);
    auto actual = schema_entries(db);
    ASSERT_TRUE(actual) << c.what;
    EXPECT_EQ(schema_entries_match(*actual, *expected, SchemaTextMatch::kExact), c.exact) << c.what;
    EXPECT_EQ(schema_entries_match(*actual, *expected, SchemaTextMatch::kAsciiNormalized), c.normalized) << c.what;
    EXPECT_EQ(schema_entries_match(*actual, *expected, SchemaTextMatch::kNormalized), c.normalized) << c.what;
    auto xinfo = table_xinfo_rows(db, "owners");
    auto ref_xinfo = table_xinfo_rows(*ref, "owners");
    ASSERT_TRUE(xinfo && ref_xinfo);
    EXPECT_EQ(*xinfo == *ref_xinfo, c.owner_columns_same) << c.what;
  }
  auto sql = table_sql(*ref, "owners");
  ASSERT_TRUE(sql && *sql);
  EXPECT_EQ(**sql, "CREATE TABLE owners(id TEXT PRIMARY KEY, name TEXT NOT NULL)");
  EXPECT_FALSE(table_sql(*ref, "missing")->has_value());
}

TEST_F(SqliteCheckTest, ColumnChecksAtThreeStrengths) {
  Db db = make_store(path("cols.sqlite3"), kJournalDdl);
  auto cols = table_columns(db, "entries");
  ASSERT_TRUE(cols);
  using S = ColumnSpec;
  const std::vector<S> full{{"owner", "TEXT", true, 1}, {"id", "TEXT", true, 2}, {"stage", "TEXT", true, 0},
                            {"body", "BLOB", false, 0}};
  struct Case {
    const char* what;
    std::vector<S> spec;
    bool names, types, all;
  };
  const Case cases[] = {
      {"exact", full, true, true, true},
      {"type differs", {full[0], full[1], full[2], {"body", "TEXT", false, 0}}, true, false, false},
      {"notnull differs", {full[0], full[1], {"stage", "TEXT", false, 0}, full[3]}, true, true, false},
      {"pk order differs", {{"owner", "TEXT", true, 2}, {"id", "TEXT", true, 1}, full[2], full[3]}, true, true, false},
      {"order differs", {full[1], full[0], full[2], full[3]}, false, false, false},
      {"type case differs", {full[0], full[1], full[2], {"body", "blob", false, 0}}, true, false, false},
      {"column missing", {full[0], full[1], full[2]}, false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(columns_match(*cols, c.spec, ColumnStrength::kNames), c.names) << c.what;
    EXPECT_EQ(columns_match(*cols, c.spec, ColumnStrength::kNamesTypes), c.types) << c.what;
    EXPECT_EQ(columns_match(*cols, c.spec, ColumnStrength::kFull), c.all) << c.what;
  }
  const std::array<std::string_view, 5> names{"stage", "body", "id", "owner", "id"};
  EXPECT_TRUE(column_name_set_equals(*cols, names));
  EXPECT_FALSE(column_name_set_equals(*cols, std::span(names).first(3)));
  EXPECT_EQ(primary_key_columns(*cols), (std::vector<std::string>{"owner", "id"}));
  EXPECT_TRUE(table_columns(db, "missing")->empty());

  auto fks = foreign_key_list(db, "entries");
  ASSERT_TRUE(fks);
  ASSERT_EQ(fks->size(), 1u);
  EXPECT_EQ((*fks)[0].table, "owners");
  EXPECT_EQ((*fks)[0].from, "owner");
  EXPECT_EQ((*fks)[0].to, "id");
}

TEST_F(SqliteCheckTest, IntegrityChecks) {
  Db db = make_store(path("integrity.sqlite3"), kJournalDdl);
  EXPECT_EQ(quick_check(db).value_or(false), true);
  EXPECT_EQ(foreign_key_check(db).value_or(false), true);
  ASSERT_TRUE(db.exec("INSERT INTO entries VALUES('ghost','1','s',NULL)"));  // foreign_keys is off
  EXPECT_EQ(foreign_key_check(db).value_or(true), false);

  // A file that is not a database fails the check or cannot be read at all.
  write_file(path("garbage.sqlite3"), std::string(4096, 'g'));
  auto garbage = Db::open(path("garbage.sqlite3"), {.mode = SqliteOpenMode::kReadOnly});
  ASSERT_TRUE(garbage);
  auto q = quick_check(*garbage);
  EXPECT_TRUE(!q || !*q);
  if (!q) {
    EXPECT_EQ(garbage->last_failure_kind(), SqliteFailureKind::kDamage);
  }
}

TEST_F(SqliteCheckTest, MoveAsideKeepsTheNewestTwoSets) {
  const std::string cache = path("photos.sqlite3");
  auto make_damaged_set = [&] {
    write_file(cache, "damaged");
    write_file(cache + "-wal", "w");
    write_file(cache + "-shm", "s");
  };
  // A set left by an earlier run under a non-canonical mark, and an unrelated file.
  write_file(cache + ".corrupt-007", "old");
  write_file(cache + "-wal.corrupt-007", "old");
  write_file(path("photos.sqlite3.corrupt-x"), "not a mark");

  for (std::int64_t t : {100, 200, 300}) {
    make_damaged_set();
    auto moved = move_aside_damaged(cache, t);
    ASSERT_TRUE(moved) << moved.error().message;
    EXPECT_EQ(*moved, t);
    EXPECT_FALSE(fs::exists(cache));
    EXPECT_FALSE(fs::exists(cache + "-wal"));
  }
  // Same time again: the taken mark is skipped.
  make_damaged_set();
  EXPECT_EQ(move_aside_damaged(cache, 300).value_or(std::nullopt), 301);

  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir_)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"photos.sqlite3-shm.corrupt-300", "photos.sqlite3-shm.corrupt-301",
                                            "photos.sqlite3-wal.corrupt-300", "photos.sqlite3-wal.corrupt-301",
                                            "photos.sqlite3.corrupt-300", "photos.sqlite3.corrupt-301",
                                            "photos.sqlite3.corrupt-x"}));
  // No file: nothing to move.
  auto nothing = move_aside_damaged(cache, 400);
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(nothing->has_value());
}

}  // namespace

namespace {
TEST(SqliteFileUri, EncodesAllButPlainBytes) {
  EXPECT_EQ(nivra::base::sqlite_file_uri("/a b/원장#?.db", "mode=ro&immutable=1"),
            "file:/a%20b/%EC%9B%90%EC%9E%A5%23%3F.db?mode=ro&immutable=1");
  EXPECT_EQ(nivra::base::sqlite_file_uri("/x/Y_1-2:3.sqlite", ""), "file:/x/Y_1-2:3.sqlite");
}
}  // namespace
