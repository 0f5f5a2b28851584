#pragma once
// Strict readers of records from an already parsed JSON tree: an object with exactly
// the record's members (optional ones may be missing or null) or a positional array.
#include <optional>

#include <nlohmann/json.hpp>

#include "nivra-core/records.hpp"

namespace nivra::core::detail {

std::optional<std::int64_t> json_i64(const nlohmann::json& v);
std::optional<InventoryInput> read_input(const nlohmann::json& v);
std::optional<InventoryItem> read_item(const nlohmann::json& v);

}  // namespace nivra::core::detail
