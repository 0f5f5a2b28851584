#include "nivra-base/json_reader.hpp"

#include <array>
#include <charconv>
#include <cstring>
#include <limits>
#include <system_error>

#include "nivra-base/json_escape.hpp"

namespace nivra::base {

std::string_view json_error_kind_name(JsonErrorKind kind) {
  switch (kind) {
    case JsonErrorKind::kEndOfInput: return "END_OF_INPUT";
    case JsonErrorKind::kUnexpectedCharacter: return "UNEXPECTED_CHARACTER";
    case JsonErrorKind::kExpectedColon: return "EXPECTED_COLON";
    case JsonErrorKind::kExpectedCommaOrEnd: return "EXPECTED_COMMA_OR_END";
    case JsonErrorKind::kKeyNotString: return "KEY_NOT_STRING";
    case JsonErrorKind::kTrailingComma: return "TRAILING_COMMA";
    case JsonErrorKind::kTrailingCharacters: return "TRAILING_CHARACTERS";
    case JsonErrorKind::kInvalidNumber: return "INVALID_NUMBER";
    case JsonErrorKind::kNegativeZero: return "NEGATIVE_ZERO";
    case JsonErrorKind::kNonFiniteNumber: return "NON_FINITE_NUMBER";
    case JsonErrorKind::kInvalidEscape: return "INVALID_ESCAPE";
    case JsonErrorKind::kLoneSurrogate: return "LONE_SURROGATE";
    case JsonErrorKind::kControlCharacter: return "CONTROL_CHARACTER";
    case JsonErrorKind::kInvalidUtf8: return "INVALID_UTF8";
    case JsonErrorKind::kExpectedLiteral: return "EXPECTED_LITERAL";
    case JsonErrorKind::kDepthExceeded: return "DEPTH_EXCEEDED";
    case JsonErrorKind::kByteOrderMark: return "BYTE_ORDER_MARK";
    case JsonErrorKind::kInputTooLarge: return "INPUT_TOO_LARGE";
    case JsonErrorKind::kDuplicateKey: return "DUPLICATE_KEY";
    case JsonErrorKind::kInvalidType: return "INVALID_TYPE";
    case JsonErrorKind::kInvalidValue: return "INVALID_VALUE";
    case JsonErrorKind::kInvalidLength: return "INVALID_LENGTH";
    case JsonErrorKind::kUnknownMember: return "UNKNOWN_MEMBER";
    case JsonErrorKind::kMissingMember: return "MISSING_MEMBER";
    case JsonErrorKind::kUnknownVariant: return "UNKNOWN_VARIANT";
    case JsonErrorKind::kLimitExceeded: return "LIMIT_EXCEEDED";
  }
  return "UNKNOWN";
}

namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Bytes that end a run of plain string content: the quote, the backslash, controls.
constexpr auto kStringStop = [] {
  std::array<bool, 256> stop{};
  for (int c = 0; c < 0x20; ++c) stop[c] = true;
  stop['"'] = true;
  stop['\\'] = true;
  return stop;
}();

}  // namespace

JsonReader::JsonReader(std::string_view text, JsonReadPolicy policy)
    : input_(text), policy_(std::move(policy)) {
  kinds_.reserve(16);
}

std::unexpected<JsonError> JsonReader::failed(JsonErrorKind kind, std::size_t offset) {
  state_ = State::kFailed;
  failure_ = JsonError{kind, offset, {}};
  return std::unexpected<JsonError>(*failure_);
}

void JsonReader::skip_whitespace() {
  while (pos_ < input_.size() && is_ws(input_[pos_])) ++pos_;
}

JsonResult<JsonEvent> JsonReader::peek() {
  if (!peeked_) peeked_ = advance();
  return *peeked_;
}

JsonResult<JsonEvent> JsonReader::next() {
  if (peeked_) {
    auto event = std::move(*peeked_);
    peeked_.reset();
    return event;
  }
  return advance();
}

JsonStatus JsonReader::skip_rest(JsonEvent first) {
  if (first != JsonEvent::kBeginObject && first != JsonEvent::kBeginArray) return {};
  // Counted by events, not by depth_, so that a peeked event does not shift the target.
  std::size_t open = 1;
  while (open > 0) {
    auto event = next();
    if (!event) return std::unexpected(event.error());
    if (*event == JsonEvent::kBeginObject || *event == JsonEvent::kBeginArray) ++open;
    if (*event == JsonEvent::kEndObject || *event == JsonEvent::kEndArray) --open;
  }
  return {};
}

JsonStatus JsonReader::skip_value() {
  auto event = next();
  if (!event) return std::unexpected(event.error());
  return skip_rest(*event);
}

void JsonReader::after_value() {
  if (depth_ == 0)
    state_ = State::kAfterTop;
  else
    state_ = kinds_.back() == 'o' ? State::kObjectNext : State::kArrayNext;
}

JsonResult<JsonEvent> JsonReader::advance() {
  switch (state_) {
    case State::kFailed:
      return std::unexpected(*failure_);
    case State::kDone:
      return JsonEvent::kEnd;
    case State::kStart:
      if (policy_.max_input_bytes && input_.size() > *policy_.max_input_bytes)
        return failed(JsonErrorKind::kInputTooLarge, 0);
      if (input_.starts_with("\xEF\xBB\xBF")) {
        if (!policy_.allow_bom) return failed(JsonErrorKind::kByteOrderMark, 0);
        pos_ = 3;
      }
      state_ = State::kValue;
      [[fallthrough]];
    case State::kValue:
      skip_whitespace();
      return read_value();
    case State::kObjectFirst:
    case State::kObjectNext: {
      skip_whitespace();
      token_offset_ = pos_;
      if (pos_ >= input_.size()) return failed(JsonErrorKind::kEndOfInput, pos_);
      char c = input_[pos_];
      if (c == '}') return close(JsonEvent::kEndObject);
      if (state_ == State::kObjectNext) {
        if (c != ',') return failed(JsonErrorKind::kExpectedCommaOrEnd, pos_);
        ++pos_;
        skip_whitespace();
        token_offset_ = pos_;
        if (pos_ >= input_.size()) return failed(JsonErrorKind::kEndOfInput, pos_);
        c = input_[pos_];
        if (c == '}') return failed(JsonErrorKind::kTrailingComma, pos_);
      }
      if (c != '"') return failed(JsonErrorKind::kKeyNotString, pos_);
      return read_key();
    }
    case State::kArrayFirst:
    case State::kArrayNext: {
      skip_whitespace();
      token_offset_ = pos_;
      if (pos_ >= input_.size()) return failed(JsonErrorKind::kEndOfInput, pos_);
      char c = input_[pos_];
      if (c == ']') return close(JsonEvent::kEndArray);
      if (state_ == State::kArrayNext) {
        if (c != ',') return failed(JsonErrorKind::kExpectedCommaOrEnd, pos_);
        ++pos_;
        skip_whitespace();
        if (pos_ < input_.size() && input_[pos_] == ']')
          return failed(JsonErrorKind::kTrailingComma, pos_);
      }
      return read_value();
    }
    case State::kAfterTop:
      if (policy_.refuse_trailing) {
        skip_whitespace();
        if (pos_ != input_.size()) return failed(JsonErrorKind::kTrailingCharacters, pos_);
      }
      state_ = State::kDone;
      token_offset_ = pos_;
      return JsonEvent::kEnd;
  }
  return failed(JsonErrorKind::kUnexpectedCharacter, pos_);
}

JsonResult<JsonEvent> JsonReader::read_value() {
  token_offset_ = pos_;
  if (pos_ >= input_.size()) return failed(JsonErrorKind::kEndOfInput, pos_);
  switch (input_[pos_]) {
    case '{': return open(JsonEvent::kBeginObject, true);
    case '[': return open(JsonEvent::kBeginArray, false);
    case '"': {
      if (auto ok = read_string(); !ok) return std::unexpected(ok.error());
      after_value();
      return JsonEvent::kString;
    }
    case 't': return read_literal("true", JsonEvent::kTrue);
    case 'f': return read_literal("false", JsonEvent::kFalse);
    case 'n': return read_literal("null", JsonEvent::kNull);
    default:
      if (input_[pos_] == '-' || is_digit(input_[pos_])) return read_number();
      return failed(JsonErrorKind::kUnexpectedCharacter, pos_);
  }
}

JsonResult<JsonEvent> JsonReader::read_key() {
  if (auto ok = read_string(); !ok) return std::unexpected(ok.error());
  skip_whitespace();
  if (pos_ >= input_.size()) return failed(JsonErrorKind::kEndOfInput, pos_);
  if (input_[pos_] != ':') return failed(JsonErrorKind::kExpectedColon, pos_);
  ++pos_;
  state_ = State::kValue;
  return JsonEvent::kKey;
}

JsonResult<JsonEvent> JsonReader::open(JsonEvent event, bool object) {
  if (depth_ >= policy_.max_nesting) return failed(JsonErrorKind::kDepthExceeded, pos_);
  ++pos_;
  ++depth_;
  kinds_.push_back(object ? 'o' : 'a');
  state_ = object ? State::kObjectFirst : State::kArrayFirst;
  return event;
}

JsonResult<JsonEvent> JsonReader::close(JsonEvent event) {
  ++pos_;
  --depth_;
  kinds_.pop_back();
  after_value();
  return event;
}

JsonResult<JsonEvent> JsonReader::read_literal(std::string_view word, JsonEvent event) {
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (pos_ + i >= input_.size()) return failed(JsonErrorKind::kEndOfInput, pos_ + i);
    if (input_[pos_ + i] != word[i]) return failed(JsonErrorKind::kExpectedLiteral, pos_ + i);
  }
  pos_ += word.size();
  after_value();
  return event;
}

JsonStatus JsonReader::read_string() {
  const std::size_t end = input_.size();
  std::size_t p = pos_ + 1;  // past the opening quote
  std::size_t run = p;
  bool escaped = false;
  unsigned char seen_bits = 0;  // OR of the run's bytes: bit 7 set means non-ASCII
  auto flush_run = [&](std::size_t upto) -> bool {
    std::string_view piece = input_.substr(run, upto - run);
    if (policy_.check_utf8 && (seen_bits & 0x80) && !utf8_valid(piece)) return false;
    if (escaped) scratch_.append(piece);
    return true;
  };
  while (true) {
    seen_bits = 0;
    while (p < end) {
      auto c = static_cast<unsigned char>(input_[p]);
      if (kStringStop[c]) break;
      seen_bits |= c;
      ++p;
    }
    if (p >= end) return failed(JsonErrorKind::kEndOfInput, end);
    const char c = input_[p];
    if (static_cast<unsigned char>(c) < 0x20) return failed(JsonErrorKind::kControlCharacter, p);
    if (!escaped && c == '\\') {
      escaped = true;
      scratch_.clear();
    }
    if (!flush_run(p)) return failed(JsonErrorKind::kInvalidUtf8, run);
    if (c == '"') {
      text_ = escaped ? std::string_view(scratch_) : input_.substr(pos_ + 1, p - pos_ - 1);
      pos_ = p + 1;
      return {};
    }
    // An escape.
    const std::size_t at = p;
    if (p + 1 >= end) return failed(JsonErrorKind::kEndOfInput, end);
    char e = input_[p + 1];
    p += 2;
    switch (e) {
      case '"': scratch_.push_back('"'); break;
      case '\\': scratch_.push_back('\\'); break;
      case '/': scratch_.push_back('/'); break;
      case 'b': scratch_.push_back('\b'); break;
      case 'f': scratch_.push_back('\f'); break;
      case 'n': scratch_.push_back('\n'); break;
      case 'r': scratch_.push_back('\r'); break;
      case 't': scratch_.push_back('\t'); break;
      case 'u': {
        auto read_hex4 = [&](std::size_t from) -> int {
          if (from + 4 > end) return -2;
          int v = 0;
          for (std::size_t i = 0; i < 4; ++i) {
            int h = hex_value(input_[from + i]);
            if (h < 0) return -1;
            v = v * 16 + h;
          }
          return v;
        };
        int unit = read_hex4(p);
        if (unit == -2) return failed(JsonErrorKind::kEndOfInput, end);
        if (unit < 0) return failed(JsonErrorKind::kInvalidEscape, at);
        p += 4;
        std::uint32_t cp = static_cast<std::uint32_t>(unit);
        if (cp >= 0xDC00 && cp <= 0xDFFF) return failed(JsonErrorKind::kLoneSurrogate, at);
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (p + 1 >= end || input_[p] != '\\' || input_[p + 1] != 'u')
            return failed(JsonErrorKind::kLoneSurrogate, at);
          int low = read_hex4(p + 2);
          if (low == -2) return failed(JsonErrorKind::kEndOfInput, end);
          if (low < 0) return failed(JsonErrorKind::kInvalidEscape, p);
          if (low < 0xDC00 || low > 0xDFFF) return failed(JsonErrorKind::kLoneSurrogate, at);
          cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<std::uint32_t>(low) - 0xDC00);
          p += 6;
        }
        append_utf8(scratch_, cp);
        break;
      }
      default:
        return failed(JsonErrorKind::kInvalidEscape, at);
    }
    run = p;
  }
}

JsonResult<JsonEvent> JsonReader::read_number() {
  const std::size_t start = pos_;
  const std::size_t end = input_.size();
  std::size_t p = pos_;
  bool negative = false;
  bool nonzero = false;
  if (input_[p] == '-') {
    negative = true;
    ++p;
  }
  auto digits = [&]() -> std::size_t {
    std::size_t from = p;
    while (p < end && is_digit(input_[p])) {
      if (input_[p] != '0') nonzero = true;
      ++p;
    }
    return p - from;
  };
  if (p >= end) return failed(JsonErrorKind::kEndOfInput, p);
  if (input_[p] == '0') {
    ++p;
    if (p < end && is_digit(input_[p])) return failed(JsonErrorKind::kInvalidNumber, start);
  } else if (digits() == 0) {
    return failed(JsonErrorKind::kInvalidNumber, start);
  }
  if (p < end && input_[p] == '.') {
    ++p;
    if (p >= end) return failed(JsonErrorKind::kEndOfInput, p);
    if (digits() == 0) return failed(JsonErrorKind::kInvalidNumber, start);
  }
  if (p < end && (input_[p] == 'e' || input_[p] == 'E')) {
    ++p;
    if (p < end && (input_[p] == '+' || input_[p] == '-')) ++p;
    if (p >= end) return failed(JsonErrorKind::kEndOfInput, p);
    const bool mantissa_nonzero = nonzero;
    if (digits() == 0) return failed(JsonErrorKind::kInvalidNumber, start);
    nonzero = mantissa_nonzero;  // exponent digits do not make the value nonzero
  }
  if (negative && !nonzero && !policy_.allow_negative_zero)
    return failed(JsonErrorKind::kNegativeZero, start);
  text_ = input_.substr(start, p - start);
  pos_ = p;
  after_value();
  return JsonEvent::kNumber;
}

// ---- number conversions ----

bool json_number_is_integer(std::string_view lexeme) {
  return lexeme.find_first_of(".eE") == std::string_view::npos;
}

namespace {

// Magnitude of an integer lexeme (sign stripped) if it fits in 64 bits.
std::optional<std::uint64_t> integer_magnitude(std::string_view digits) {
  std::uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
  return value;
}

struct IntegerLexeme {
  bool negative;
  std::uint64_t magnitude;
};

JsonResult<IntegerLexeme> split_integer(std::string_view lexeme, bool allow_negative_zero) {
  if (lexeme.empty() || !json_number_is_integer(lexeme))
    return json_fail(JsonErrorKind::kInvalidType, 0, "floating point");
  const bool negative = lexeme.front() == '-';
  auto magnitude = integer_magnitude(negative ? lexeme.substr(1) : lexeme);
  if (!magnitude) return json_fail(JsonErrorKind::kInvalidType, 0, "floating point");
  if (negative && *magnitude == 0) {
    if (!allow_negative_zero) return json_fail(JsonErrorKind::kInvalidType, 0, "floating point");
    return IntegerLexeme{false, 0};
  }
  constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
  if (negative && *magnitude > kMinMagnitude)
    return json_fail(JsonErrorKind::kInvalidType, 0, "floating point");
  return IntegerLexeme{negative, *magnitude};
}

}  // namespace

JsonResult<std::int64_t> json_number_i64(std::string_view lexeme, bool allow_negative_zero) {
  auto parts = split_integer(lexeme, allow_negative_zero);
  if (!parts) return std::unexpected(parts.error());
  if (parts->negative) {
    // Magnitude 2^63 is INT64_MIN; the unsigned negation wraps onto it exactly.
    return static_cast<std::int64_t>(std::uint64_t{0} - parts->magnitude);
  }
  if (parts->magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return json_fail(JsonErrorKind::kInvalidValue, 0, "i64");
  return static_cast<std::int64_t>(parts->magnitude);
}

JsonResult<std::uint64_t> json_number_u64(std::string_view lexeme, bool allow_negative_zero) {
  auto parts = split_integer(lexeme, allow_negative_zero);
  if (!parts) return std::unexpected(parts.error());
  if (parts->negative) return json_fail(JsonErrorKind::kInvalidValue, 0, "u64");
  return parts->magnitude;
}

JsonResult<std::uint32_t> json_number_u32(std::string_view lexeme, bool allow_negative_zero) {
  auto value = json_number_u64(lexeme, allow_negative_zero);
  if (!value) {
    if (value.error().kind == JsonErrorKind::kInvalidValue) value.error().detail = "u32";
    return std::unexpected(value.error());
  }
  if (*value > std::numeric_limits<std::uint32_t>::max())
    return json_fail(JsonErrorKind::kInvalidValue, 0, "u32");
  return static_cast<std::uint32_t>(*value);
}

JsonResult<double> json_number_f64(std::string_view lexeme) {
  double value = 0;
  const char* first = lexeme.data();
  const char* last = first + lexeme.size();
  auto [ptr, ec] = std::from_chars(first, last, value);
  if (ec == std::errc() && ptr == last) return value;
  if (ec != std::errc::result_out_of_range || ptr != last)
    return json_fail(JsonErrorKind::kInvalidNumber, 0);
  // Out of range: tell overflow from underflow by the decimal magnitude of the text.
  const bool negative = lexeme.front() == '-';
  std::string_view body = negative ? lexeme.substr(1) : lexeme;
  const std::size_t exp_at = body.find_first_of("eE");
  std::string_view mantissa = body.substr(0, exp_at);
  long long exponent = 0;
  if (exp_at != std::string_view::npos) {
    std::string_view e = body.substr(exp_at + 1);
    if (!e.empty() && e.front() == '+') e.remove_prefix(1);
    auto [eptr, eec] = std::from_chars(e.data(), e.data() + e.size(), exponent);
    // An exponent too long for 64 bits: its sign alone decides.
    if (eec != std::errc()) exponent = e.starts_with('-') ? -(1LL << 40) : (1LL << 40);
  }
  const std::size_t dot = mantissa.find('.');
  std::string_view int_part = mantissa.substr(0, dot);
  std::string_view frac_part = dot == std::string_view::npos ? std::string_view{} : mantissa.substr(dot + 1);
  long long magnitude;
  const std::size_t first_nonzero = int_part.find_first_not_of('0');
  if (first_nonzero != std::string_view::npos) {
    magnitude = static_cast<long long>(int_part.size() - first_nonzero) + exponent;
  } else {
    const std::size_t lead = frac_part.find_first_not_of('0');
    magnitude = exponent - static_cast<long long>(lead == std::string_view::npos ? 0 : lead);
  }
  if (magnitude > 0) return json_fail(JsonErrorKind::kNonFiniteNumber, 0);
  return negative ? -0.0 : 0.0;
}

}  // namespace nivra::base
