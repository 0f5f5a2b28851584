#include "nivra-legacy/source_file.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "nivra-base/sha256.hpp"
#include "nivra-legacy/legacy_fixture.hpp"
#include "test_support.hpp"

namespace nivra::legacy {
namespace {

using testing::raw_exec;
using testing::raw_open;
using testing::TempDir;

// The bytes of every file in the folder, by name: what "nothing written beside the
// copy" is checked against.
std::map<std::string, std::string> folder_state(const std::filesystem::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    out[entry.path().filename().string()] = testing::file_sha(entry.path().string());
  return out;
}

std::string fixture(const TempDir& dir, const std::string& name = "ledger.sqlite3") {
  const auto path = dir.file(name);
  EXPECT_TRUE(legacy_fixture_write(path, LegacyFixtureVariant::kPlain));
  return path;
}

void write_bytes(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::string code_of(const LedgerResult<std::vector<SourceOwner>>& r) { return r ? "ok" : r.error().code; }

TEST(SourceFile, ExtensionRule) {
  const struct {
    std::string_view name;
    bool supported;
  } cases[] = {
      {"Ledger.SQLITE3", true}, {"a.db", true}, {"x.y.Sqlite", true}, {"ledger.sqlite3.bak", false},
      {"ledger", false},        {".db", false}, {"ledger.", false},   {"ledger.csv", false},
  };
  for (const auto& c : cases) EXPECT_EQ(source_file_extension_supported(c.name), c.supported) << c.name;
}

TEST(SourceFile, FileChecksAnswerInOrder) {
  TempDir dir;
  const auto path = fixture(dir);
  std::filesystem::copy_file(path, dir.file("ledger.sqlite3.bak"));
  EXPECT_EQ(code_of(source_scopes_discover(dir.file("ledger.sqlite3.bak"))), "UNSUPPORTED_FORMAT");
  EXPECT_EQ(code_of(source_scopes_discover(dir.file("missing.db"))), "STORAGE_ERROR");
  std::filesystem::create_directory(dir.file("folder.db"));
  EXPECT_EQ(code_of(source_scopes_discover(dir.file("folder.db"))), "LIMIT_EXCEEDED");

  // An empty side file is left over from a closed program; a non-empty one is live.
  write_bytes(path + "-wal", "");
  EXPECT_EQ(code_of(source_scopes_discover(path)), "ok");
  for (std::string suffix : {"-wal", "-shm", "-journal"}) {
    write_bytes(path + suffix, "x");
    EXPECT_EQ(code_of(source_scopes_discover(path)), "SOURCE_BUSY") << suffix;
    std::filesystem::remove(path + suffix);
  }
  write_bytes(dir.file("junk.db"), std::string(4096, 'x'));
  EXPECT_NE(code_of(source_scopes_discover(dir.file("junk.db"))), "ok");
}

TEST(SourceFile, SizeLimitIsInclusive) {
  TempDir dir;
  const auto path = fixture(dir);
  // The copy padded to the limit: SQLite reads only the pages its header counts.
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(kSourceFileLimit)), 0);
  EXPECT_EQ(code_of(source_scopes_discover(path)), "ok");
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(kSourceFileLimit + 1)), 0);
  EXPECT_EQ(code_of(source_scopes_discover(path)), "LIMIT_EXCEEDED");
}

TEST(SourceFile, CopyInUseByAnotherConnectionIsBusy) {
  TempDir dir;
  const auto path = fixture(dir);
  auto other = raw_open(path);
  raw_exec(other, "BEGIN; SELECT count(*) FROM units;");  // a read lock held elsewhere
  auto busy = other.query_i64("SELECT count(*) FROM owners");
  ASSERT_TRUE(busy);
  EXPECT_EQ(code_of(source_scopes_discover(path)), "SOURCE_BUSY");
  raw_exec(other, "COMMIT;");
  EXPECT_EQ(code_of(source_scopes_discover(path)), "ok");
}

TEST(SourceFile, SchemaChecks) {
  const struct {
    std::string_view sql;
    std::string_view code;
  } cases[] = {
      {"CREATE TABLE extra(x); ALTER TABLE units ADD COLUMN note TEXT; CREATE INDEX i1 ON units(size);", "ok"},
      {"CREATE VIEW v AS SELECT * FROM units;", "UNSUPPORTED_SCHEMA"},
      {"CREATE TRIGGER t AFTER INSERT ON units BEGIN SELECT 1; END;", "UNSUPPORTED_SCHEMA"},
      {"CREATE VIRTUAL TABLE f USING rtree(id, a, b);", "UNSUPPORTED_SCHEMA"},
      {"PRAGMA user_version=1;", "UNSUPPORTED_SCHEMA"},
      {"CREATE TABLE \"bad-name\"(x);", "UNSUPPORTED_SCHEMA"},
      {"ALTER TABLE reviews DROP COLUMN resolved;", "UNSUPPORTED_SCHEMA"},
      {"DROP TABLE observations;", "UNSUPPORTED_SCHEMA"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto path = fixture(dir);
    {
      auto db = raw_open(path);
      raw_exec(db, std::string(c.sql));
    }
    EXPECT_EQ(code_of(source_scopes_discover(path)), c.code) << c.sql;
  }
}

TEST(SourceFile, RowLimitCountsEveryTable) {
  TempDir dir;
  const auto path = fixture(dir);
  std::int64_t fixture_rows = 0;
  {
    auto db = raw_open(path);
    for (auto table : {"owners", "units", "requests", "external_refs", "sales", "observations", "reviews",
                       "import_rows", "import_files", "restock_requests", "market_states", "registration_candidates",
                       "bulk_template_rows"})
      fixture_rows += *db.query_i64(std::string("SELECT count(*) FROM ") + table).value();
    raw_exec(db, "CREATE TABLE filler(n INTEGER); WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n+1 FROM c "
                 "WHERE n < " + std::to_string(kSourceRowLimit - fixture_rows) +
                 ") INSERT INTO filler SELECT n FROM c;");
  }
  EXPECT_EQ(code_of(source_scopes_discover(path)), "ok");
  {
    auto db = raw_open(path);
    raw_exec(db, "INSERT INTO filler VALUES(0);");
  }
  EXPECT_EQ(code_of(source_scopes_discover(path)), "LIMIT_EXCEEDED");
}

TEST(SourceFile, OwnersInOwnerIdOrderWithOptionalAccount) {
  TempDir dir;
  const auto path = fixture(dir);
  {
    auto db = raw_open(path);
    raw_exec(db, "INSERT INTO owners VALUES('aaa-owner',''),('zzz-owner',NULL);");
  }
  auto owners = source_scopes_discover(path);
  ASSERT_TRUE(owners);
  ASSERT_EQ(owners->size(), 4u);
  EXPECT_EQ((*owners)[0].owner_hash, base::sha256_hex("aaa-owner"));
  EXPECT_FALSE((*owners)[0].account_hash);
  EXPECT_EQ((*owners)[0].units, 0);
  EXPECT_EQ((*owners)[1].owner_hash, base::sha256_hex("other-owner"));
  EXPECT_EQ((*owners)[1].units, 1);
  EXPECT_EQ((*owners)[2].owner_hash, base::sha256_hex("owner-fixture"));
  EXPECT_EQ((*owners)[2].account_hash, base::sha256_hex("account-fixture"));
  EXPECT_EQ((*owners)[2].units, 4);
  EXPECT_FALSE((*owners)[3].account_hash);
  EXPECT_EQ(ledger_encode_plain((*owners)[3]).value(),
            "{\"ownerHash\":\"" + base::sha256_hex("zzz-owner") + "\",\"accountHash\":null,\"units\":0}");

  {
    auto db = raw_open(path);
    raw_exec(db, "INSERT INTO owners VALUES('" + std::string(4097, 'o') + "','x');");
  }
  EXPECT_EQ(code_of(source_scopes_discover(path)), "INVALID_DATA");
}

TEST(SourceFile, NothingWrittenToTheCopyOrBesideIt) {
  TempDir dir;
  const auto path = fixture(dir);
  write_bytes(path + "-wal", "");
  const auto before = folder_state(std::filesystem::path(path).parent_path());
  EXPECT_TRUE(source_scopes_discover(path));
  {
    auto source = source_file_open(path);
    ASSERT_TRUE(source);
    EXPECT_TRUE(source_schema_check(*source));
    EXPECT_TRUE(source->db().in_transaction());
    // The connection refuses writes even though SQLite would accept them on the file.
    EXPECT_FALSE(source->db().exec("DELETE FROM units"));
  }
  EXPECT_EQ(folder_state(std::filesystem::path(path).parent_path()), before);
}

TEST(SourceFile, ChangeDuringReadIsBusy) {
  TempDir dir;
  const auto path = fixture(dir);
  auto source = source_file_open(path);
  ASSERT_TRUE(source);
  EXPECT_TRUE(source_file_unchanged(*source));
  {
    auto db = raw_open(path);
    raw_exec(db, "INSERT INTO owners VALUES('late','late');");
  }
  auto changed = source_file_unchanged(*source);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().code, "SOURCE_BUSY");
}

TEST(SourceFile, IdentityMatch) {
  EXPECT_TRUE(source_identity_matches(base::sha256_hex("acc"), "acc"));
  EXPECT_FALSE(source_identity_matches(base::sha256_hex(""), ""));
  EXPECT_FALSE(source_identity_matches(base::sha256_hex("acc"), "Acc"));
}

}  // namespace
}  // namespace nivra::legacy
