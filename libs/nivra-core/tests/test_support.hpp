#pragma once
// Small helpers shared by the nivra-core tests: a fresh folder per test, raw SQL on
// the store file, a fixed clock, and a valid input.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "nivra-core/records.hpp"
#include "nivra-core/store.hpp"

namespace nivra::core::testing {

class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() / ("nivra-core-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Runs SQL on a file with its own connection; returns the first column of the first
// row as text ("" when none).
inline std::string sql(const std::filesystem::path& file, const std::string& statement) {
  sqlite3* db = nullptr;
  sqlite3_open(file.c_str(), &db);
  sqlite3_busy_timeout(db, 5000);
  std::string out;
  sqlite3_exec(
      db, statement.c_str(),
      [](void* p, int, char** v, char**) {
        auto* o = static_cast<std::string*>(p);
        if (o->empty() && v[0]) *o = v[0];
        return 0;
      },
      &out, nullptr);
  sqlite3_close(db);
  return out;
}

inline std::string file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline InventoryInput sample_input(std::string name = "Nike Dunk Low", std::int64_t quantity = 2) {
  return {std::move(name), "DD1391-100", "270", quantity, 129000, "2026-03-01", "무신사", "", std::nullopt};
}

// A store in a fresh folder whose clock reads a settable instant.
struct StoreFixture {
  TempDir dir;
  std::shared_ptr<std::chrono::system_clock::time_point> now =
      std::make_shared<std::chrono::system_clock::time_point>(std::chrono::sys_days{std::chrono::year{2026} / 3 / 2} +
                                                              std::chrono::hours{3});
  CoreStore store;
  StoreFixture() {
    auto s = store_open(dir.path() / "stoneleaf-v1.sqlite");
    EXPECT_TRUE(s.has_value());
    store = *s;
    auto clock_now = now;
    *store.clock = [clock_now] { return *clock_now; };
  }
  std::filesystem::path file() const { return store.path; }
  void advance(std::chrono::milliseconds d) { *now += d; }
};

inline const std::atomic<bool>& never_cancelled() {
  static const std::atomic<bool> flag{false};
  return flag;
}

}  // namespace nivra::core::testing
