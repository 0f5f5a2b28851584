#include "nivra-base/ids.hpp"
#include "nivra-base/hex.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <set>

namespace nb = nivra::base;

namespace {

// Hands out scripted bytes, then fails.
class ScriptedRandom final : public nb::RandomSource {
 public:
  explicit ScriptedRandom(std::deque<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  bool fill(std::span<std::uint8_t> out) override {
    if (bytes_.size() < out.size()) return false;
    for (auto& b : out) {
      b = bytes_.front();
      bytes_.pop_front();
    }
    return true;
  }

 private:
  std::deque<std::uint8_t> bytes_;
};

}  // namespace

TEST(Ids, UuidNotations) {
  const std::string canonical = "0f8fad5b-d9cb-469f-a165-70867728950e";
  auto expected = nb::uuid_parse(canonical);
  ASSERT_TRUE(expected);
  EXPECT_EQ(nb::uuid_text(*expected), canonical);
  for (const char* other : {"0F8FAD5B-D9CB-469F-A165-70867728950E", "0f8fad5bd9cb469fa16570867728950e",
                            "{0f8fad5b-d9cb-469f-a165-70867728950e}",
                            "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e"})
    EXPECT_EQ(nb::uuid_parse(other), expected) << other;
  for (const char* bad : {"0f8fad5b-d9cb-469f-a165-70867728950", "0f8fad5b-d9cb-469fa165-70867728950e-",
                          "0f8fad5bd9cb-469f-a165-70867728950e-", "{0f8fad5bd9cb469fa16570867728950e}",
                          "0f8fad5g-d9cb-469f-a165-70867728950e", "(0f8fad5b-d9cb-469f-a165-70867728950e)",
                          ""})
    EXPECT_FALSE(nb::uuid_parse(bad)) << bad;
}

TEST(Ids, CanonicalUuidCheckWithNilAndVersionRules) {
  const std::string nil = "00000000-0000-0000-0000-000000000000";
  const std::string v1 = "c232ab00-9414-11ec-b3c8-9f6bdeced846";
  const std::string v4 = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const std::string v4_bad_variant = "0f8fad5b-d9cb-469f-c165-70867728950e";
  struct Case {
    std::string text;
    nb::UuidRule rule;
    bool ok;
  };
  const Case cases[] = {
      {v4, {}, true},
      {v1, {}, true},
      {nil, {}, false},
      {nil, {.allow_nil = true}, true},
      {v1, {.require_v4 = true}, false},
      {v4, {.require_v4 = true}, true},
      {v4_bad_variant, {.require_v4 = true}, false},
      {"0F8FAD5B-D9CB-469F-A165-70867728950E", {}, false},
      {"{" + v4 + "}", {}, false},
      {"0f8fad5bd9cb469fa16570867728950e", {}, false},
      {"urn:uuid:" + v4, {}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(nb::uuid_text_canonical(c.text, c.rule), c.ok) << c.text;
}

TEST(Ids, GeneratedIdsHaveTheirFormsAndDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auto uuid = nb::uuid_v4_text();
    ASSERT_TRUE(uuid);
    EXPECT_TRUE(nb::uuid_text_canonical(*uuid, {.require_v4 = true})) << *uuid;
    auto hex = nb::random_hex32();
    ASSERT_TRUE(hex);
    EXPECT_TRUE(nb::is_lower_hex(*hex, 32)) << *hex;
    auto token = nb::token_hex64_from_uuids();
    ASSERT_TRUE(token);
    EXPECT_TRUE(nb::is_lower_hex(*token, 64));
    // Both halves carry the version and variant of a v4 UUID.
    EXPECT_EQ((*token)[12], '4');
    EXPECT_EQ((*token)[44], '4');
    EXPECT_NE(std::string("89ab").find((*token)[16]), std::string::npos);
    seen.insert(*uuid);
    seen.insert(*hex);
    seen.insert(*token);
  }
  EXPECT_EQ(seen.size(), 3u * 64);
}

TEST(Ids, RandomCharactersAreDrawnAgainAboveTheUnbiasedLimitAndFailuresAreValues) {
  // 248..255 are dropped; 0 -> 'A', 61 -> '9', 62 -> 'A' again.
  std::deque<std::uint8_t> bytes = {255, 248, 0, 61, 62, 25, 26};
  bytes.resize(32, 1);
  ScriptedRandom scripted(bytes);
  EXPECT_EQ(nb::random_alnum(5, scripted), "A9AZa");
  ScriptedRandom empty({});
  EXPECT_FALSE(nb::random_alnum(6, empty));
  EXPECT_FALSE(nb::uuid_v4_text(empty));
  EXPECT_FALSE(nb::token_hex64_from_uuids(empty));
}

TEST(Ids, DecimalIds) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> u64;
    std::optional<std::int64_t> i64;
  };
  const Case cases[] = {
      {"1", 1, 1},
      {"18446744073709551615", UINT64_MAX, std::nullopt},
      {"18446744073709551616", std::nullopt, std::nullopt},
      {"9223372036854775807", INT64_MAX, INT64_MAX},
      {"9223372036854775808", 9223372036854775808ull, std::nullopt},
      {"0", std::nullopt, std::nullopt},
      {"01", std::nullopt, std::nullopt},
      {"+1", std::nullopt, std::nullopt},
      {"-1", std::nullopt, std::nullopt},
      {" 1", std::nullopt, std::nullopt},
      {"1e3", std::nullopt, std::nullopt},
      {"000000000000000000001", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nb::decimal_id_u64(c.text), c.u64) << c.text;
    EXPECT_EQ(nb::decimal_id_i64(c.text), c.i64) << c.text;
  }
  EXPECT_EQ(nb::decimal_id_u64("0", {.allow_zero = true}), 0u);
  EXPECT_FALSE(nb::decimal_id_u64("00", {.allow_zero = true}));
}

TEST(Ids, WorkspaceAndIdentifierRules) {
  for (const char* ok : {"lab-main", "lab-alt", "lab-stress"}) EXPECT_TRUE(nb::workspace_check(ok));
  for (const char* bad : {"LAB-MAIN", "lab-main ", "lab", ""}) {
    auto r = nb::workspace_check(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), (nb::Error{"INVALID_WORKSPACE", "시험 작업공간을 확인해 주세요."}));
  }

  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {std::string(256, 'a'), true},   {std::string(257, 'a'), false},
      {"", false},                     {"a//b", true},
      {"a:/b", true},                  {"https://x", false},
      {std::string("a\0b", 3), false}, {"상품-1", true},
  };
  for (const auto& c : cases) EXPECT_EQ(nb::identifier_text_valid(c.text), c.ok) << c.text;

  EXPECT_TRUE(nb::is_lower_hex(std::string(64, 'f'), 64));
  EXPECT_FALSE(nb::is_lower_hex(std::string(64, 'F'), 64));
  EXPECT_FALSE(nb::is_lower_hex(std::string(63, 'a'), 64));
}
