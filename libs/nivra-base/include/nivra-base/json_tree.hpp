#pragma once
// The JSON tree sorted by name: an nlohmann::json built from our own tokenizer, so the
// BOM, -0, depth and UTF-8 rules of JsonReadPolicy hold. Its objects are std::maps over
// std::string, whose order is the byte order of the names, so every writer here emits
// keys in ascending byte order. Include <nlohmann/json.hpp> where a tree is handled;
// this header only forward-declares it.
//
// Numbers: an integer lexeme becomes an unsigned integer when it is 0 or more and fits
// in 64 bits, a signed one when it is negative and fits; every other number (a
// fraction, an exponent, "-0", a larger integer) becomes a double, and a double that
// would not be finite (1e400) is refused with kNonFiniteNumber.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "nivra-base/json_reader.hpp"
#include "nivra-base/json_value.hpp"
#include "nivra-base/json_writer.hpp"

namespace nivra::base {

// Reads the reader's next value into a tree; a repeated name in one object is refused
// (kDuplicateKey, compared after unescaping) or keeps its last value.
JsonResult<nlohmann::json> json_tree_read(JsonReader& reader, DuplicateKeys duplicates);

// A whole text as a tree (the value, then only whitespace, unless the policy says otherwise).
JsonResult<nlohmann::json> json_tree_parse(std::string_view text,
                                           DuplicateKeys duplicates = DuplicateKeys::kRefuse,
                                           const JsonReadPolicy& policy = {});

// The last-wins view of a buffered value as a sorted tree. Fails only on a number that
// is not finite.
JsonResult<nlohmann::json> json_tree_from_buffered(const BufferedJson& value);

// Writes a tree through `writer` (either layout), keys in byte order. Returns
// writer.ok(), or false without writing it for a binary or discarded value, which JSON
// text cannot hold.
bool json_tree_write(JsonWriter& writer, const nlohmann::json& value);

// Compact text with keys in byte order; empty when the tree holds something that
// cannot be written (a string that is not UTF-8, a non-finite double, binary data).
std::string json_tree_compact(const nlohmann::json& value);

// Pretty text (two spaces, keys in byte order), with one line feed after the last
// bracket when `final_newline`; empty when the tree cannot be written.
std::string json_tree_pretty(const nlohmann::json& value, bool final_newline = true);

// Compact text of the reader's next value with every object's members in ascending
// byte order of their names: the bytes json_tree_compact(json_tree_read(reader,
// kRefuse)) gives, written straight from the token stream without building the tree.
// A repeated name is refused with kDuplicateKey (at the later name); a text that is not
// UTF-8 (only possible when the reader does not check it) with kInvalidUtf8. One
// compactor reuses its buffers from call to call, so reading many values of one shape
// allocates almost nothing; it is not thread-safe.
class JsonSortedCompactor {
 public:
  JsonSortedCompactor();
  ~JsonSortedCompactor();
  JsonSortedCompactor(const JsonSortedCompactor&) = delete;
  JsonSortedCompactor& operator=(const JsonSortedCompactor&) = delete;

  // Appends the value's text to `out`; on failure `out` holds a partial text.
  JsonStatus append(JsonReader& reader, std::string& out);

 private:
  struct Member;
  struct Level;
  JsonStatus value(JsonReader& reader, JsonEvent first, std::string& out, std::size_t level);
  JsonStatus object(JsonReader& reader, std::string& out, std::size_t level);
  std::vector<std::unique_ptr<Level>> levels_;  // one per object nesting level, kept in place
};

// Checked reads of a tree that came from outside (a peer, a page): the member `name` of
// an object value, or none when the value is no object, lacks the member or (for the
// typed reads) holds another type. They never throw, unlike nlohmann's value() and
// get<>(), so they are safe inside a locked section.
const nlohmann::json* json_tree_member(const nlohmann::json& value, std::string_view name);
std::optional<std::string> json_tree_text(const nlohmann::json& value, std::string_view name);
std::optional<bool> json_tree_bool(const nlohmann::json& value, std::string_view name);

}  // namespace nivra::base
