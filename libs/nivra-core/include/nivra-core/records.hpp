#pragma once
// The inventory records as they cross the front end, the command journal and export
// files, their compact JSON form, and the field checks that guard them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "nivra-base/byte_sink.hpp"
#include "nivra-base/error.hpp"
#include "nivra-base/ids.hpp"
#include "nivra-base/json_reader.hpp"
#include "nivra-base/text.hpp"

namespace nivra::core {

using base::Error;
using base::Result;
using base::Status;


// The nine members a user edits, in their declared (writing and array) order.
struct InventoryInput {
  std::string name, sku, size;
  std::int64_t quantity = 0;
  std::optional<std::int64_t> buy_price;
  std::string buy_date, store, memo;
  std::optional<std::string> product_id;
  friend bool operator==(const InventoryInput&, const InventoryInput&) = default;
};

// One stored row; member order is the JSON key order and the column order.
struct InventoryItem {
  std::string id, workspace, name, sku, size;
  std::int64_t quantity = 0;
  std::optional<std::int64_t> buy_price;
  std::string buy_date, store, memo, status;
  std::int64_t revision = 0;
  std::string created_at, updated_at;
  std::optional<std::string> product_id;
  InventoryInput input() const;
  friend bool operator==(const InventoryItem&, const InventoryItem&) = default;
};

struct ImportApply {
  std::int64_t inserted = 0, skipped = 0;
  friend bool operator==(const ImportApply&, const ImportApply&) = default;
};

// Ok only for "lab-main", "lab-alt", "lab-stress" byte for byte; else INVALID_WORKSPACE.
using base::workspace_check;
// True for 1-20 ASCII digits, no leading "0", value within u64.
inline bool parse_decimal_id(std::string_view text) { return base::decimal_id_u64(text).has_value(); }
// Ok for 8-80 bytes of [A-Za-z0-9:_-]; else INVALID_INPUT. Command ids and row ids.
Status record_id_check(std::string_view id);
// Trims Unicode White_Space from the texts (not productId) and checks every bound
// (no text may hold a NUL);
// the trimmed input, or INVALID_INPUT whichever member fails.
Result<InventoryInput> inventory_input_normalize(InventoryInput input);
// A row read from an export file: INVALID_INPUT for a bad id or a failing input bound,
// INVALID_EXPORT for another workspace, bad status/revision/timestamps, or untrimmed text.
Status inventory_item_check(const InventoryItem& item, std::string_view workspace);
// Trims Unicode White_Space at both ends of a UTF-8 text.
using base::trim_white_space;

// Compact JSON writers (declared member order; buyPrice null when absent, productId
// left out when absent). They return false when the sink refuses a piece.
bool write_input(base::ByteSink& sink, const InventoryInput& input);
bool write_item(base::ByteSink& sink, const InventoryItem& item);
std::string item_json(const InventoryItem& item);
std::string import_apply_json(const ImportApply& result);

// Strict readers of our own JSON texts (journal results): object or positional array.
Result<InventoryItem> parse_item_json(std::string_view text);
Result<ImportApply> parse_import_apply_json(std::string_view text);
// Reads one InventoryInput at the reader's position by the strict rules of the
// records above (object of the nine members or their positional array; buyPrice and
// productId may be null or missing). Values are taken as sent: nothing is trimmed or
// bounded. Request readers of the commands nest it.
base::JsonStatus json_read_input(base::JsonReader& reader, InventoryInput& out);

// Request texts of the journalled commands and their digest (lowercase SHA-256 hex).
std::string request_create(const InventoryInput& input);
std::string request_update(std::string_view id, std::int64_t expected_revision, const InventoryInput& input);
std::string request_restore(std::string_view id, std::int64_t expected_revision);
std::string request_archive(std::string_view id, std::int64_t expected_revision);
std::string request_import(std::string_view fingerprint);
std::string digest_hex(std::string_view bytes);

}  // namespace nivra::core
