#pragma once
// Statement helpers of the market store's run, page and typed-page operations: each runs
// one statement on the store's connection and maps every failure (prepare, bind, step,
// a column of the wrong class) to STORAGE_ERROR, the underlying text dropped.
#include <initializer_list>
#include <optional>
#include <string_view>
#include <type_traits>
#include <vector>

#include "nivra-market/repository.hpp"

namespace nivra::market::detail {

template <class Reader>
using ReaderValue = typename std::invoke_result_t<Reader&, const base::Stmt&>::value_type;

// The first row read by `reader`, or none.
template <class Reader>
MarketResult<std::optional<ReaderValue<Reader>>> store_query_one(MarketStore& store, std::string_view sql,
                                                                std::initializer_list<base::Param> params,
                                                                Reader&& reader) {
  auto stmt = store.statement(sql);
  if (!stmt) return market_storage_fail();
  if (!(*stmt)->bind(params)) return market_storage_fail();
  auto row = (*stmt)->step();
  if (!row) return market_storage_fail();
  if (!*row) return std::optional<ReaderValue<Reader>>{};
  auto v = reader(std::as_const(**stmt));
  (*stmt)->reset();
  if (!v) return market_storage_fail();
  return std::optional<ReaderValue<Reader>>(std::move(*v));
}

// Every row read by `reader`, in row order; the first failure ends it.
template <class Reader>
MarketResult<std::vector<ReaderValue<Reader>>> store_query_rows(MarketStore& store, std::string_view sql,
                                                               std::initializer_list<base::Param> params,
                                                               Reader&& reader) {
  auto stmt = store.statement(sql);
  if (!stmt) return market_storage_fail();
  if (!(*stmt)->bind(params)) return market_storage_fail();
  std::vector<ReaderValue<Reader>> out;
  for (;;) {
    auto row = (*stmt)->step();
    if (!row) return market_storage_fail();
    if (!*row) return out;
    auto v = reader(std::as_const(**stmt));
    if (!v) {
      (*stmt)->reset();
      return market_storage_fail();
    }
    out.push_back(std::move(*v));
  }
}

// A statement that returns no row; its change count.
inline MarketResult<std::int64_t> store_exec(MarketStore& store, std::string_view sql,
                                             std::initializer_list<base::Param> params) {
  auto stmt = store.statement(sql);
  if (!stmt) return market_storage_fail();
  if (!(*stmt)->bind(params)) return market_storage_fail();
  const std::int64_t before = store.db.total_changes();
  auto row = (*stmt)->step();
  (*stmt)->reset();
  if (!row || *row) return market_storage_fail();
  return store.db.total_changes() - before;
}

}  // namespace nivra::market::detail
