#pragma once
// The buffered JSON value: a small tree that keeps object members in the order read,
// repeated names included, and numbers as their lexemes. It serves where a value must
// be held before its reader is known (the content of a tagged union that comes before
// its tag) and where a caller wants the last occurrence of a name instead of a refusal.
// (The other two value models: strict records in json_record.hpp, and the tree sorted
// by name, an nlohmann::json, in json_tree.hpp.)
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "nivra-base/json_reader.hpp"
#include "nivra-base/json_writer.hpp"

namespace nivra::base {

struct BufferedJson {
  enum class Kind : std::uint8_t { kNull, kFalse, kTrue, kNumber, kString, kArray, kObject };

  Kind kind = Kind::kNull;
  std::string text;                   // the number's lexeme or the unescaped string
  std::vector<BufferedJson> items;    // array elements, or object member values
  std::vector<std::string> names;     // object member names, one per item, in order

  // The value of the last member named `name`, or nullptr (also when not an object).
  const BufferedJson* last(std::string_view name) const;
  // How many members are named `name`.
  std::size_t count(std::string_view name) const;
  friend bool operator==(const BufferedJson&, const BufferedJson&) = default;
};

// Reads the reader's next value into a buffered value, within the reader's policy
// (depth, UTF-8, -0). Fails as the reader fails; nothing is kept then.
JsonResult<BufferedJson> json_buffer_value(JsonReader& reader);

// Reads a whole text (the value, then only whitespace).
JsonResult<BufferedJson> json_buffered_parse(std::string_view text, const JsonReadPolicy& policy = {});

// Writes the value as it was read: members in their order, repeats included, numbers
// as their lexemes. Returns writer.ok().
bool json_buffered_write(JsonWriter& writer, const BufferedJson& value);
// The compact text of the value (empty when a string is not UTF-8, which a value read
// by json_buffer_value never holds).
std::string json_buffered_text(const BufferedJson& value);

// The last-wins view: in every object each name keeps only its last member, which
// stays where that last occurrence stood. Arrays and scalars are copied as they are.
BufferedJson json_buffered_last_wins(const BufferedJson& value);

}  // namespace nivra::base
