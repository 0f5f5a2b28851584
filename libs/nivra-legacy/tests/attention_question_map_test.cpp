#include "nivra-legacy/attention_question_map.hpp"

#include <gtest/gtest.h>

namespace nivra::legacy {
namespace {

std::string map_of(int entries, const std::string& last_name = {}) {
  std::string text = "{";
  for (int i = 0; i < entries; ++i) text += (i ? "," : "") + ("\"acct:selling:" + std::to_string(i) + "\":null");
  if (!last_name.empty()) text += ",\"" + last_name + "\":null";
  return text + "}";
}

std::string code_of(std::string_view text) {
  auto r = attention_question_map_read(text);
  return r ? std::string("ok") : r.error().code;
}

TEST(AttentionQuestionMap, ReadsInMemberOrder) {
  auto map = attention_question_map_read(
      R"({"a:selling:2":"misdelivery","a:inventory:1":null,"a:selling:1":{"reason_unknown":null}})");
  ASSERT_TRUE(map);
  using E = std::pair<std::string, std::optional<CancelAttention>>;
  EXPECT_EQ(map->entries, (std::vector<E>{{"a:selling:2", CancelAttention::kMisdelivery},
                                           {"a:inventory:1", std::nullopt},
                                           {"a:selling:1", CancelAttention::kReasonUnknown}}));
  EXPECT_TRUE(attention_question_map_read("{}")->entries.empty());
}

TEST(AttentionQuestionMap, LimitsAndRefusals) {
  struct Case {
    std::string text;
    std::string code;
  };
  const std::vector<Case> cases = {
      {map_of(128), "ok"},
      {map_of(129), "LIMIT_EXCEEDED"},
      {map_of(128, "acct:selling:0"), "LIMIT_EXCEEDED"},  // the 129th repeats a name: the limit first
      {R"({"a:selling:1":null,"a:selling:1":"misdelivery"})", "INVALID_DATA"},
      {R"({"a:selling:1":true})", "INVALID_DATA"},
      {R"({"a:selling:1":0})", "INVALID_DATA"},
      {R"({"a:selling:1":"lost"})", "INVALID_DATA"},
      {R"(["a:selling:1"])", "INVALID_DATA"},
      {R"({"a:selling:1":null} x)", "INVALID_DATA"},
      {R"({"a:selling:1":null)", "INVALID_DATA"},
      {"{\"a\":\"" + std::string(kAttentionQuestionMapMaxBytes, 'x') + "\"}", "LIMIT_EXCEEDED"},
  };
  for (const auto& c : cases) EXPECT_EQ(code_of(c.text), c.code) << c.text.substr(0, 80);
  // Exactly the byte limit is read (a map padded with trailing spaces).
  std::string padded = map_of(1);
  padded += std::string(kAttentionQuestionMapMaxBytes - padded.size(), ' ');
  EXPECT_EQ(code_of(padded), "ok");
  EXPECT_EQ(code_of(padded + " "), "LIMIT_EXCEEDED");
}

}  // namespace
}  // namespace nivra::legacy
