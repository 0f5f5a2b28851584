#pragma once
// The run rows that adoption and the published reads select: run_id, scope, task and
// started_at, in that column order.
#include <cstdint>
#include <string>
#include <utility>

#include "nivra-base/sqlite.hpp"

namespace nivra::market::detail {

struct StoredRunRow {
  std::string run_id;
  std::string scope;
  std::string task;
  std::int64_t started_at = 0;
};

inline base::Result<StoredRunRow> stored_run_row_read(const base::Stmt& s) {
  StoredRunRow r;
  for (auto [col, out] : {std::pair{0, &r.run_id}, {1, &r.scope}, {2, &r.task}}) {
    auto v = s.text(col);
    if (!v) return std::unexpected(v.error());
    *out = std::move(*v);
  }
  auto at = s.i64(3);
  if (!at) return std::unexpected(at.error());
  r.started_at = *at;
  return r;
}

}  // namespace nivra::market::detail
