#pragma once
// One store connection: a base::Db opened with the store's settings, its open
// transaction (base::Tx), and a cache of up to 16 prepared statements that bulk loops
// reuse. base::Stmt is prepared for a single use and cannot be reset, so the cached
// statements are kept here as raw handles behind the same strict getters.
#include <sqlite3.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "nivra-base/sqlite.hpp"

namespace nivra::core::detail {

class Stmt {
 public:
  explicit Stmt(sqlite3_stmt* s) : s_(s) {}
  ~Stmt() { sqlite3_finalize(s_); }
  Stmt(Stmt&& o) noexcept : s_(o.s_) { o.s_ = nullptr; }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  Stmt& operator=(Stmt&&) = delete;

  bool bind(int i, std::int64_t v) { return sqlite3_bind_int64(s_, i, v) == SQLITE_OK; }
  bool bind(int i, std::string_view v) {
    return sqlite3_bind_text64(s_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8) == SQLITE_OK;
  }
  bool bind(int i, const std::string& v) { return bind(i, std::string_view(v)); }
  bool bind(int i, const char* v) { return bind(i, std::string_view(v)); }
  bool bind_null(int i) { return sqlite3_bind_null(s_, i) == SQLITE_OK; }
  bool bind(int i, const std::optional<std::int64_t>& v) { return v ? bind(i, *v) : bind_null(i); }
  bool bind(int i, const std::optional<std::string>& v) { return v ? bind(i, std::string_view(*v)) : bind_null(i); }
  // true: a row; false: done; nullopt: failure.
  std::optional<bool> step() {
    int rc = sqlite3_step(s_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return std::nullopt;
  }
  bool done() {
    auto r = step();
    return r && !*r;
  }
  void reset() {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }
  int type(int col) const { return sqlite3_column_type(s_, col); }
  // Strict getters: none for another storage class.
  std::optional<std::int64_t> int64(int col) const {
    if (type(col) != SQLITE_INTEGER) return std::nullopt;
    return sqlite3_column_int64(s_, col);
  }
  std::optional<std::string> text(int col) const {
    if (type(col) != SQLITE_TEXT) return std::nullopt;
    return std::string(text_view(col));
  }
  std::string_view text_view(int col) const {
    auto p = reinterpret_cast<const char*>(sqlite3_column_text(s_, col));
    return p ? std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(s_, col))) : std::string_view();
  }

 private:
  sqlite3_stmt* s_;
};

class Connection {
 public:
  // Read-write, created when missing, URI names, no per-connection mutex; busy timeout
  // 5 s; foreign_keys on. None on any failure.
  static std::optional<Connection> open(const std::string& path);
  Connection(Connection&&) noexcept = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  Connection& operator=(Connection&&) = delete;
  ~Connection();

  base::Db& db() { return *db_; }
  bool exec(std::string_view sql) { return db_->exec_batch(sql).has_value(); }
  // A cached statement, reset and unbound; nullptr when it does not prepare.
  Stmt* cached(const std::string& sql);
  // A statement for one use.
  std::optional<Stmt> prepare(std::string_view sql);
  bool in_transaction() const { return db_->in_transaction(); }

  std::optional<base::Tx> tx;

 private:
  explicit Connection(base::Db db) : db_(std::make_unique<base::Db>(std::move(db))) {}
  std::unique_ptr<base::Db> db_;  // stable address: an open Tx refers to it
  std::map<std::string, std::unique_ptr<Stmt>, std::less<>> cache_;
};

}  // namespace nivra::core::detail
