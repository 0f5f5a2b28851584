#include "inventory/core_preflight_source.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "support/inventory_fixture.hpp"
#include "support/preflight_copies.hpp"
#include "nivra-base/sha256.hpp"
#include "nivra-core/items.hpp"

using namespace nivra::app;
namespace fs = std::filesystem;

namespace {

using nivra::app::testing::altered;
using nivra::app::testing::file_sha;
using nivra::app::testing::make_v4_copy;

nivra::base::Result<PreflightInspection> preview(const fs::path& file, const std::optional<CheckedProposal>& p = {}) {
  auto source = preflight_source_hold(file.string());
  if (!source) return std::unexpected(source.error());
  auto first = preflight_source_digest(**source);
  if (!first) return std::unexpected(first.error());
  auto db = preflight_source_open((*source)->canonical_path());
  if (!db) return std::unexpected(db.error());
  auto inspection = preflight_inspect(*db, "lab-main", p);
  if (!inspection) return inspection;
  auto second = preflight_source_digest(**source);
  if (!second || *second != *first) return std::unexpected(nivra::base::Error{"CHANGED", ""});
  return inspection;
}

}  // namespace

TEST(CorePreflightSource, AVersionFourCopyIsReviewedWithoutBeingWritten) {
  nivra::app::testing::TempFolder dir;
  const fs::path copy = make_v4_copy(dir.path());
  const std::string before = file_sha(copy);
  auto first = preview(copy);
  ASSERT_TRUE(first) << first.error().code;
  EXPECT_EQ(first->disposition, "owner_decision_required");
  EXPECT_EQ(first->schema_version, 4);
  EXPECT_EQ(first->inventory_rows, 1u);
  EXPECT_EQ(first->journal_rows, 1u);
  const std::string owner(64, 'a');
  EXPECT_EQ(preview(copy, CheckedProposal{"lab-main", owner, first->snapshot_fingerprint})->disposition, "review_only");
  EXPECT_EQ(preview(copy, CheckedProposal{"lab-alt", owner, first->snapshot_fingerprint})->disposition,
            "owner_decision_mismatch");
  EXPECT_EQ(preview(copy, CheckedProposal{"lab-main", owner, std::string(64, 'b')})->disposition, "source_changed");
  EXPECT_EQ(preview(copy, CheckedProposal{"lab-main", owner, std::string(64, 'B')}).error().code, "INVALID_INPUT");
  const fs::path pending = altered(copy, "pending.sqlite",
                                   "INSERT INTO native_outbox VALUES('lab-main','c','create','{}','h','t');");
  auto with_pending = preview(pending);
  ASSERT_TRUE(with_pending);
  EXPECT_EQ(preview(pending, CheckedProposal{"lab-main", owner, with_pending->snapshot_fingerprint})->disposition,
            "pending_commands_require_review");
  // Another workspace's rows enter the fingerprint but not the counts.
  const fs::path other = altered(copy, "other.sqlite",
                                 "UPDATE inventory SET workspace='lab-alt';");
  EXPECT_NE(preview(other)->snapshot_fingerprint, first->snapshot_fingerprint);
  EXPECT_EQ(preview(other)->inventory_rows, 0u);
  EXPECT_EQ(file_sha(copy), before);
  for (const char* side : {"-wal", "-shm", "-journal"}) EXPECT_FALSE(fs::exists(copy.string() + side));
}

TEST(CorePreflightSource, RefusalsCarryTheirCodes) {
  nivra::app::testing::TempFolder dir;
  const fs::path copy = make_v4_copy(dir.path());
  fs::create_directory(dir.path() / "real");
  fs::copy_file(copy, dir.path() / "real" / "c.sqlite");
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "linked");
  const fs::path with_side = altered(copy, "side.sqlite", "");
  std::ofstream(with_side.string() + "-journal").put('x');
  const fs::path big = dir.path() / "big.sqlite";
  fs::copy_file(copy, big);
  fs::resize_file(big, 67108864 + 1);
  const fs::path exact = dir.path() / "exact.sqlite";
  fs::copy_file(copy, exact);
  fs::resize_file(exact, 67108864);
  ::mkfifo((dir.path() / "fifo.sqlite").c_str(), 0600);
  std::ofstream(dir.path() / "short.sqlite") << "SQLite format";

  const struct {
    std::string path;
    const char* code;
  } kCases[] = {
      {"relative.sqlite", "INVALID_INPUT"},
      {(dir.path() / "linked" / "c.sqlite").string(), "MIGRATION_FILE_UNAVAILABLE"},
      {(dir.path() / "missing.sqlite").string(), "MIGRATION_FILE_UNAVAILABLE"},
      {(dir.path() / "fifo.sqlite").string(), "MIGRATION_FILE_UNAVAILABLE"},
      {"/dev/zero", "MIGRATION_FILE_UNAVAILABLE"},
      {with_side.string(), "MIGRATION_ACTIVE_SOURCE"},
      {big.string(), "MIGRATION_PREFLIGHT_TOO_LARGE"},
      {(dir.path() / "short.sqlite").string(), "MIGRATION_SCHEMA_UNSUPPORTED"},
      {altered(copy, "view.sqlite", "CREATE VIEW v AS SELECT 1;").string(), "MIGRATION_SCHEMA_UNSUPPORTED"},
      {altered(copy, "trigger.sqlite",
               "CREATE TRIGGER t AFTER INSERT ON app_meta BEGIN SELECT 1; END;").string(),
       "MIGRATION_SCHEMA_UNSUPPORTED"},
      {altered(copy, "v0.sqlite", "PRAGMA user_version=0;").string(), "MIGRATION_SCHEMA_UNSUPPORTED"},
      {altered(copy, "v5.sqlite", "PRAGMA user_version=5;").string(), "MIGRATION_SCHEMA_UNSUPPORTED"},
      {altered(copy, "sale.sqlite", "CREATE TABLE inventory_sale_deals(x);").string(), "MIGRATION_SCHEMA_UNSUPPORTED"},
      {altered(copy, "generated.sqlite",
               "CREATE TABLE g(a);DROP TABLE app_meta;CREATE TABLE app_meta(key, value, extra AS (1) VIRTUAL);DROP TABLE g;")
           .string(),
       "MIGRATION_SCHEMA_UNSUPPORTED"},
  };
  for (const auto& c : kCases) {
    const std::string before = fs::exists(c.path) && fs::is_regular_file(c.path) ? file_sha(c.path) : "";
    auto result = preview(c.path);
    ASSERT_FALSE(result) << c.path;
    EXPECT_EQ(result.error().code, c.code) << c.path << " " << result.error().message;
    if (!before.empty()) {
      EXPECT_EQ(file_sha(c.path), before) << c.path;
    }
  }
  // Exactly at the size limit the file is digested (and then found not to be a store layout it knows).
  auto at_limit = preflight_source_hold(exact.string());
  EXPECT_TRUE(at_limit) << at_limit.error().code;
}

TEST(CorePreflightSource, AnSqliteLockHeldElsewhereMakesTheSourceActive) {
  nivra::app::testing::TempFolder dir;
  const fs::path copy = make_v4_copy(dir.path());
  auto reader = nivra::base::Db::open(copy.string(), {.mode = nivra::base::SqliteOpenMode::kReadOnly});
  ASSERT_TRUE(reader);
  auto tx = nivra::base::Tx::begin(*reader, nivra::base::TxMode::kDeferred);
  ASSERT_TRUE(reader->query_i64("SELECT count(*) FROM inventory"));  // takes SQLite's shared lock
  auto held = preflight_source_hold(copy.string());
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().code, "MIGRATION_ACTIVE_SOURCE");
}

// Network file systems are refused by their statfs type or their mount table type;
// a local FUSE drive (ntfs-3g shows as "fuseblk") is accepted.
TEST(CorePreflightSource, NetworkFileSystemsFromTheMountTableAreRefusedLocalFuseIsNot) {
  const std::string table =
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "40 22 8:17 / /media/usb rw,nosuid shared:20 - fuseblk /dev/sdb1 rw,user_id=0\n"
      "41 22 0:52 / /home/u/remote rw,nosuid shared:21 - fuse.sshfs u@host:/srv rw\n"
      "42 22 0:53 / /run/user/1000/gvfs rw,nosuid shared:22 - fuse.gvfsd-fuse gvfsd-fuse rw\n"
      "43 22 0:54 / /mnt/share rw shared:23 master:7 - cifs //nas/share rw,vers=3.0\n"
      "44 22 0:55 / /mnt/vm rw - 9p host0 rw\n"
      "45 22 0:56 /sub /mnt/My\\040Drive rw - fuse.ntfs-3g /dev/sdc1 rw\n";
  constexpr unsigned long kFuse = 0x65735546, kExt4 = 0xEF53, kNfs = 0x6969;
  const struct {
    unsigned major, minor;
    unsigned long statfs_type;
    const char* mount_type;  // as read from the table; nullptr: not listed
    bool refused;
  } kCases[] = {
      {8, 1, kExt4, "ext4", false},          {8, 17, kFuse, "fuseblk", false},
      {0, 56, kFuse, "fuse.ntfs-3g", false}, {0, 52, kFuse, "fuse.sshfs", true},
      {0, 53, kFuse, "fuse.gvfsd-fuse", true}, {0, 54, 0xFF534D42, "cifs", true},
      {0, 55, 0x01021997, "9p", true},        {0, 99, kFuse, nullptr, true},
      {0, 98, kNfs, nullptr, true},           {0, 97, kExt4, nullptr, false},
  };
  for (const auto& c : kCases) {
    const auto type = mount_type_of_device(table, c.major, c.minor);
    EXPECT_EQ(type, c.mount_type ? std::optional<std::string>(c.mount_type) : std::nullopt) << c.minor;
    EXPECT_EQ(source_file_system_refused(c.statfs_type, type ? std::optional<std::string_view>(*type) : std::nullopt),
              c.refused)
        << c.major << ":" << c.minor;
  }
  // A network type named by the table is refused whatever statfs says.
  EXPECT_TRUE(source_file_system_refused(kExt4, "nfs4"));
  EXPECT_FALSE(network_mount_type("fuseblk"));
  EXPECT_EQ(mount_type_of_device("broken line\n", 8, 1), std::nullopt);
}

TEST(CorePreflightSource, SideFileNames) {
  EXPECT_TRUE(preflight_side_file("core-preflight-source.sqlite-wal"));
  EXPECT_TRUE(preflight_side_file("core-preflight--journal"));
  EXPECT_FALSE(preflight_side_file("core-preflight-active.sqlite-wal"));
  EXPECT_FALSE(preflight_side_file("core-preflight-"));
  EXPECT_FALSE(preflight_side_file("other.sqlite-wal"));
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

TEST(CorePreflightSource, MutatedCopiesNeitherCrashNorChangeTheFile) {
  nivra::app::testing::TempFolder dir;
  const fs::path copy = make_v4_copy(dir.path());
  std::ifstream in(copy, std::ios::binary);
  const std::string valid((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::mt19937 random(20261004);
  const auto started = std::chrono::steady_clock::now();
  for (int round = 0; round < 300; ++round) {
    std::string bytes = valid;
    const int flips = 1 + static_cast<int>(random() % 8);
    for (int i = 0; i < flips; ++i) bytes[random() % bytes.size()] = static_cast<char>(random());
    if (round % 50 == 0) bytes.resize(random() % bytes.size());
    // The oracle aborts on a changed file or a digest of other bytes.
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
}
