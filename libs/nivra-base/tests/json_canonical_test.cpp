#include "nivra-base/json_canonical.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "nivra-base/json_record.hpp"

using namespace nivra::base;

namespace {

struct Body {
  std::string id;
  std::optional<std::int64_t> amount;
};

constexpr RecordMember<Body> kBodyMembers[] = {
    {"id", MemberPresence::kRequired, [](JsonReader& r, Body& b) { return json_read_into(r, b.id); },
     [](JsonWriter& w, const Body& b) { json_write_value(w, b.id); }},
    {"amount", MemberPresence::kOptional, [](JsonReader& r, Body& b) { return json_read_into(r, b.amount); },
     [](JsonWriter& w, const Body& b) { json_write_value(w, b.amount); }},
};
constexpr RecordSpec<Body> kBody{"Body", kBodyMembers, {}};

CanonicalStatus check_body(std::string_view stored) {
  return json_read_canonical<Body>(
             stored, [](std::string_view text) { return json_read_record_text(text, kBody); },
             [](JsonWriter& w, const Body& b) { json_write_record(w, kBody, b); })
      .status;
}

}  // namespace

TEST(JsonCanonical, RecordBodies) {
  const std::vector<std::pair<std::string, CanonicalStatus>> cases = {
      {R"({"id":"주문/1","amount":-5})", CanonicalStatus::kEqual},
      {R"({"id":"a","amount":null})", CanonicalStatus::kEqual},
      {R"({"id":"a", "amount":null})", CanonicalStatus::kNotCanonical},  // re-spaced
      {R"({"id":"a","amount":null})"
       "\n",
       CanonicalStatus::kNotCanonical},
      {R"({"amount":null,"id":"a"})", CanonicalStatus::kNotCanonical},  // member order
      {R"({"id":"a"})", CanonicalStatus::kNotCanonical},                // omitted optional
      {R"(["a",null])", CanonicalStatus::kNotCanonical},                // array form
      {R"({"id":"a\/b","amount":null})", CanonicalStatus::kNotCanonical},
      {R"({"id":"\u00e9","amount":null})", CanonicalStatus::kNotCanonical},
      {R"({"id":"a","amount":nu)", CanonicalStatus::kInvalid},  // truncated
      {R"({"id":"a","amount":1.0})", CanonicalStatus::kInvalid},
      {"", CanonicalStatus::kInvalid},
  };
  for (const auto& [stored, want] : cases) EXPECT_EQ(check_body(stored), want) << stored;

  auto read = json_read_canonical<Body>(
      R"({"id":"x","amount":7})", [](std::string_view t) { return json_read_record_text(t, kBody); },
      [](JsonWriter& w, const Body& b) { json_write_record(w, kBody, b); });
  ASSERT_TRUE(read.value);
  EXPECT_EQ(read.value->amount, 7);
}

TEST(JsonCanonical, SortedTreeBodies) {
  EXPECT_EQ(json_tree_canonical(R"({"a":[1,2.5],"b":{"c":"d"}})"), CanonicalStatus::kEqual);
  EXPECT_EQ(json_tree_canonical(R"({"b":{"c":"d"},"a":[1,2.5]})"), CanonicalStatus::kNotCanonical);
  EXPECT_EQ(json_tree_canonical("{ \"a\":1}"), CanonicalStatus::kNotCanonical);
  EXPECT_EQ(json_tree_canonical(R"({"a":1e0})"), CanonicalStatus::kNotCanonical);
  EXPECT_EQ(json_tree_canonical(R"({"a":1)"), CanonicalStatus::kInvalid);
  EXPECT_EQ(json_tree_canonical(R"({"a":1,"a":1})"), CanonicalStatus::kInvalid);
  EXPECT_EQ(json_tree_canonical("{\n  \"a\": 1\n}\n", true), CanonicalStatus::kEqual);
  EXPECT_EQ(json_tree_canonical("{\n  \"a\": 1\n}", true), CanonicalStatus::kNotCanonical);
}

TEST(JsonCanonical, ComparingSinkRefusesTheFirstDifference) {
  ComparingSink sink("abcd");
  EXPECT_TRUE(sink.put("ab"));
  EXPECT_FALSE(sink.equal());  // not all of it yet
  EXPECT_FALSE(sink.put("cX"));
  EXPECT_FALSE(sink.put("cd"));  // sticky
  EXPECT_FALSE(sink.equal());

  ComparingSink longer("ab");
  EXPECT_FALSE(longer.put("abc"));
  EXPECT_FALSE(longer.equal());
}
