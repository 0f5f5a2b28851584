#include "nivra-base/json_record.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

using namespace nivra::base;

namespace {

struct Inner {
  std::uint32_t version = 0;
  std::string code;
};

constexpr RecordMember<Inner> kInnerMembers[] = {
    {"version", MemberPresence::kRequired, [](JsonReader& r, Inner& v) { return json_read_into(r, v.version); },
     [](JsonWriter& w, const Inner& v) { json_write_value(w, v.version); }},
    {"code", MemberPresence::kRequired, [](JsonReader& r, Inner& v) { return json_read_into(r, v.code); },
     [](JsonWriter& w, const Inner& v) { json_write_value(w, v.code); }},
};
constexpr RecordSpec<Inner> kInner{"Inner", kInnerMembers, {}};

struct Sample {
  std::string name;
  std::uint64_t count = 0;
  std::optional<std::int64_t> delta;
  Inner inner;
  bool flag = false;              // default false, left out when false
  std::vector<std::string> tags;  // default empty, left out when empty
};

constexpr RecordMember<Sample> kSampleMembers[] = {
    {"name", MemberPresence::kRequired, [](JsonReader& r, Sample& s) { return json_read_into(r, s.name); },
     [](JsonWriter& w, const Sample& s) { json_write_value(w, s.name); }},
    {"count", MemberPresence::kRequired, [](JsonReader& r, Sample& s) { return json_read_into(r, s.count); },
     [](JsonWriter& w, const Sample& s) { json_write_value(w, s.count); }},
    {"delta", MemberPresence::kOptional, [](JsonReader& r, Sample& s) { return json_read_into(r, s.delta); },
     [](JsonWriter& w, const Sample& s) { json_write_value(w, s.delta); }},
    {"inner", MemberPresence::kRequired,
     [](JsonReader& r, Sample& s) { return json_read_record(r, kInner, s.inner); },
     [](JsonWriter& w, const Sample& s) { json_write_record(w, kInner, s.inner); }},
    {"flag", MemberPresence::kDefaulted, [](JsonReader& r, Sample& s) { return json_read_into(r, s.flag); },
     [](JsonWriter& w, const Sample& s) { json_write_value(w, s.flag); },
     [](const Sample& s) { return !s.flag; }},
    {"tags", MemberPresence::kDefaulted, [](JsonReader& r, Sample& s) { return json_read_into(r, s.tags); },
     [](JsonWriter& w, const Sample& s) { json_write_value(w, s.tags); },
     [](const Sample& s) { return s.tags.empty(); }},
};

RecordSpec<Sample> sample_spec(RecordPolicy policy) { return {"Sample", kSampleMembers, policy}; }

const RecordPolicy kStrict{};
const RecordPolicy kLenient{.skip_unknown = true, .duplicates = DuplicateKeys::kLastWins,
                            .allow_short_array = true};
const RecordPolicy kObjectsOnly{.allow_array_form = false};
const RecordPolicy kNullRefused{.null_is_absent = false};

constexpr std::string_view kCanonical = R"({"name":"a","count":1,"delta":null,"inner":{"version":1,"code":"x"}})";

// The compact re-write of the record read from `text`, or the failure's kind name.
std::string outcome(std::string_view text, const RecordPolicy& policy) {
  auto spec = sample_spec(policy);
  auto record = json_read_record_text(text, spec);
  if (!record) return std::string(json_error_kind_name(record.error().kind));
  return json_record_text(spec, *record);
}

}  // namespace

TEST(JsonRecord, ReadsPerFamilyPolicy) {
  struct Case {
    const RecordPolicy* policy;
    std::string text;
    std::string want;  // compact re-write, or the failure kind's name
  };
  const std::string canonical(kCanonical);
  const std::vector<Case> cases = {
      {&kStrict, canonical, canonical},
      {&kStrict, R"( {"inner":{"code":"x","version":1},"count":1,"name":"a"} )", canonical},
      // Array form, nested record in array form too, reads equal to the object form.
      {&kStrict, R"(["a",1,null,[1,"x"],false,[]])", canonical},
      {&kStrict, R"(["a",1,null,[1,"x"]])", "INVALID_LENGTH"},  // every element required
      {&kStrict, R"(["a",1,7,{"version":1,"code":"x"},true,["t"]])",
       R"({"name":"a","count":1,"delta":7,"inner":{"version":1,"code":"x"},"flag":true,"tags":["t"]})"},
      {&kStrict, R"(["a",1,null,[1,"x"],true])", "INVALID_LENGTH"},  // trailing defaulted left off
      {&kLenient, R"(["a",1,null,[1,"x"],true])",
       R"({"name":"a","count":1,"delta":null,"inner":{"version":1,"code":"x"},"flag":true})"},
      {&kLenient, R"(["a",1,null,[1,"x"]])", canonical},
      {&kLenient, R"(["a",1])", "INVALID_LENGTH"},  // an optional member still needs its element
      {&kStrict, R"(["a",1,null,[1,"x"],false,[],0])", "INVALID_LENGTH"},
      {&kStrict, "[]", "INVALID_LENGTH"},
      {&kObjectsOnly, R"(["a",1,null,[1,"x"]])", "INVALID_TYPE"},
      // Duplicates: refused (also after a null), or the last one wins.
      {&kStrict, R"({"name":"a","name":"b","count":1,"inner":[1,"x"]})", "DUPLICATE_KEY"},
      {&kStrict, R"({"delta":null,"delta":null,"name":"a","count":1,"inner":[1,"x"]})", "DUPLICATE_KEY"},
      {&kLenient, R"({"name":"a","delta":5,"count":1,"inner":[1,"x"],"delta":null})", canonical},
      {&kLenient, R"({"name":"b","count":1,"inner":[9,"y"],"name":"a","inner":[1,"x"]})", canonical},
      // Missing and unknown members.
      {&kStrict, R"({"name":"a","inner":[1,"x"]})", "MISSING_MEMBER"},
      {&kStrict, R"({"name":"a","count":1,"inner":[1,"x"],"extra":1})", "UNKNOWN_MEMBER"},
      {&kLenient, R"({"extra":{"deep":[1,{"x":null}]},"name":"a","count":1,"inner":[1,"x"],"more":-0})",
       canonical},
      {&kStrict, R"({"name":"a","count":1,"inner":{"version":1,"code":"x","z":0}})", "UNKNOWN_MEMBER"},
      // Integers: exact, no fraction, exponent or -0; widths checked.
      {&kStrict, R"({"name":"a","count":-0,"inner":[1,"x"]})", "INVALID_TYPE"},
      {&kStrict, R"({"name":"a","count":1.0,"inner":[1,"x"]})", "INVALID_TYPE"},
      {&kStrict, R"({"name":"a","count":1e3,"inner":[1,"x"]})", "INVALID_TYPE"},
      {&kStrict, R"({"name":"a","count":-1,"inner":[1,"x"]})", "INVALID_VALUE"},
      {&kStrict, R"({"name":"a","count":18446744073709551616,"inner":[1,"x"]})", "INVALID_TYPE"},
      {&kStrict, R"({"name":"a","count":"1","inner":[1,"x"]})", "INVALID_TYPE"},
      {&kStrict, R"({"name":"a","count":1,"inner":[4294967296,"x"]})", "INVALID_VALUE"},
      {&kStrict, R"({"name":"a","count":18446744073709551615,"delta":-9223372036854775808,"inner":[4294967295,""]})",
       R"({"name":"a","count":18446744073709551615,"delta":-9223372036854775808,"inner":{"version":4294967295,"code":""}})"},
      // Null: absent for an optional member, or refused; never for a required one or a list.
      {&kNullRefused, canonical, "INVALID_TYPE"},
      {&kNullRefused, R"({"name":"a","count":1,"inner":[1,"x"]})", canonical},
      {&kStrict, R"({"name":null,"count":1,"inner":[1,"x"]})", "INVALID_TYPE"},
      {&kStrict, R"({"name":"a","count":1,"inner":[1,"x"],"tags":null})", "INVALID_TYPE"},
      {&kStrict, R"({"name":"a","count":1,"inner":null})", "INVALID_TYPE"},
      // Whole-text rules.
      {&kStrict, "null", "INVALID_TYPE"},
      {&kStrict, canonical + " x", "TRAILING_CHARACTERS"},
      {&kStrict, "\xEF\xBB\xBF" + canonical, "BYTE_ORDER_MARK"},
      {&kStrict, R"({"name":"\udc00","count":1,"inner":[1,"x"]})", "LONE_SURROGATE"},
      {&kStrict, "{\"name\":\"\xC0\xAF\",\"count\":1,\"inner\":[1,\"x\"]}", "INVALID_UTF8"},
      {&kStrict, R"({"name":"a","count":1,"inner":[1,"x"],})", "TRAILING_COMMA"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.text, *c.policy), c.want) << c.text;
}

TEST(JsonRecord, NestingLimitIncludesTheRecordsOwnBraces) {
  struct Holder {
    BufferedJson value;
  };
  static constexpr RecordMember<Holder> kMembers[] = {
      {"v", MemberPresence::kRequired, [](JsonReader& r, Holder& h) { return json_read_into(r, h.value); }},
  };
  constexpr RecordSpec<Holder> kHolder{"Holder", kMembers, {}};
  auto text = [](std::size_t inner_levels) {
    return "{\"v\":" + std::string(inner_levels, '[') + std::string(inner_levels, ']') + "}";
  };
  EXPECT_TRUE(json_read_record_text(text(126), kHolder));  // 127 levels in all
  EXPECT_EQ(json_read_record_text(text(127), kHolder).error().kind, JsonErrorKind::kDepthExceeded);
  JsonReadPolicy budget;
  budget.max_nesting = json_nesting_from_budget(128);
  EXPECT_TRUE(json_read_record_text(text(126), kHolder, budget));
  EXPECT_EQ(json_read_record_text(text(127), kHolder, budget).error().kind, JsonErrorKind::kDepthExceeded);
}

TEST(JsonRecord, BufferedValueReadsByTheSameRules) {
  auto repeated = json_buffered_parse(R"({"name":"b","count":1,"inner":[1,"x"],"name":"a"})");
  ASSERT_TRUE(repeated);
  EXPECT_EQ(json_read_record_buffered(*repeated, sample_spec(kStrict)).error().kind, JsonErrorKind::kDuplicateKey);
  auto last = json_read_record_buffered(*repeated, sample_spec(kLenient));
  ASSERT_TRUE(last);
  EXPECT_EQ(last->name, "a");
}

namespace {

struct Action {
  std::size_t variant = 0;
  Inner keep;
  std::uint64_t drop = 0;
};

constexpr std::string_view kVariants[] = {"keep", "drop"};
constexpr TaggedUnionSpec kActionUnion{"kind", "basis", kVariants};

std::string read_action(std::string_view text) {
  Action action;
  auto ok = json_read_whole(text, {}, [&](JsonReader& reader) {
    return json_read_tagged(reader, kActionUnion, [&](JsonReader& r, std::size_t variant) -> JsonStatus {
      action.variant = variant;
      return variant == 0 ? json_read_record(r, kInner, action.keep) : json_read_into(r, action.drop);
    });
  });
  if (!ok) return std::string(json_error_kind_name(ok.error().kind));
  return action.variant == 0 ? "keep:" + std::to_string(action.keep.version) + action.keep.code
                             : "drop:" + std::to_string(action.drop);
}

}  // namespace

TEST(JsonRecord, TaggedUnionsInEveryOrderAndForm) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"kind":"keep","basis":{"version":1,"code":"x"}})", "keep:1x"},
      {R"({"basis":{"code":"x","version":1},"kind":"keep"})", "keep:1x"},  // content first: buffered
      {R"({"basis":[2,"y"],"kind":{"keep":null}})", "keep:2y"},
      {R"({"kind":{"drop":null},"basis":7})", "drop:7"},
      {R"(["drop",7])", "drop:7"},
      {R"({"basis":7,"kind":"keep"})", "INVALID_TYPE"},
      {R"({"basis":{"version":-1,"code":"x"},"kind":"keep"})", "INVALID_VALUE"},
      {R"({"kind":"keep"})", "MISSING_MEMBER"},
      {R"({"basis":7})", "MISSING_MEMBER"},
      {"{}", "MISSING_MEMBER"},
      {R"({"kind":"drop","kind":"drop","basis":7})", "DUPLICATE_KEY"},
      {R"({"basis":7,"kind":"drop","basis":7})", "DUPLICATE_KEY"},
      {R"({"kind":"zap","basis":7})", "UNKNOWN_VARIANT"},
      {R"({"kind":"Drop","basis":7})", "UNKNOWN_VARIANT"},
      {R"({"kind":{"drop":null,"keep":null},"basis":7})", "INVALID_TYPE"},
      {R"({"kind":{"drop":1},"basis":7})", "INVALID_TYPE"},
      {R"({"kind":"drop","basis":7,"note":1})", "UNKNOWN_MEMBER"},
      {R"(["drop"])", "INVALID_LENGTH"},
      {R"(["drop",7,8])", "INVALID_LENGTH"},
      {R"([{"drop":null},7])", "INVALID_TYPE"},
      {R"("drop")", "INVALID_TYPE"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(read_action(text), want) << text;
}

TEST(JsonRecord, MapsKeepLastOrRefuseRepeats) {
  auto read = [](std::string_view text, DuplicateKeys duplicates, std::optional<std::size_t> max = std::nullopt) {
    std::map<std::string, std::uint64_t, std::less<>> out;
    auto ok = json_read_whole(text, {}, [&](JsonReader& r) {
      return json_read_map(r, out, [](JsonReader& r2, std::uint64_t& v) { return json_read_into(r2, v); },
                           duplicates, max);
    });
    return ok ? JsonResult<std::map<std::string, std::uint64_t, std::less<>>>(out)
              : std::unexpected(ok.error());
  };
  const std::string text = R"({"b":1,"a":2,"b":3})";
  auto last = read(text, DuplicateKeys::kLastWins);
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, (std::map<std::string, std::uint64_t, std::less<>>{{"a", 2}, {"b", 3}}));
  EXPECT_EQ(read(text, DuplicateKeys::kRefuse).error().kind, JsonErrorKind::kDuplicateKey);
  // The entry past the limit is refused before it is seen to repeat a name.
  EXPECT_EQ(read(text, DuplicateKeys::kRefuse, 2).error().kind, JsonErrorKind::kLimitExceeded);
  EXPECT_TRUE(read(R"({"a":1,"b":2})", DuplicateKeys::kRefuse, 2));
  EXPECT_EQ(read("[]", DuplicateKeys::kRefuse).error().kind, JsonErrorKind::kInvalidType);
}
