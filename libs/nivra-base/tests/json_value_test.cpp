// The buffered value (order and repeats kept) and the tree sorted by name.
#include "nivra-base/json_value.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "nivra-base/json_tree.hpp"

using namespace nivra::base;

TEST(JsonValueModels, BufferedKeepsOrderAndRepeats) {
  const std::string text = R"({"b":1,"c":{"z":0,"y":-0},"a":"x\/","c":[1.50,true,null]})";
  auto value = json_buffered_parse(text);
  ASSERT_TRUE(value);
  EXPECT_EQ(value->names, (std::vector<std::string>{"b", "c", "a", "c"}));
  EXPECT_EQ(value->count("c"), 2u);
  ASSERT_NE(value->last("c"), nullptr);
  EXPECT_EQ(value->last("c")->kind, BufferedJson::Kind::kArray);
  EXPECT_EQ(value->last("nope"), nullptr);
  // Re-written as read: order, repeats and number lexemes kept; escapes normalised.
  EXPECT_EQ(json_buffered_text(*value), R"({"b":1,"c":{"z":0,"y":-0},"a":"x/","c":[1.50,true,null]})");
  // The last-wins view keeps each name once, where its last occurrence stood.
  EXPECT_EQ(json_buffered_text(json_buffered_last_wins(*value)), R"({"b":1,"a":"x/","c":[1.50,true,null]})");
}

TEST(JsonValueModels, TreeSortsByBytesAndAppliesDuplicatePolicy) {
  auto tree = json_tree_parse(R"({"é":1,"b":{"d":[2,1],"c":null},"B":true,"a":"\u00e9"})");
  ASSERT_TRUE(tree);
  EXPECT_EQ(json_tree_compact(*tree), "{\"B\":true,\"a\":\"é\",\"b\":{\"c\":null,\"d\":[2,1]},\"é\":1}");

  const std::string repeated = R"({"k":1,"j":0,"k":{"x":2}})";
  EXPECT_EQ(json_tree_parse(repeated).error().kind, JsonErrorKind::kDuplicateKey);
  EXPECT_EQ(json_tree_parse(R"({"a":{"k":1,"\u006b":2}})").error().kind, JsonErrorKind::kDuplicateKey);
  auto last = json_tree_parse(repeated, DuplicateKeys::kLastWins);
  ASSERT_TRUE(last);
  EXPECT_EQ(json_tree_compact(*last), R"({"j":0,"k":{"x":2}})");

  // The same view from a buffered value.
  auto buffered = json_buffered_parse(repeated);
  ASSERT_TRUE(buffered);
  EXPECT_EQ(json_tree_from_buffered(*buffered).value(), *last);
}

TEST(JsonValueModels, TreeNumberKinds) {
  struct Case {
    std::string text;
    nlohmann::json::value_t type;
    std::string rewritten;
  };
  using T = nlohmann::json::value_t;
  const std::vector<Case> cases = {
      {"0", T::number_unsigned, "0"},
      {"18446744073709551615", T::number_unsigned, "18446744073709551615"},
      {"-9223372036854775808", T::number_integer, "-9223372036854775808"},
      {"18446744073709551616", T::number_float, "18446744073709551616.0"},
      {"-9223372036854775809", T::number_float, "-9223372036854775808.0"},
      {"1.0", T::number_float, "1.0"},
      {"1e3", T::number_float, "1000.0"},
      {"-0", T::number_float, "-0.0"},
      {"1e-400", T::number_float, "0.0"},
      {"2.50E-3", T::number_float, "0.0025"},
  };
  for (const auto& c : cases) {
    auto tree = json_tree_parse(c.text);
    ASSERT_TRUE(tree) << c.text;
    EXPECT_EQ(tree->type(), c.type) << c.text;
    EXPECT_EQ(json_tree_compact(*tree), c.rewritten) << c.text;
  }
  auto infinite = json_tree_parse("[1,1e400]");
  ASSERT_FALSE(infinite);
  EXPECT_EQ(infinite.error().kind, JsonErrorKind::kNonFiniteNumber);
  EXPECT_EQ(infinite.error().offset, 3u);
}

TEST(JsonValueModels, TreeAndBufferedHoldTheReaderRules) {
  const std::string deep_ok = std::string(127, '[') + std::string(127, ']');
  const std::string deep_bad = std::string(128, '[') + std::string(128, ']');
  const std::vector<std::pair<std::string, JsonErrorKind>> refused = {
      {"\xEF\xBB\xBF{}", JsonErrorKind::kByteOrderMark},
      {deep_bad, JsonErrorKind::kDepthExceeded},
      {R"(["\ud800"])", JsonErrorKind::kLoneSurrogate},
      {"{} {}", JsonErrorKind::kTrailingCharacters},
  };
  for (const auto& [text, kind] : refused) {
    EXPECT_EQ(json_tree_parse(text).error().kind, kind);
    EXPECT_EQ(json_buffered_parse(text).error().kind, kind);
  }
  EXPECT_TRUE(json_tree_parse(deep_ok));
  EXPECT_TRUE(json_buffered_parse(deep_ok));
  JsonReadPolicy no_neg_zero;
  no_neg_zero.allow_negative_zero = false;
  EXPECT_EQ(json_tree_parse("[-0]", DuplicateKeys::kRefuse, no_neg_zero).error().kind, JsonErrorKind::kNegativeZero);
}

TEST(JsonValueModels, CheckedMemberReadsNeverThrow) {
  const nlohmann::json page = nlohmann::json::parse(R"({"error":7,"displayed":"yes","text":"로그인","ok":true})");
  EXPECT_EQ(json_tree_text(page, "text"), "로그인");
  EXPECT_EQ(json_tree_bool(page, "ok"), true);
  // A member of another type, a missing one, or a value that is no object: none.
  EXPECT_EQ(json_tree_text(page, "error"), std::nullopt);
  EXPECT_EQ(json_tree_bool(page, "displayed"), std::nullopt);
  EXPECT_EQ(json_tree_text(page, "missing"), std::nullopt);
  EXPECT_EQ(json_tree_member(page, "missing"), nullptr);
  for (const char* other : {"null", "[\"text\"]", "\"text\"", "3"})
    EXPECT_EQ(json_tree_text(nlohmann::json::parse(other), "text"), std::nullopt) << other;
  ASSERT_NE(json_tree_member(page, "error"), nullptr);
  EXPECT_EQ(*json_tree_member(page, "error"), 7);
}

TEST(JsonValueModels, PrettyTreeText) {
  auto tree = json_tree_parse(R"({"z":[1,{}],"a":{"y":"한","x":[]}})");
  ASSERT_TRUE(tree);
  EXPECT_EQ(json_tree_pretty(*tree),
            "{\n"
            "  \"a\": {\n"
            "    \"x\": [],\n"
            "    \"y\": \"한\"\n"
            "  },\n"
            "  \"z\": [\n"
            "    1,\n"
            "    {}\n"
            "  ]\n"
            "}\n");
  EXPECT_EQ(json_tree_pretty(nlohmann::json::object(), false), "{}");
  EXPECT_EQ(json_tree_compact(nlohmann::json("\xFF")), "");  // not UTF-8: nothing
}

TEST(JsonValueModels, SortedCompactorWritesTheTreeTextFromTokens) {
  // One compactor over many values: its reused buffers must not leak between them.
  JsonSortedCompactor compactor;
  const std::vector<std::string> texts = {
      R"({"é":1,"b":{"d":[2,1],"c":null},"B":true,"a":"\u00e9"})",
      R"({"k":{"z":{"y":[{"b":1,"a":2},{}]},"a":0},"j":[[],{"\u0001":"\"\\/\n"}]})",
      R"([-0, 1.0, 1e2, -5, 18446744073709551616, 0.1, 1E-7, {"b":false,"a":[]}])",
      R"({})", R"("x")", R"(17)", R"(null)",
      R"({"b":1,"a":{"b":2,"a":{"b":3,"a":4}},"c":{"z":0}})",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    JsonReader reader(text);
    std::string out = "prefix:";
    ASSERT_TRUE(compactor.append(reader, out));
    EXPECT_EQ(out, "prefix:" + json_tree_compact(json_tree_parse(text).value()));
  }

  // Repeated names (also after unescaping, also deep down) and numbers the tree refuses.
  for (const std::string bad : {R"({"k":1,"j":0,"k":2})", R"([{"a":{"k":1,"\u006b":2}}])", R"({"a":1e400})"}) {
    SCOPED_TRACE(bad);
    JsonReader reader(bad);
    std::string out;
    auto status = compactor.append(reader, out);
    ASSERT_FALSE(status);
    JsonReader again(bad);
    EXPECT_EQ(status.error().kind, json_tree_read(again, DuplicateKeys::kRefuse).error().kind);
  }
}
