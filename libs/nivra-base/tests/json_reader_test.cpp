#include "nivra-base/json_reader.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

using namespace nivra::base;

namespace {

// Reads every event of `text`; nullopt when the whole text reads, else the failure.
std::optional<JsonError> drain(std::string_view text, const JsonReadPolicy& policy = {}) {
  JsonReader reader(text, policy);
  while (true) {
    auto event = reader.next();
    if (!event) return event.error();
    if (*event == JsonEvent::kEnd) return std::nullopt;
  }
}

std::string nested(std::size_t levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

std::string describe(const std::optional<JsonError>& e) {
  return e ? std::string(json_error_kind_name(e->kind)) + "@" + std::to_string(e->offset) : "ok";
}

}  // namespace

TEST(JsonReader, AcceptsAndRefusesTexts) {
  struct Case {
    std::string text;
    std::optional<JsonErrorKind> want;  // nullopt: accepted
  };
  const std::vector<Case> cases = {
      {" {\"a\" : [1, -2.5e3, true, false, null, \"x\"]}\r\n\t", std::nullopt},
      {"42", std::nullopt},
      {"\"\\ud83d\\ude00 \\u00e9 \\/\"", std::nullopt},  // surrogate pair, escapes
      {"\"한글\"", std::nullopt},
      {"\xEF\xBB\xBF{}", JsonErrorKind::kByteOrderMark},
      {"{} x", JsonErrorKind::kTrailingCharacters},
      {"{}{}", JsonErrorKind::kTrailingCharacters},
      {"\f{}", JsonErrorKind::kUnexpectedCharacter},  // form feed is not whitespace
      {"", JsonErrorKind::kEndOfInput},
      {"[1,]", JsonErrorKind::kTrailingComma},
      {"{\"a\":1,}", JsonErrorKind::kTrailingComma},
      {"[1 2]", JsonErrorKind::kExpectedCommaOrEnd},
      {"{\"a\" 1}", JsonErrorKind::kExpectedColon},
      {"{a:1}", JsonErrorKind::kKeyNotString},
      {"[1}", JsonErrorKind::kExpectedCommaOrEnd},
      {"[", JsonErrorKind::kEndOfInput},
      {"tru", JsonErrorKind::kEndOfInput},
      {"trUe", JsonErrorKind::kExpectedLiteral},
      {"True", JsonErrorKind::kUnexpectedCharacter},
      {"01", JsonErrorKind::kInvalidNumber},
      {"-", JsonErrorKind::kEndOfInput},
      {"-a", JsonErrorKind::kInvalidNumber},
      {"1.", JsonErrorKind::kEndOfInput},
      {"1.e3", JsonErrorKind::kInvalidNumber},
      {"1e+", JsonErrorKind::kEndOfInput},
      {"+1", JsonErrorKind::kUnexpectedCharacter},
      {".5", JsonErrorKind::kUnexpectedCharacter},
      {"1e400", std::nullopt},  // the grammar holds; finiteness is the value models' check
      {"\"a\tb\"", JsonErrorKind::kControlCharacter},
      {"\"\\x\"", JsonErrorKind::kInvalidEscape},
      {"\"\\u12G4\"", JsonErrorKind::kInvalidEscape},
      {"\"\\ud83d\"", JsonErrorKind::kLoneSurrogate},
      {"\"\\ude00\"", JsonErrorKind::kLoneSurrogate},
      {"\"\\ude00\\ud83d\"", JsonErrorKind::kLoneSurrogate},
      {"\"\\ud83d\\u0041\"", JsonErrorKind::kLoneSurrogate},
      {"\"\\ud83dx\"", JsonErrorKind::kLoneSurrogate},
      {"\"\xC3\x28\"", JsonErrorKind::kInvalidUtf8},
      {"\"\xED\xA0\x80\"", JsonErrorKind::kInvalidUtf8},  // a surrogate written raw
      {"\"ok\\n\xFF\"", JsonErrorKind::kInvalidUtf8},      // after an escape too
      {"[\xC3\xA9]", JsonErrorKind::kUnexpectedCharacter},
      {"\"abc", JsonErrorKind::kEndOfInput},
  };
  for (const auto& c : cases) {
    auto got = drain(c.text);
    if (c.want)
      EXPECT_TRUE(got && got->kind == *c.want) << testing::PrintToString(c.text) << " -> " << describe(got);
    else
      EXPECT_FALSE(got) << testing::PrintToString(c.text) << " -> " << describe(got);
  }
}

TEST(JsonReader, PolicyFlags) {
  JsonReadPolicy bom;
  bom.allow_bom = true;
  EXPECT_FALSE(drain("\xEF\xBB\xBF {}", bom));

  JsonReadPolicy no_neg_zero;
  no_neg_zero.allow_negative_zero = false;
  for (std::string zero : {"-0", "-0.0", "-0e5", "-0.000E-2"})
    EXPECT_EQ(drain(zero, no_neg_zero)->kind, JsonErrorKind::kNegativeZero) << zero;
  for (std::string fine : {"0", "-0.1", "-1e0", "-10"}) EXPECT_FALSE(drain(fine, no_neg_zero)) << fine;
  EXPECT_FALSE(drain("-0"));  // allowed by default

  JsonReadPolicy sized;
  sized.max_input_bytes = 4;
  EXPECT_FALSE(drain("[12]", sized));
  EXPECT_EQ(drain("[123]", sized)->kind, JsonErrorKind::kInputTooLarge);

  JsonReadPolicy raw;
  raw.check_utf8 = false;
  EXPECT_FALSE(drain("\"\xFF\"", raw));
  EXPECT_EQ(drain("\"\\ud800\"", raw)->kind, JsonErrorKind::kLoneSurrogate);  // escapes still checked

  JsonReadPolicy open_end;
  open_end.refuse_trailing = false;
  JsonReader reader("{} tail", open_end);
  ASSERT_EQ(*reader.next(), JsonEvent::kBeginObject);
  ASSERT_EQ(*reader.next(), JsonEvent::kEndObject);
  ASSERT_EQ(*reader.next(), JsonEvent::kEnd);
  EXPECT_EQ(reader.position(), 2u);
}

TEST(JsonReader, NestingLimitCountsOpenContainers) {
  EXPECT_FALSE(drain(nested(127)));
  auto refused = drain(nested(128));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->kind, JsonErrorKind::kDepthExceeded);
  EXPECT_EQ(refused->offset, 127u);  // the bracket that opens level 128

  // The "budget of 128" form is the same limit; objects count like arrays.
  JsonReadPolicy budget;
  budget.max_nesting = json_nesting_from_budget(128);
  std::string objects;
  for (int i = 0; i < 126; ++i) objects += "{\"k\":";
  objects += "[]" + std::string(126, '}');
  EXPECT_FALSE(drain(objects, budget));
  EXPECT_EQ(drain("{\"k\":" + objects + "}", budget)->kind, JsonErrorKind::kDepthExceeded);

  JsonReadPolicy two;
  two.max_nesting = 2;
  EXPECT_FALSE(drain("[[1],[2]]", two));
  EXPECT_EQ(drain("[[[]]]", two)->kind, JsonErrorKind::kDepthExceeded);
}

TEST(JsonReader, EventsCarryUnescapedTextAndRawLexemes) {
  JsonReader reader(R"({"k\"ey":["a\u00e9\n",-1.50E+2,0,true],"e":{},"n":null})");
  std::vector<std::pair<JsonEvent, std::string>> got;
  while (true) {
    auto event = reader.next();
    ASSERT_TRUE(event) << describe(event.error());
    if (*event == JsonEvent::kEnd) break;
    got.emplace_back(*event, std::string(reader.text()));
    if (*event != JsonEvent::kKey && *event != JsonEvent::kString && *event != JsonEvent::kNumber)
      got.back().second.clear();
  }
  const std::vector<std::pair<JsonEvent, std::string>> want = {
      {JsonEvent::kBeginObject, ""}, {JsonEvent::kKey, "k\"ey"},   {JsonEvent::kBeginArray, ""},
      {JsonEvent::kString, "a\xC3\xA9\n"}, {JsonEvent::kNumber, "-1.50E+2"}, {JsonEvent::kNumber, "0"},
      {JsonEvent::kTrue, ""},        {JsonEvent::kEndArray, ""},  {JsonEvent::kKey, "e"},
      {JsonEvent::kBeginObject, ""}, {JsonEvent::kEndObject, ""}, {JsonEvent::kKey, "n"},
      {JsonEvent::kNull, ""},        {JsonEvent::kEndObject, ""},
  };
  EXPECT_EQ(got, want);
}

TEST(JsonReader, SkipValueAndPeek) {
  JsonReader reader(R"([{"a":[1,{"b":[]}]}, "after"])");
  ASSERT_EQ(*reader.next(), JsonEvent::kBeginArray);
  ASSERT_EQ(*reader.peek(), JsonEvent::kBeginObject);
  ASSERT_TRUE(reader.skip_value());
  ASSERT_EQ(*reader.peek(), JsonEvent::kString);
  EXPECT_EQ(reader.text(), "after");
  ASSERT_EQ(*reader.next(), JsonEvent::kString);
  EXPECT_EQ(reader.text(), "after");
  ASSERT_EQ(*reader.next(), JsonEvent::kEndArray);
  ASSERT_EQ(*reader.next(), JsonEvent::kEnd);

  // A failure sticks.
  JsonReader broken("[1,]");
  ASSERT_TRUE(broken.next());
  ASSERT_TRUE(broken.next());
  auto first = broken.next();
  ASSERT_FALSE(first);
  EXPECT_EQ(broken.next().error(), first.error());
}

TEST(JsonNumbers, IntegerConversionsAreExact) {
  struct Case {
    std::string lexeme;
    std::optional<std::int64_t> i64;
    std::optional<std::uint64_t> u64;
    std::optional<std::uint32_t> u32;
  };
  const std::vector<Case> cases = {
      {"0", 0, 0u, 0u},
      {"42", 42, 42u, 42u},
      {"4294967295", 4294967295LL, 4294967295u, 4294967295u},
      {"4294967296", 4294967296LL, 4294967296u, std::nullopt},
      {"-1", -1, std::nullopt, std::nullopt},
      {"9223372036854775807", INT64_MAX, 9223372036854775807u, std::nullopt},
      {"9223372036854775808", std::nullopt, 9223372036854775808u, std::nullopt},
      {"-9223372036854775808", INT64_MIN, std::nullopt, std::nullopt},
      {"-9223372036854775809", std::nullopt, std::nullopt, std::nullopt},
      {"18446744073709551615", std::nullopt, UINT64_MAX, std::nullopt},
      {"18446744073709551616", std::nullopt, std::nullopt, std::nullopt},
      {"-0", std::nullopt, std::nullopt, std::nullopt},
      {"1.0", std::nullopt, std::nullopt, std::nullopt},
      {"1e3", std::nullopt, std::nullopt, std::nullopt},
      {"1E0", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto i = json_number_i64(c.lexeme);
    auto u = json_number_u64(c.lexeme);
    auto w = json_number_u32(c.lexeme);
    EXPECT_EQ(i ? std::optional(*i) : std::nullopt, c.i64) << c.lexeme;
    EXPECT_EQ(u ? std::optional(*u) : std::nullopt, c.u64) << c.lexeme;
    EXPECT_EQ(w ? std::optional(*w) : std::nullopt, c.u32) << c.lexeme;
  }
  // Kinds: a float-shaped or over-wide lexeme is a wrong type, a range miss a wrong value.
  EXPECT_EQ(json_number_u64("1.0").error().kind, JsonErrorKind::kInvalidType);
  EXPECT_EQ(json_number_u64("-0").error().kind, JsonErrorKind::kInvalidType);
  EXPECT_EQ(json_number_u64("-1").error().kind, JsonErrorKind::kInvalidValue);
  EXPECT_EQ(json_number_u32("4294967296").error().kind, JsonErrorKind::kInvalidValue);
  EXPECT_EQ(json_number_i64("99999999999999999999").error().kind, JsonErrorKind::kInvalidType);
  // "-0" as 0 when the caller allows it.
  EXPECT_EQ(json_number_i64("-0", true).value(), 0);
  EXPECT_EQ(json_number_u32("-0", true).value(), 0u);
}

TEST(JsonNumbers, DoublesMustBeFinite) {
  EXPECT_EQ(json_number_f64("0.1").value(), 0.1);
  EXPECT_EQ(json_number_f64("-2.5E+2").value(), -250.0);
  EXPECT_EQ(json_number_f64("1.7976931348623157e308").value(), 1.7976931348623157e308);
  EXPECT_EQ(json_number_f64("5e-324").value(), 5e-324);
  for (const std::string& big : std::vector<std::string>{"1e400", "-1e400", "1.7976931348623159e308", "1e99999999999999999999",
                          std::string(400, '9')})
    EXPECT_EQ(json_number_f64(big).error().kind, JsonErrorKind::kNonFiniteNumber) << big;
  for (std::string tiny : {"1e-400", "0.0000000001e-330", "1e-99999999999999999999"}) {
    auto v = json_number_f64(tiny);
    ASSERT_TRUE(v) << tiny;
    EXPECT_EQ(*v, 0.0) << tiny;
  }
  EXPECT_TRUE(std::signbit(json_number_f64("-1e-400").value()));
}
