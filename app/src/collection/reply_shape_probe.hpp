#pragma once
// The reply shape probe: what one marketplace reply value (a list row, a detail reply,
// or its `data` or `ask` member) looks like, without any value it carries. A shape holds
// kind words ("text:numeric:8", "array:2"), counts, key names that pass the key filter
// and layout names that pass the name filter; every other key is "<masked_key>". The
// collection failure record carries these shapes, so a failure file tells what kind of
// reply the marketplace sent and never the seller's ids, prices or names.
//
// The reply logs of market_read/reply_shape.hpp describe replies too, with a stricter key
// rule ("?" for names with more than two digits, at most 32 bytes). The two filters
// answer different questions and stay apart: this one keeps every plain field name of
// up to 48 bytes that is not digits alone.
//
// Every list is bounded: 16 values per key-kinds map, 4 kinds per key, 64 keys per map,
// 8 nested items, 16 inner layout names, depth 6 and 16 elements per array level.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace nivra::base {
class JsonWriter;
}

namespace nivra::app {

inline constexpr std::string_view kMaskedKey = "<masked_key>";

// Key -> kinds joined by "|" (kinds in byte order); keys in byte order.
using KeyKinds = std::map<std::string, std::string>;

struct LabelItemsShape {
  std::string items;  // path kind of "label_item.items" ("" for a value that is not an object)
  KeyKinds element_keys;
  std::string first_text;  // path kind of the first label item's text ("" likewise)
  KeyKinds action_keys;
  KeyKinds action_param_keys;
  friend bool operator==(const LabelItemsShape&, const LabelItemsShape&) = default;
};

struct NestedItemShape {
  std::optional<std::string> layout;
  KeyKinds keys;
  std::vector<std::string> inner_layouts;  // distinct, in the order met, at most 16
  friend bool operator==(const NestedItemShape&, const NestedItemShape&) = default;
};

struct ReplyShape {
  std::string kind;
  std::map<std::string, std::string> status;
  std::map<std::string, std::map<std::string, std::string>> status_members;
  std::map<std::string, std::string> fields;
  std::uint64_t known_fields_missing = 0;
  std::uint64_t other_key_count = 0;
  std::map<std::string, KeyKinds> status_keys;
  KeyKinds other_keys;
  LabelItemsShape label_items;
  KeyKinds top_action_keys;
  KeyKinds top_action_param_keys;
  std::optional<std::string> layout;
  std::vector<NestedItemShape> nested_items;
  friend bool operator==(const ReplyShape&, const ReplyShape&) = default;
};

// The kind text of one value: "null", "bool", "number", "text:<sub-kind>:<characters>",
// "array:<elements>" or "object:<members>"; the string sub-kinds are "empty", "iso",
// "numeric" and "other", decided on the text without leading and trailing White_Space.
std::string collection_value_kind(const nlohmann::json& value);

// Walking a dotted path: found (a null met on the way is found at once), missing (an
// object without the segment) or blocked by a scalar or array before the path ends.
struct PathLookup {
  enum class Outcome : std::uint8_t { kMissing, kFound, kBlocked };
  Outcome outcome = Outcome::kMissing;
  const nlohmann::json* value = nullptr;  // when found
  std::string_view blocked_by;            // "bool", "number", "text" or "array" when blocked
};
PathLookup collection_path_lookup(const nlohmann::json& value, std::string_view path);
// "missing", the found value's kind, or "blocked:<type word>".
std::string collection_path_kind(const nlohmann::json& value, std::string_view path);

// The key filter: 1 to 48 bytes of ASCII letters, digits, "_" and "-", not digits
// alone. Any other key becomes "<masked_key>".
std::string collection_shape_key(std::string_view key);

// The key-kinds map of a sequence of values: the first 16 values are taken (values that
// are not objects count but add nothing), up to 4 distinct kinds per key, the first 64
// keys in byte order.
KeyKinds collection_key_kinds(const std::vector<const nlohmann::json*>& values);

// A layout name: 1 to 64 bytes, either a lower-case ASCII letter followed by lower-case
// letters, digits and "_", or an upper-case letter, letters and digits only, longer than
// 5 bytes and ending in "SDItem".
std::optional<std::string> collection_layout_name(const nlohmann::json* value);
// An object's `display_type` when that is a layout name, else its `type`, else none.
std::optional<std::string> collection_object_layout(const nlohmann::json& object);
// Appends the distinct layout names found inside `value` (see the bounds above).
void collection_inner_layouts(const nlohmann::json& value, unsigned depth, std::vector<std::string>& names);
// The shapes of the first 8 elements.
std::vector<NestedItemShape> collection_nested_items(const nlohmann::json& array);

// The probe; it never fails.
ReplyShape collection_reply_shape(const nlohmann::json& value);

// Writes the shape as one JSON object, members in the record's order; `layout` and
// `nestedItems` are left out when absent or empty.
void collection_reply_shape_write(base::JsonWriter& writer, const ReplyShape& shape);

}  // namespace nivra::app
