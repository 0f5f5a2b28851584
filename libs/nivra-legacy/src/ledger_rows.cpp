#include "nivra-legacy/ledger_rows.hpp"

#include "nivra-base/sqlite_check.hpp"

namespace nivra::legacy {

LedgerResult<std::set<std::string>> ledger_query_names(base::Db& db, std::string_view table) {
  auto columns = base::table_columns(db, table);
  if (!columns) return std::unexpected(ledger_error_storage());
  std::set<std::string> names;
  for (auto& column : *columns) names.insert(std::move(column.name));
  return names;
}

LedgerResult<std::optional<std::int64_t>> ledger_query_i64(base::Db& db, std::string_view sql,
                                                           std::initializer_list<base::Param> params) {
  return ledger_query_one(db, sql, params, [](const base::Stmt& s) { return s.i64(0); });
}

LedgerResult<std::optional<std::string>> ledger_query_text(base::Db& db, std::string_view sql,
                                                           std::initializer_list<base::Param> params) {
  return ledger_query_one(db, sql, params, [](const base::Stmt& s) { return s.text(0); });
}

}  // namespace nivra::legacy
