#pragma once
// Strict JSON for marketplace replies: the one reader every list, detail, quote and
// image reply goes through, the compact writer whose bytes the market digests stand
// on, and value equality that tells number kinds apart.
//
// A reply value is a tree sorted by name (nlohmann::json built by the base tokenizer):
// objects keep their members in ascending byte order, a repeated member name is
// refused, nesting stops at 127 levels, and a number is a non-negative integer (u64),
// a negative integer (i64) or a finite double, never anything else.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "nivra-base/json_reader.hpp"
#include "nivra-market/kream_value.hpp"

namespace nivra::market {

// Reads a whole text (the value, then only whitespace). Fails with the base reader's
// failure; kDuplicateKey and kNonFiniteNumber are the two refusals this layer adds.
base::JsonResult<Json> kream_json_strict_parse(std::string_view text);

// The message of a strict-read failure: "duplicate JSON key", "invalid JSON number",
// or the base reader's kind name for every other syntax failure.
std::string kream_json_failure_message(const base::JsonError& error);

// A whole reply as an object: kTooLarge above kReplyMaxBytes (tested before reading),
// kInvalidJson when the strict read fails, kNotObject for any other top-level value.
std::expected<Json, ReplyParseFailure> kream_reply_json_parse(std::string_view text);

// The compact text of a value: no whitespace, members in ascending byte order, the
// base writer's escapes and float text. Empty only for a value that JSON cannot hold
// (a non-finite double, a string that is not UTF-8), which a parsed reply never has.
std::string json_compact_text(const Json& value);

// The 32 raw bytes of the SHA-256 of a compact text.
std::string json_value_sha256(std::string_view compact_text);

// The number kind of a value (see JsonNumberKind).
JsonNumberKind json_number_kind(const Json& value);

// Equality of two values: same type and, for numbers, same kind and value (the float
// 1.0 is not the integer 1); strings byte for byte; arrays element by element; objects
// with the same names and equal values.
bool json_value_equal(const Json& a, const Json& b);

// A copy of the text without any Unicode White_Space character.
std::string text_without_whitespace(std::string_view text);

}  // namespace nivra::market
