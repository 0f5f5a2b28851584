#include "nivra-legacy/ledger_value.hpp"

#include <limits>

#include <nlohmann/json.hpp>

#include "nivra-base/json_tree.hpp"
#include "nivra-base/sqlite_check.hpp"

namespace nivra::legacy {

using base::JsonErrorKind;
using base::json_fail;

base::JsonResult<std::int64_t> ledger_value_as_i64(const nlohmann::json& value) {
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return json_fail(JsonErrorKind::kInvalidValue, 0);
    return static_cast<std::int64_t>(v);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return json_fail(JsonErrorKind::kInvalidType, 0);
}

base::JsonResult<std::uint64_t> ledger_value_as_u64(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    if (v < 0) return json_fail(JsonErrorKind::kInvalidValue, 0);
    return static_cast<std::uint64_t>(v);
  }
  return json_fail(JsonErrorKind::kInvalidType, 0);
}

base::JsonResult<std::uint32_t> ledger_value_as_u32(const nlohmann::json& value) {
  auto v = ledger_value_as_u64(value);
  if (!v) return std::unexpected(v.error());
  if (*v > std::numeric_limits<std::uint32_t>::max()) return json_fail(JsonErrorKind::kInvalidValue, 0);
  return static_cast<std::uint32_t>(*v);
}

base::JsonResult<std::string> ledger_value_as_text(const nlohmann::json& value) {
  if (!value.is_string()) return json_fail(JsonErrorKind::kInvalidType, 0);
  return value.get<std::string>();
}

base::JsonResult<nlohmann::json> ledger_value_parse(std::string_view text) {
  return base::json_tree_parse(text, base::DuplicateKeys::kLastWins, ledger_read_policy());
}

std::string ledger_value_text(const nlohmann::json& value) { return base::json_tree_compact(value); }

LedgerStatus ledger_value_from_compact(std::string_view compact, nlohmann::json& out) {
  auto tree = base::json_tree_parse(compact, base::DuplicateKeys::kRefuse, ledger_read_policy());
  if (!tree) return ledger_fail(kInvalidData);
  out = std::move(*tree);
  return {};
}

std::string ledger_schema_text_normalize(std::string_view text) { return base::schema_text_normalize(text); }

bool ledger_schema_text_equal(std::string_view stored, std::string_view expected) {
  return ledger_schema_text_normalize(stored) == ledger_schema_text_normalize(expected);
}

}  // namespace nivra::legacy
