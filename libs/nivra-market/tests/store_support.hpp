#pragma once
// Helpers of the market store tests: a temporary folder, raw SQL on a file through a
// connection of its own, file digests, and valid scopes.
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "nivra-base/sha256.hpp"
#include "nivra-market/market_errors.hpp"
#include "nivra-market/market_records.hpp"
#include "nivra-market/repository.hpp"

namespace nivra::market::testing {

class StoreDir {
 public:
  StoreDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() / ("nivra-market-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~StoreDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::string file() const { return (path_ / "market.sqlite3").string(); }

 private:
  std::filesystem::path path_;
};

// Runs a batch on `file` with its own connection (foreign keys off, as SQLite starts);
// returns the first column of the last row any statement gave ("" when none).
inline std::string sql(const std::string& file, const std::string& statements) {
  sqlite3* db = nullptr;
  sqlite3_open(file.c_str(), &db);
  sqlite3_busy_timeout(db, 5000);
  std::string out;
  sqlite3_exec(
      db, statements.c_str(),
      [](void* p, int, char** v, char**) {
        *static_cast<std::string*>(p) = v[0] ? v[0] : "NULL";
        return 0;
      },
      &out, nullptr);
  sqlite3_close(db);
  return out;
}

inline std::string file_sha256(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return base::sha256_hex(bytes.str());
}

inline std::string hex64(char c) { return std::string(64, c); }

inline MarketScope scope_of(char account, std::string workspace = "lab-main", std::uint64_t generation = 1) {
  return MarketScope{std::move(workspace), hex64('1'), hex64('2'), hex64(account), hex64('4'), hex64('5'),
                     generation};
}

inline MarketBinding binding_of(const MarketScope& s) {
  return MarketBinding{s.owner_hash, s.member_hash, s.account_hash, s.driver_hash, s.credential_hash, true};
}

// An in-memory store bound to `scope`.
inline MarketStore bound_store(const MarketScope& scope) {
  auto store = market_store_open(":memory:").value();
  store.bound = scope;
  return store;
}

// A valid observation of a category's kind, observed at `at`.
inline BusinessObservation observation(std::string_view category, std::string id, std::int64_t at) {
  BusinessObservation o;
  o.kind = category.starts_with("selling_") ? "selling" : "inventory";
  o.external_id = std::move(id);
  o.status = o.kind == "selling" ? "bid" : "in_stock";
  o.observed_at = at;
  return o;
}

// A page of `rows` fresh observations (ids "<category>-<page>-<i>"), raw count = rows,
// no total, observed at `at`.
inline PageResponse page_of(std::string category, std::uint32_t page, std::optional<std::string> cursor,
                            std::optional<std::string> next_cursor, std::size_t rows, std::int64_t at) {
  PageResponse p;
  p.category = std::move(category);
  p.page = page;
  p.cursor = std::move(cursor);
  p.next_cursor = std::move(next_cursor);
  p.raw_count = rows;
  p.normalization_complete = true;
  p.observed_at = at;
  for (std::size_t i = 0; i < rows; ++i)
    p.rows.push_back(observation(p.category, p.category + "-" + std::to_string(page) + "-" + std::to_string(i), at));
  return p;
}

inline std::int64_t count_rows(MarketStore& store, std::string_view sql) { return store.db.query_i64(sql)->value(); }

}  // namespace nivra::market::testing
