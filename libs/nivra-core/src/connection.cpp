#include "connection.hpp"

namespace nivra::core::detail {

std::optional<Connection> Connection::open(const std::string& path) {
  base::SqliteOpenOptions options;
  options.mode = base::SqliteOpenMode::kReadWriteCreate;
  options.uri = true;
  auto db = base::Db::open(path, options);
  if (!db || !db->set_busy_timeout(5000) || !db->set_foreign_keys(true)) return std::nullopt;
  return Connection(std::move(*db));
}

Connection::~Connection() {
  cache_.clear();  // statements go before the connection closes
  tx.reset();
}

Stmt* Connection::cached(const std::string& sql) {
  auto it = cache_.find(sql);
  if (it == cache_.end()) {
    if (cache_.size() >= 16) cache_.erase(cache_.begin());
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v3(db_->handle(), sql.c_str(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &s,
                           nullptr) != SQLITE_OK) {
      sqlite3_finalize(s);
      return nullptr;
    }
    it = cache_.emplace(sql, std::make_unique<Stmt>(s)).first;
  }
  it->second->reset();
  return it->second.get();
}

std::optional<Stmt> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db_->handle(), sql.data(), static_cast<int>(sql.size()), &s, nullptr) != SQLITE_OK) {
    sqlite3_finalize(s);
    return std::nullopt;
  }
  return std::optional<Stmt>(std::in_place, s);
}

}  // namespace nivra::core::detail
