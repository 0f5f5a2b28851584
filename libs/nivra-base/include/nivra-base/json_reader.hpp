#pragma once
// Strict JSON reading: a pull tokenizer over a text held by the caller, and exact
// number conversions. Every strict read in the program stands on this reader (not on
// nlohmann's parser, which reads "-0" as 0, skips a byte-order mark and has no depth
// limit). Failures are values carrying a stable kind and the byte offset where they
// were found; callers map kinds to their own codes and drop the rest.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "nivra-base/error.hpp"

namespace nivra::base {

// Why a JSON read failed. The values are stable: callers and tests compare them.
enum class JsonErrorKind : std::uint8_t {
  // Syntax and input checks of the tokenizer.
  kEndOfInput = 1,         // the text ended where more was needed
  kUnexpectedCharacter,    // a byte that cannot start or continue the expected token
  kExpectedColon,          // after a member name
  kExpectedCommaOrEnd,     // after a member or element
  kKeyNotString,           // a member name that is not a string
  kTrailingComma,          // "," directly before "}" or "]"
  kTrailingCharacters,     // anything but whitespace after the value
  kInvalidNumber,          // a number that breaks the grammar ("01", "1.", "-", "1e")
  kNegativeZero,           // a minus-signed zero while the policy refuses it
  kNonFiniteNumber,        // a number whose double value is not finite (1e400)
  kInvalidEscape,          // an unknown escape or a \u without four hex digits
  kLoneSurrogate,          // a \u surrogate escape without its partner, or reversed
  kControlCharacter,       // a raw byte below 0x20 inside a string
  kInvalidUtf8,            // string bytes that are not UTF-8
  kExpectedLiteral,        // "tru", "nul", "fals" and the like
  kDepthExceeded,          // one more array or object than the policy allows
  kByteOrderMark,          // a leading EF BB BF while the policy refuses it
  kInputTooLarge,          // the text is longer than the policy's byte limit
  // Checks of the value models and record readers above the tokenizer.
  kDuplicateKey,           // a member name repeated in one object
  kInvalidType,            // a value of another JSON type than expected (1.0 for an integer)
  kInvalidValue,           // right type, out of range (-1 for an unsigned integer)
  kInvalidLength,          // an array form with too few or too many elements
  kUnknownMember,          // a member name the record does not define
  kMissingMember,          // a required member that did not occur
  kUnknownVariant,         // a tag or enumeration text that names no variant
  kLimitExceeded,          // a count limit of a reader (entries of a map and the like)
};

// Stable upper-case name of a kind ("DUPLICATE_KEY"), for logs and test output.
std::string_view json_error_kind_name(JsonErrorKind kind);

struct JsonError {
  JsonErrorKind kind;
  std::size_t offset = 0;  // byte offset into the text being read
  std::string detail;      // a member or variant name where that helps; may be empty
  friend bool operator==(const JsonError&, const JsonError&) = default;
};

template <class T>
using JsonResult = std::expected<T, JsonError>;
using JsonStatus = std::expected<void, JsonError>;

inline std::unexpected<JsonError> json_fail(JsonErrorKind kind, std::size_t offset,
                                            std::string detail = {}) {
  return std::unexpected<JsonError>(JsonError{kind, offset, std::move(detail)});
}

// Nesting is counted as the number of arrays and objects open at once, the outermost
// one included. `max_nesting` = 127 lets 127 levels pass and refuses the 128th; that is
// both the "depth 127 allowed" form and the "budget of 128, opening while one unit is
// left fails" form (use json_nesting_from_budget(128)).
inline constexpr std::size_t kJsonDefaultMaxNesting = 127;
constexpr std::size_t json_nesting_from_budget(std::size_t budget) {
  return budget == 0 ? 0 : budget - 1;
}

struct JsonReadPolicy {
  std::size_t max_nesting = kJsonDefaultMaxNesting;
  // A leading UTF-8 byte-order mark: refused (kByteOrderMark) or skipped.
  bool allow_bom = false;
  // A number that is zero with a minus sign ("-0", "-0.0", "-0e3"): refused
  // (kNegativeZero) or passed on as its lexeme. Integer conversions refuse "-0" on their
  // own unless asked not to, so records do not need this flag.
  bool allow_negative_zero = true;
  // Strings (after unescaping) must be UTF-8; when false, raw string bytes pass
  // unchecked (for texts already known to be UTF-8). Escapes are always checked.
  bool check_utf8 = true;
  // After the value only whitespace may follow; when false the reader stops after the
  // value and leaves the rest (see JsonReader::position()).
  bool refuse_trailing = true;
  // Texts longer than this are refused before reading (kInputTooLarge).
  std::optional<std::size_t> max_input_bytes;
};

enum class JsonEvent : std::uint8_t {
  kBeginObject,
  kEndObject,
  kBeginArray,
  kEndArray,
  kKey,     // text() holds the unescaped member name
  kString,  // text() holds the unescaped string
  kNumber,  // text() holds the number's lexeme as written
  kTrue,
  kFalse,
  kNull,
  kEnd,     // the value is complete (and, when refused, no trailing data followed)
};

// Pull tokenizer over one JSON value. The text must outlive the reader. Whitespace is
// exactly space, tab, line feed and carriage return. After a failure every further
// call returns the same failure.
class JsonReader {
 public:
  explicit JsonReader(std::string_view text, JsonReadPolicy policy = {});

  // The next event, or the failure that stops the read.
  JsonResult<JsonEvent> next();
  // The next event without consuming it; text() and token_offset() then describe it.
  JsonResult<JsonEvent> peek();
  // Consumes the rest of the value whose first event was just returned by next(): for
  // a begin event up to and including the matching end, for a scalar nothing.
  JsonStatus skip_rest(JsonEvent first);
  // Reads and discards one whole value (the next one).
  JsonStatus skip_value();

  // Name, string or number lexeme of the last event returned; valid until the next call.
  std::string_view text() const { return text_; }
  // Byte offset where the last returned (or peeked) token starts.
  std::size_t token_offset() const { return token_offset_; }
  // Byte offset just past what has been read.
  std::size_t position() const { return pos_; }
  // Arrays and objects open at the current point.
  std::size_t depth() const { return depth_; }
  const JsonReadPolicy& policy() const { return policy_; }
  std::string_view input() const { return input_; }

 private:
  enum class State : std::uint8_t {
    kStart, kValue, kObjectFirst, kObjectNext, kArrayFirst, kArrayNext, kAfterTop, kDone, kFailed
  };
  JsonResult<JsonEvent> advance();
  JsonResult<JsonEvent> read_value();
  JsonResult<JsonEvent> read_key();
  JsonResult<JsonEvent> open(JsonEvent event, bool object);
  JsonResult<JsonEvent> close(JsonEvent event);
  JsonStatus read_string();
  JsonResult<JsonEvent> read_number();
  JsonResult<JsonEvent> read_literal(std::string_view word, JsonEvent event);
  void after_value();
  void skip_whitespace();
  std::unexpected<JsonError> failed(JsonErrorKind kind, std::size_t offset);

  std::string_view input_;
  JsonReadPolicy policy_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
  std::size_t token_offset_ = 0;
  State state_ = State::kStart;
  // One byte per open level: 'o' for an object, 'a' for an array.
  std::string kinds_;
  std::string_view text_;
  std::string scratch_;
  std::optional<JsonResult<JsonEvent>> peeked_;
  std::optional<JsonError> failure_;
};

// What a reader does with a member name repeated in one object.
enum class DuplicateKeys : std::uint8_t { kRefuse, kLastWins };

// Exact number conversions over a lexeme as the reader hands it over. An integer
// conversion refuses a lexeme with a fraction or an exponent (1.0, 1e3) and "-0"
// (unless `allow_negative_zero`, which reads it as 0) as kInvalidType, a lexeme beyond
// the 64-bit ranges as kInvalidType (it would be a float), and a value outside the
// target's range as kInvalidValue. The returned error's offset is 0; readers set it.
JsonResult<std::int64_t> json_number_i64(std::string_view lexeme, bool allow_negative_zero = false);
JsonResult<std::uint64_t> json_number_u64(std::string_view lexeme, bool allow_negative_zero = false);
JsonResult<std::uint32_t> json_number_u32(std::string_view lexeme, bool allow_negative_zero = false);
// The nearest double; a value too large to be finite (1e400) is kNonFiniteNumber, one
// too small to be represented becomes a zero of its sign, as JSON readers do.
JsonResult<double> json_number_f64(std::string_view lexeme);
// True when the lexeme has neither fraction nor exponent.
bool json_number_is_integer(std::string_view lexeme);

}  // namespace nivra::base
