#pragma once
// The ledger's in-memory value tree (an nlohmann::json: objects keyed by name in byte
// order, exact 64-bit integers apart from fractions), readers of typed values out of
// it, the value form of a record, and the schema-text normaliser every ledger table
// check uses.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "nivra-base/json_reader.hpp"
#include "nivra-legacy/ledger_json.hpp"

namespace nivra::legacy {

// Typed readers. A value of another kind is kInvalidType; a number out of range is
// kInvalidValue; a fraction is kInvalidType.
base::JsonResult<std::int64_t> ledger_value_as_i64(const nlohmann::json& value);
base::JsonResult<std::uint64_t> ledger_value_as_u64(const nlohmann::json& value);
base::JsonResult<std::uint32_t> ledger_value_as_u32(const nlohmann::json& value);
base::JsonResult<std::string> ledger_value_as_text(const nlohmann::json& value);

// Reads a whole ledger text as a value tree (ledger reading policy: depth, BOM, UTF-8);
// a repeated member keeps its last value, as a tree holds one value per name.
base::JsonResult<nlohmann::json> ledger_value_parse(std::string_view text);

// The compact text of a value tree (keys in byte order); empty when it cannot be written.
std::string ledger_value_text(const nlohmann::json& value);

// A tree read back from compact text into `out`; used by the record helpers below.
LedgerStatus ledger_value_from_compact(std::string_view compact, nlohmann::json& out);

// The value form (first form) of a record into `out`: an object with exactly the members
// of its compact text, ordered by name. INVALID_DATA when the record cannot be written.
template <class T>
LedgerStatus ledger_to_value(const T& record, nlohmann::json& out) {
  auto text = ledger_encode_plain(record);
  if (!text) return std::unexpected(text.error());
  return ledger_value_from_compact(*text, out);
}

// Reads a record out of a value tree, as an object (members by name; the tree already
// kept the last of repeated names) or an array in declared order, by the same member
// rules as the text reader.
template <class T>
base::JsonResult<T> ledger_from_value(const nlohmann::json& value) {
  const std::string text = ledger_value_text(value);
  if (text.empty()) return base::json_fail(base::JsonErrorKind::kInvalidType, 0);
  return ledger_read_text<T>(text);
}

// Drops every White_Space character and replaces every other by its full lower-case
// mapping taken alone (no context rules). Two schema texts match when these are equal.
std::string ledger_schema_text_normalize(std::string_view text);
bool ledger_schema_text_equal(std::string_view stored, std::string_view expected);

}  // namespace nivra::legacy
