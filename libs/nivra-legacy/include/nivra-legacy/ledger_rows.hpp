#pragma once
// The ledger's statement discipline: each read prepares its statement anew, binds
// positional parameters (their count checked before stepping), reads columns with the
// strict getters of nivra-base (no conversion between storage classes, UTF-8 checked,
// nothing truncated) and finalizes. Every SQLite failure becomes STORAGE_ERROR.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "nivra-base/sqlite.hpp"
#include "nivra-legacy/ledger_error.hpp"

namespace nivra::legacy {

// Drops a foreign failure of SQLite and keeps only STORAGE_ERROR.
template <class T>
LedgerResult<T> ledger_storage(base::Result<T> result) {
  if (!result) return std::unexpected(ledger_error_storage());
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(*result);
}

// The reader's value for the first row (later rows ignored), none when there is no row.
template <class Reader>
auto ledger_query_one(base::Db& db, std::string_view sql, std::initializer_list<base::Param> params,
                      Reader&& reader) {
  return ledger_storage(db.query_one(sql, params, std::forward<Reader>(reader)));
}

// Every row's reader value in statement order; the first failure discards the rest.
template <class Reader>
auto ledger_query_rows(base::Db& db, std::string_view sql, std::initializer_list<base::Param> params,
                       Reader&& reader) {
  return ledger_storage(db.query_rows(sql, params, std::forward<Reader>(reader)));
}

// A statement that must return no row; the number of changed rows.
inline LedgerResult<std::int64_t> ledger_exec(base::Db& db, std::string_view sql,
                                              std::initializer_list<base::Param> params = {}) {
  return ledger_storage(db.exec(sql, params));
}

// The column names of a table ("PRAGMA table_info"), as an ordered set.
LedgerResult<std::set<std::string>> ledger_query_names(base::Db& db, std::string_view table);

// Single-column, single-row conveniences.
LedgerResult<std::optional<std::int64_t>> ledger_query_i64(base::Db& db, std::string_view sql,
                                                           std::initializer_list<base::Param> params = {});
LedgerResult<std::optional<std::string>> ledger_query_text(base::Db& db, std::string_view sql,
                                                           std::initializer_list<base::Param> params = {});

}  // namespace nivra::legacy
