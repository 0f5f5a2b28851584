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
  cache_.clear();  // statements go before the transaction ends and the connection closes
  tx.reset();
}

Stmt* Connection::cached(std::string_view sql) {
  auto s = cache_.get(sql);
  return s ? *s : nullptr;
}

std::optional<Stmt> Connection::prepare(std::string_view sql) {
  auto s = db_->prepare(sql);
  if (!s) return std::nullopt;
  return std::optional<Stmt>(std::move(*s));
}

}  // namespace nivra::core::detail
