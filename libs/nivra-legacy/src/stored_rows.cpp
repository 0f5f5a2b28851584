#include "nivra-legacy/stored_rows.hpp"

#include "nivra-legacy/ledger_checks.hpp"
#include "nivra-legacy/overlay_scope.hpp"

namespace nivra::legacy {

namespace {

template <class T>
LedgerResult<std::vector<T>> decode_rows(std::span<const StoredBodyRow> rows) {
  std::vector<T> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    if (row.body_digest && ledger_digest_hex(row.body) != *row.body_digest) return ledger_fail(kReconciliationFailed);
    auto record = ledger_decode<T>(row.body);
    if (!record) return std::unexpected(record.error());
    out.push_back(std::move(*record));
  }
  return out;
}

}  // namespace

LedgerResult<std::vector<PhysicalUnit>> stored_unit_rows_decode(std::span<const StoredBodyRow> rows) {
  return decode_rows<PhysicalUnit>(rows);
}

LedgerResult<std::vector<Sale>> stored_sale_rows_decode(std::span<const StoredBodyRow> rows) {
  return decode_rows<Sale>(rows);
}

std::vector<std::pair<std::string, ImportRow>> import_rows_keyed(std::span<const ImportRow> rows) {
  std::vector<std::pair<std::string, ImportRow>> out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back({overlay_record_key(row), row});
  return out;
}

}  // namespace nivra::legacy
