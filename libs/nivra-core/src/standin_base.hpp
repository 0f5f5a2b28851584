#pragma once
// TEMPORARY STAND-IN, to be removed once nivra-base's sqlite, sha256/hex, ids, clock,
// time_text and json_reader modules are merged: the few facilities this library
// needs from them, in the smallest form that serves. Private to nivra-core.
#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "nivra-base/byte_sink.hpp"
#include "nivra-base/error.hpp"

namespace nivra::core::standin {

// Streaming SHA-256 that is a ByteSink.
class Sha256Sink final : public base::ByteSink {
 public:
  Sha256Sink();
  ~Sha256Sink() override;
  Sha256Sink(const Sha256Sink&) = delete;
  Sha256Sink& operator=(const Sha256Sink&) = delete;
  bool put(std::string_view bytes) override;
  std::string hex();  // lowercase, 64 digits; ends the digest

 private:
  void* ctx_;
};

std::string sha256_hex(std::string_view bytes);
std::string uuid_v4();

// A prepared statement owned by a Db's cache or by its caller.
class Stmt {
 public:
  explicit Stmt(sqlite3_stmt* s = nullptr, bool owned = true) : s_(s), owned_(owned) {}
  ~Stmt();
  Stmt(Stmt&& o) noexcept : s_(o.s_), owned_(o.owned_) { o.s_ = nullptr; }
  Stmt& operator=(Stmt&&) = delete;
  Stmt(const Stmt&) = delete;

  bool bind(int i, std::int64_t v);
  bool bind(int i, std::string_view v);
  bool bind(int i, const std::string& v) { return bind(i, std::string_view(v)); }
  bool bind(int i, const char* v) { return bind(i, std::string_view(v)); }
  bool bind_null(int i);
  bool bind(int i, const std::optional<std::int64_t>& v) { return v ? bind(i, *v) : bind_null(i); }
  bool bind(int i, const std::optional<std::string>& v) { return v ? bind(i, std::string_view(*v)) : bind_null(i); }
  // true: a row; false: done; error on failure.
  base::Result<bool> step();
  bool done();  // step expecting no row
  int type(int col) const { return sqlite3_column_type(s_, col); }
  // Strict getters: fail on another storage class.
  std::optional<std::int64_t> int64(int col) const;
  std::optional<std::string> text(int col) const;
  std::string_view text_view(int col) const;
  sqlite3_stmt* raw() const { return s_; }

 private:
  sqlite3_stmt* s_;
  bool owned_;
};

class Db {
 public:
  Db() = default;
  ~Db();
  Db(Db&& o) noexcept : db_(o.db_), cache_(std::move(o.cache_)) { o.db_ = nullptr; }
  Db(const Db&) = delete;
  Db& operator=(Db&&) = delete;
  static std::optional<Db> open(const std::string& path, int busy_ms);
  bool exec(const char* sql);
  // A cached statement (up to 16 kept), reset and unbound; nullptr on failure.
  Stmt* cached(const std::string& sql);
  std::optional<Stmt> prepare(std::string_view sql);
  bool in_transaction() const { return db_ && !sqlite3_get_autocommit(db_); }
  sqlite3* raw() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
  std::map<std::string, std::unique_ptr<Stmt>, std::less<>> cache_;
};

// Parses one JSON text strictly into a tree: no BOM, no duplicate member names,
// nesting at most 128 deep, nothing but white space after the value.
std::optional<nlohmann::json> parse_strict(std::string_view text);

}  // namespace nivra::core::standin
