#include "nivra-base/json_writer.hpp"

#include <charconv>
#include <cmath>

#include "nivra-base/json_escape.hpp"

namespace nivra::base {

std::string json_format_f64(double value) {
  if (!std::isfinite(value)) return {};
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  std::string_view text(buf, static_cast<std::size_t>(end - buf));
  std::string out;
  const std::size_t e = text.find('e');
  if (e == std::string_view::npos) {
    out.assign(text);
    if (text.find('.') == std::string_view::npos) out += ".0";
    return out;
  }
  // Scientific: drop "+" and leading zeros of the exponent.
  out.assign(text.substr(0, e + 1));
  std::string_view exponent = text.substr(e + 1);
  if (exponent.front() == '+') {
    exponent.remove_prefix(1);
  } else if (exponent.front() == '-') {
    out.push_back('-');
    exponent.remove_prefix(1);
  }
  while (exponent.size() > 1 && exponent.front() == '0') exponent.remove_prefix(1);
  out.append(exponent);
  return out;
}

bool JsonWriter::put(std::string_view piece) {
  if (!ok()) return false;
  if (!sink_.put(piece)) {
    failure_ = JsonWriteFailure::kSinkRefused;
    return false;
  }
  return true;
}

bool JsonWriter::newline_indent(std::size_t level) {
  static constexpr std::string_view kSpaces = "                                ";  // 32
  if (!put("\n")) return false;
  std::size_t left = level * 2;
  while (left > 0) {
    const std::size_t n = left < kSpaces.size() ? left : kSpaces.size();
    if (!put(kSpaces.substr(0, n))) return false;
    left -= n;
  }
  return true;
}

// Writes what must stand before a value or a key: nothing after a key, else a comma
// when the level has a value already, and in the pretty layout the line break.
bool JsonWriter::before_value() {
  if (!ok()) return false;
  if (after_key_) {
    after_key_ = false;
    return true;
  }
  if (need_comma_ && !put(",")) return false;
  if (layout_ == JsonLayout::kPretty && depth_ > 0 && !newline_indent(depth_)) return false;
  return true;
}

JsonWriter& JsonWriter::begin_object() {
  if (before_value() && put("{")) {
    ++depth_;
    need_comma_ = false;
  }
  return *this;
}

JsonWriter& JsonWriter::begin_array() {
  if (before_value() && put("[")) {
    ++depth_;
    need_comma_ = false;
  }
  return *this;
}

JsonWriter& JsonWriter::end_object() {
  if (!ok()) return *this;
  --depth_;
  if (layout_ == JsonLayout::kPretty && need_comma_ && !newline_indent(depth_)) return *this;
  if (put("}")) need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::end_array() {
  if (!ok()) return *this;
  --depth_;
  if (layout_ == JsonLayout::kPretty && need_comma_ && !newline_indent(depth_)) return *this;
  if (put("]")) need_comma_ = true;
  return *this;
}

bool JsonWriter::put_string(std::string_view text) {
  if (!ok()) return false;
  if (json_write_string(sink_, text)) return true;
  // The escaper checks UTF-8 itself; only a failure needs telling apart.
  failure_ = utf8_valid(text) ? JsonWriteFailure::kSinkRefused : JsonWriteFailure::kInvalidUtf8;
  return false;
}

JsonWriter& JsonWriter::key(std::string_view name) {
  if (before_value() && put_string(name) && put(layout_ == JsonLayout::kPretty ? ": " : ":"))
    after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view text) {
  if (before_value() && put_string(text)) need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::raw(std::string_view json) {
  if (before_value() && put(json)) need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::i64(std::int64_t value) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  return raw(std::string_view(buf, static_cast<std::size_t>(end - buf)));
}

JsonWriter& JsonWriter::u64(std::uint64_t value) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  return raw(std::string_view(buf, static_cast<std::size_t>(end - buf)));
}

JsonWriter& JsonWriter::f64(double value) {
  if (!std::isfinite(value)) {
    if (ok()) failure_ = JsonWriteFailure::kNonFinite;
    return *this;
  }
  return raw(json_format_f64(value));
}

JsonWriter& JsonWriter::boolean(bool value) { return raw(value ? "true" : "false"); }

JsonWriter& JsonWriter::null() { return raw("null"); }

}  // namespace nivra::base
