#pragma once
// One store connection: a base::Db opened with the store's settings, its open
// transaction (base::Tx), and a cache of up to 16 prepared statements that bulk loops
// reuse.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "nivra-base/sqlite.hpp"

namespace nivra::core::detail {

using base::Stmt;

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
  // A cached statement, reset and unbound; nullptr when it does not prepare. It stays
  // valid while fewer than 16 other texts are fetched.
  Stmt* cached(std::string_view sql);
  // A statement for one use; none when it does not prepare.
  std::optional<Stmt> prepare(std::string_view sql);
  bool in_transaction() const { return db_->in_transaction(); }

  std::optional<base::Tx> tx;

 private:
  explicit Connection(base::Db db)
      : db_(std::make_unique<base::Db>(std::move(db))), cache_(*db_, base::StmtCache::kDefaultCapacity) {}
  std::unique_ptr<base::Db> db_;  // stable address: an open Tx and the cache refer to it
  base::StmtCache cache_;         // after db_: its statements are finalized first
};

}  // namespace nivra::core::detail
