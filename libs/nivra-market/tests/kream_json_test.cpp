#include <gtest/gtest.h>

#include <string>

#include "nivra-market/kream_json.hpp"
#include "test_support.hpp"

namespace nm = nivra::market;
namespace nb = nivra::base;
using nm::testing::json;

namespace {

std::string nested_arrays(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

}  // namespace

TEST(KreamJson, StrictReaderRefusesWhatRepliesMustNotHold) {
  struct Case {
    std::string text;
    std::optional<nb::JsonErrorKind> failure;
  };
  const Case cases[] = {
      {R"({"a":1,"a":1})", nb::JsonErrorKind::kDuplicateKey},
      {R"({"x":{"a":1},"y":{"a":2}})", std::nullopt},  // one name in two objects is fine
      {"1e400", nb::JsonErrorKind::kNonFiniteNumber},
      {nested_arrays(127), std::nullopt},
      {nested_arrays(128), nb::JsonErrorKind::kDepthExceeded},
      {"1 2", nb::JsonErrorKind::kTrailingCharacters},
      {"{}\x0b", nb::JsonErrorKind::kTrailingCharacters},
      {"{} \t\r\n", std::nullopt},
  };
  for (const auto& c : cases) {
    auto value = nm::kream_json_strict_parse(c.text);
    if (c.failure) {
      ASSERT_FALSE(value) << c.text;
      EXPECT_EQ(value.error().kind, *c.failure) << c.text;
    } else {
      EXPECT_TRUE(value) << c.text;
    }
  }
  EXPECT_EQ(nm::kream_json_failure_message(nm::kream_json_strict_parse(R"({"a":1,"a":2})").error()), "duplicate JSON key");
  EXPECT_EQ(nm::kream_json_failure_message(nm::kream_json_strict_parse("[1e400]").error()), "invalid JSON number");
}

TEST(KreamJson, NumbersKeepTheirKind) {
  EXPECT_EQ(nm::json_number_kind(json("18446744073709551615")), nm::JsonNumberKind::kNonNegative);
  EXPECT_EQ(nm::json_number_kind(json("-9223372036854775808")), nm::JsonNumberKind::kNegative);
  EXPECT_EQ(nm::json_number_kind(json("18446744073709551616")), nm::JsonNumberKind::kFloat);
  EXPECT_FALSE(nm::json_value_equal(json("1"), json("1.0")));
  EXPECT_TRUE(nm::json_value_equal(json(R"({"b":[1,"x"],"a":null})"), json(R"({"a":null,"b":[1,"x"]})")));
  EXPECT_FALSE(nm::json_value_equal(json("[1,2]"), json("[2,1]")));
  EXPECT_FALSE(nm::json_value_equal(json(R"("5")"), json("5")));
}

TEST(KreamJson, ReplyParseTellsItsThreeFailuresApart) {
  const std::string padding(nm::kReplyMaxBytes - 2, ' ');
  EXPECT_TRUE(nm::kream_reply_json_parse("{}" + padding));  // exactly at the cap
  auto over = nm::kream_reply_json_parse("{}" + padding + " ");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), nm::ReplyParseFailure::kTooLarge);
  EXPECT_EQ(nm::kream_reply_json_parse("[1]").error(), nm::ReplyParseFailure::kNotObject);
  EXPECT_EQ(nm::kream_reply_json_parse("{").error(), nm::ReplyParseFailure::kInvalidJson);
}

TEST(KreamJson, CompactTextSortsMembersAndEscapesAsTheWriter) {
  auto value = json(R"({"z":1, "a":{"y":"\/x\t\u0001","b":-2}, "m":[true,null,0.5]})");
  EXPECT_EQ(nm::json_compact_text(value), R"({"a":{"b":-2,"y":"/x\t\u0001"},"m":[true,null,0.5],"z":1})");
  EXPECT_EQ(nm::json_value_sha256(nm::json_compact_text(value)).size(), 32u);
}

TEST(KreamJson, TextWithoutWhitespaceKeepsZeroWidthSpace) {
  EXPECT_EQ(nm::text_without_whitespace("a\xC2\xA0" "b\xE2\x80\x8B" "c"), "ab\xE2\x80\x8B" "c");
}
