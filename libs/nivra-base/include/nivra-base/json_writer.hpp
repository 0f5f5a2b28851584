#pragma once
// Streaming JSON writer over a ByteSink. Members come out in the order the caller
// writes them (a record's declared order); strings go through json_write_string, the
// one escaper. Two layouts: compact (no whitespace at all) and pretty (two spaces per
// level, ": " after a name, one member or element per line, "{}" and "[]" for empty
// containers, no line break after the last bracket).
//
// Float text (pinned): the shortest decimal that reads back to the same double, as
// std::to_chars gives it (fixed or scientific, whichever is shorter, fixed on a tie),
// with the exponent written without "+" and without leading zeros, and ".0" appended
// when the text would otherwise read back as an integer:
//   1.0 -> "1.0", 100.0 -> "100.0", 0.1 -> "0.1", 1e21 -> "1e21", 1e-7 -> "1e-7",
//   -0.0 -> "-0.0", 1.5e300 -> "1.5e300".
// Where fixed and scientific are equally short, or several fixed texts are, to_chars
// takes the one nearest the value, so 2^64 is written "18446744073709551616.0" (a
// JavaScript engine would write 18446744073709552000).
// Non-finite values cannot be written.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "nivra-base/byte_sink.hpp"

namespace nivra::base {

enum class JsonLayout : std::uint8_t { kCompact, kPretty };

// Why a writer stopped. The first failure sticks: every later call writes nothing.
enum class JsonWriteFailure : std::uint8_t {
  kNone,
  kSinkRefused,  // the sink refused a piece (a capped sink past its cap, say)
  kInvalidUtf8,  // a key or string that is not UTF-8
  kNonFinite,    // an infinite or NaN double
};

class JsonWriter {
 public:
  // The sink must outlive the writer.
  explicit JsonWriter(ByteSink& sink, JsonLayout layout = JsonLayout::kCompact)
      : sink_(sink), layout_(layout) {}

  // Each call writes one token with the separator it needs before it. The caller keeps
  // the structure right (a key before each member value, ends matching begins); the
  // writer does not check it. Each returns *this; see ok()/failure().
  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  JsonWriter& key(std::string_view name);
  JsonWriter& string(std::string_view text);
  JsonWriter& i64(std::int64_t value);
  JsonWriter& u64(std::uint64_t value);
  JsonWriter& f64(double value);
  JsonWriter& boolean(bool value);
  JsonWriter& null();
  // A value the caller already holds as JSON text (a number lexeme, a stored body); it
  // is written as it stands, without any check.
  JsonWriter& raw(std::string_view json);

  bool ok() const { return failure_ == JsonWriteFailure::kNone; }
  JsonWriteFailure failure() const { return failure_; }

 private:
  bool before_value();
  bool put(std::string_view piece);
  bool put_string(std::string_view text);
  bool newline_indent(std::size_t level);

  ByteSink& sink_;
  JsonLayout layout_;
  JsonWriteFailure failure_ = JsonWriteFailure::kNone;
  std::size_t depth_ = 0;
  bool need_comma_ = false;  // a value was written at this level already
  bool after_key_ = false;   // the next value belongs to the key just written
};

// The pinned float text of `value` (see the top of this header); empty for non-finite.
std::string json_format_f64(double value);

}  // namespace nivra::base
