#pragma once
// Store copies for the preflight tests: a current-version copy with one row in a
// single file, altered copies of it, and a file's SHA-256.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "nivra-base/sha256.hpp"
#include "nivra-base/sqlite.hpp"
#include "nivra-core/items.hpp"
#include "nivra-core/store.hpp"

namespace nivra::app::testing {

inline std::string file_sha(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return nivra::base::sha256_hex(bytes);
}

// A store copy of the current version with one row, checkpointed into a single file.
inline std::filesystem::path make_v4_copy(const std::filesystem::path& dir, const std::string& name = "copy.sqlite") {
  auto store = nivra::core::store_open(dir / "live.sqlite");
  EXPECT_TRUE(store);
  nivra::core::InventoryInput input{"Shoe", "SKU", "270", 1, 100, "2026-09-30", "", "", std::nullopt};
  EXPECT_TRUE(nivra::core::create_item(*store, "lab-main", "cmd-00000001", input));
  auto db = nivra::base::Db::open((dir / "live.sqlite").string());
  EXPECT_TRUE(db && db->exec_batch("VACUUM INTO '" + (dir / name).string() + "'"));
  return dir / name;
}

// Runs `sql` on a plain copy of `from` saved as `name`.
inline std::filesystem::path altered(const std::filesystem::path& from, const std::string& name,
                                     const std::string& sql) {
  const std::filesystem::path to = from.parent_path() / name;
  std::filesystem::copy_file(from, to);
  {
    auto db = nivra::base::Db::open(to.string(), {.mode = nivra::base::SqliteOpenMode::kReadWrite});
    EXPECT_TRUE(db && db->exec_batch("PRAGMA journal_mode=DELETE;" + sql)) << name;
  }
  return to;
}

}  // namespace nivra::app::testing
