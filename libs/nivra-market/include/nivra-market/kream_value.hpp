#pragma once
// The name of a marketplace reply value and the limits of a reply, declared without
// the JSON library's definitions: a header that only passes reply values by reference
// (or holds one behind a pointer) includes this one, and the code that reads, writes
// or compares values includes kream_json.hpp.
#include <cstddef>
#include <cstdint>

#include <nlohmann/json_fwd.hpp>

namespace nivra::market {

using Json = nlohmann::json;

// Every marketplace reply is refused above this many bytes; a list in a reply has at
// most kReplyMaxElements elements.
inline constexpr std::size_t kReplyMaxBytes = 1'048'576;
inline constexpr std::size_t kReplyMaxElements = 10'000;

// Why a whole reply could not be read; the values are shared with ListReadFailure.
enum class ReplyParseFailure : std::uint8_t { kTooLarge = 2, kInvalidJson = 3, kNotObject = 4 };

// The three number kinds of a reply value. An integer held with a signed type but a
// value of 0 or more counts as non-negative, as the reader would have read it.
enum class JsonNumberKind : std::uint8_t { kNotNumber, kNonNegative, kNegative, kFloat };

}  // namespace nivra::market
