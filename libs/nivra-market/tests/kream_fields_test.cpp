#include <gtest/gtest.h>

#include <string>

#include "nivra-market/kream_fields.hpp"
#include "test_support.hpp"

namespace nm = nivra::market;
using nm::NormalizeFailure;
using nm::testing::json;

namespace {

// Runs `body` in note mode and returns the notes it left.
template <class F>
std::vector<nm::KreamFieldNote> in_note_mode(F&& body) {
  nm::kream_field_notes_begin();
  body();
  return nm::kream_field_notes_take();
}

}  // namespace

TEST(KreamFields, MoneyRule) {
  struct Case {
    const char* value;
    std::optional<std::int64_t> amount;
  };
  const Case cases[] = {
      {"0", 0}, {R"("0")", 0}, {R"("1,234,567")", 1234567}, {R"("1234567")", 1234567}, {"1234567.0", 1234567},
      {R"("12,000")", 12000}, {"12.5", 12}, {"13.5", 14}, {"2.5", 2}, {"9000000000000", 9000000000000},
      {"9000000000001", std::nullopt}, {R"("01")", std::nullopt}, {R"("012")", std::nullopt},
      {R"("1,23")", std::nullopt}, {R"("1,00")", std::nullopt}, {R"("12,3456")", std::nullopt},
      {R"("0,123")", std::nullopt}, {R"(",123")", std::nullopt}, {R"("1.5")", std::nullopt},
      {R"("-100")", std::nullopt}, {R"("-5")", std::nullopt}, {R"(" 5")", std::nullopt},
      {R"("5원")", std::nullopt}, {R"("")", std::nullopt}, {"-1", std::nullopt}, {"null", std::nullopt},
      {"true", std::nullopt}, {"[1]", std::nullopt}, {R"("99999999999999999999")", std::nullopt},
  };
  for (const auto& c : cases) {
    auto amount = nm::kream_money_value(json(c.value));
    if (c.amount) {
      ASSERT_TRUE(amount) << c.value;
      EXPECT_EQ(*amount, *c.amount) << c.value;
    } else {
      ASSERT_FALSE(amount) << c.value;
      EXPECT_EQ(amount.error(), NormalizeFailure::kMoneyInvalid) << c.value;
    }
  }
  for (const char* magnitude : {"-3000", "-3000.0", R"("-3,000")", "3000"})
    EXPECT_EQ(nm::kream_money_magnitude_value(json(magnitude)), 3000) << magnitude;
  for (const char* bad : {R"("-- 5")", R"("-")", "-9223372036854775808"})
    EXPECT_FALSE(nm::kream_money_magnitude_value(json(bad))) << bad;
}

TEST(KreamFields, DatesAndTimes) {
  struct Case {
    const char* text;
    std::optional<std::string> day;
  };
  const Case cases[] = {
      {"2024-03-05", "2024-03-05"},
      {"2024-02-30", std::nullopt},
      {"2024-03-04T15:00:00Z", "2024-03-05"},
      {"2024-03-05T00:00:00+09:00", "2024-03-05"},
      {"2024-03-04 15:00:00Z", "2024-03-05"},
      {"2024-03-04t14:59:59.999-00:00", "2024-03-04"},
      {"2024/03/05", std::nullopt},
      {"20240305", std::nullopt},
      {" 2024-03-05", std::nullopt},
      {"9999-12-31T15:00:00Z", std::nullopt},  // the Korean day would fall in year 10000
  };
  for (const auto& c : cases) EXPECT_EQ(nm::kream_business_day(c.text), c.day) << c.text;

  auto row = json(R"({"paid_at":"  ","sold_at":12,"transaction_at":"2024-03-04T15:00:00Z","traded_at":"2024-01-01"})");
  auto strict = nm::kream_first_date(row, nm::kTradeDatePaths);
  ASSERT_FALSE(strict);  // the number under sold_at fails before a valid date is reached
  EXPECT_EQ(strict.error(), NormalizeFailure::kDateInvalid);
  std::optional<nm::Date> noted;
  auto notes = in_note_mode([&] { noted = nm::kream_first_date(row, nm::kTradeDatePaths).value(); });
  ASSERT_TRUE(noted);
  EXPECT_EQ(*noted, (nm::Date{"transaction_at", "2024-03-04T15:00:00Z", "2024-03-05"}));
  EXPECT_EQ(notes, (std::vector<nm::KreamFieldNote>{{"sold_at", "number", "date", "KREAM_NORMALIZE_DATE_INVALID"}}));

  auto cycle = nm::kream_ask_created_at(json(R"({"ask_created_at":"2024-03-04T15:00:00.120+09:00"})"));
  ASSERT_TRUE(cycle && *cycle);
  EXPECT_EQ((*cycle)->absolute, "2024-03-04T06:00:00.120Z");
  EXPECT_EQ(nm::kream_ask_created_at(json(R"({"ask_created_at":"2024-03-04T15:00:00.000001Z"})")).value()->absolute,
            "2024-03-04T15:00:00.000001Z");
  EXPECT_EQ(nm::kream_ask_created_at(json(R"({})")).value(), std::nullopt);
  const std::string long_time = "2024-03-04T15:00:00." + std::string(60, '1') + "Z";  // 81 bytes
  ASSERT_EQ(long_time.size(), 81u);
  EXPECT_EQ(nm::kream_ask_created_at(json(R"({"ask_created_at":")" + long_time + R"("})")).error(),
            NormalizeFailure::kDateInvalid);

  EXPECT_EQ(nm::kream_ship_deadline(json(R"({"date_shipment_available":"2024-03-04T15:00:00.5+09:00"})")),
            "2024-03-04T06:00:00Z");
  EXPECT_EQ(nm::kream_ship_deadline(json(R"({"date_shipment_available":"9999-12-31T23:00:00-05:00"})")), std::nullopt);
  EXPECT_EQ(nm::kream_ship_deadline(json(R"({"date_shipment_available":"2024-06-30T23:59:60Z"})")), std::nullopt);

  const nm::Date paid{"paid_at", "2024-03-04", "2024-03-04"};
  EXPECT_EQ(nm::kream_date_source_check(paid, nm::kTradeDatePaths).value(), paid);
  EXPECT_EQ(nm::kream_date_source_check(paid, nm::kSettledDatePaths).error(), NormalizeFailure::kStoredDetailMismatch);
}

TEST(KreamFields, LookupStrictAndNoteModes) {
  auto row = json(R"({"a":[{"b":1}],"s":"x","n":null})");
  EXPECT_EQ(nm::kream_field_lookup(row, "a.b").error(), NormalizeFailure::kEnvelopeInvalid);
  EXPECT_EQ(nm::kream_field_lookup(row, "s.b").value(), nullptr);
  EXPECT_EQ(nm::kream_field_lookup(row, "n").value(), nullptr);
  EXPECT_EQ(nm::kream_field_lookup(json("[1]"), "x").error(), NormalizeFailure::kEnvelopeInvalid);
  auto notes = in_note_mode([&] {
    EXPECT_EQ(nm::kream_field_lookup(row, "a.b").value(), nullptr);
    EXPECT_EQ(nm::kream_field_lookup(row, "s.b").value(), nullptr);
  });
  EXPECT_EQ(notes, (std::vector<nm::KreamFieldNote>{
                       {"a.b", "array:1", "object", "KREAM_NORMALIZE_ENVELOPE_INVALID"},
                       {"s.b", "text:1", "object", "PARENT_NOT_OBJECT_IGNORED"}}));
  EXPECT_TRUE(nm::kream_field_notes_take().empty());  // closed: nothing left, nothing gathered
}

TEST(KreamFields, NoteCollectionKeepsDistinctNotesUpTo256) {
  auto notes = in_note_mode([] {
    for (int i = 0; i < 300; ++i) {
      nm::kream_field_note_push({"p" + std::to_string(i), "a", "e", "c"});
      nm::kream_field_note_push({"p" + std::to_string(i), "a", "e", "c"});
    }
  });
  ASSERT_EQ(notes.size(), 256u);
  EXPECT_EQ(notes.back().path, "p255");
  nm::kream_field_note_push({"closed", "a", "e", "c"});
  EXPECT_TRUE(nm::kream_field_notes_take().empty());
}

TEST(KreamFields, ValueRules) {
  EXPECT_EQ(nm::kream_id_value(json("123")), "123");
  EXPECT_EQ(nm::kream_id_value(json(R"("123")")), "123");
  EXPECT_EQ(nm::kream_id_value(json("18446744073709551615")), "18446744073709551615");
  for (const char* bad : {R"("0123")", R"("0")", R"("12a")", R"(" 123")", R"("18446744073709551616")", "-5", "1.5", "0"})
    EXPECT_EQ(nm::kream_id_value(json(bad)).error(), NormalizeFailure::kIdInvalid) << bad;
  for (const char* prefixed : {R"("ask-123")", R"("A-SW123")", R"("A-SN123")", "123"})
    EXPECT_EQ(nm::kream_id_value_prefixed(json(prefixed)), "123") << prefixed;
  EXPECT_EQ(nm::kream_reference_value(json(R"("A-SW123:x_y.z")")), "A-SW123:x_y.z");
  EXPECT_EQ(nm::kream_reference_value(json("7")), "7");
  EXPECT_EQ(nm::kream_reference_value(json("0")).error(), NormalizeFailure::kIdInvalid);
  for (const char* bad : {R"("")", R"("a b")", R"("a/b")", "true"})
    EXPECT_EQ(nm::kream_reference_value(json(bad)).error(), NormalizeFailure::kReferenceInvalid) << bad;
  EXPECT_EQ(nm::kream_text_value(json(R"("  Nike  ")")), "Nike");
  EXPECT_EQ(nm::kream_text_value(json(R"("\u0085Nike\t")")), "Nike");  // White_Space at the ends is trimmed
  for (std::string bad : {std::string(R"("   ")"), "\"" + std::string(501, 'a') + "\"", std::string(R"("Ni\tke")"),
                          std::string(R"("Ni\u0085ke")"), std::string("5")})
    EXPECT_EQ(nm::kream_text_value(json(bad)).error(), NormalizeFailure::kMaterialMissing) << bad;
  EXPECT_TRUE(nm::kream_text_value(json("\"" + std::string(500, 'a') + "\"")));
}

TEST(KreamFields, AliasScans) {
  static constexpr std::string_view kPaths[] = {"a", "b", "c"};
  EXPECT_EQ(nm::kream_agreed_id(json(R"({"a":"123","b":123})"), kPaths).value(), "123");
  auto conflict = json(R"({"a":"123","b":"124"})");
  EXPECT_EQ(nm::kream_agreed_id(conflict, kPaths).error(), NormalizeFailure::kAliasesConflict);
  std::optional<std::string> kept;
  auto notes = in_note_mode([&] { kept = nm::kream_agreed_id(conflict, kPaths).value(); });
  EXPECT_EQ(kept, "123");
  EXPECT_EQ(notes, (std::vector<nm::KreamFieldNote>{
                       {"b", "different", "same_value_as_earlier_alias", "KREAM_NORMALIZE_ALIASES_CONFLICT"}}));

  auto texts = json(R"({"a":"   ","b":"Nike","c":5})");
  EXPECT_EQ(nm::kream_first_text(texts, kPaths).value(), "Nike");  // strict mode stops at the first valid
  notes = in_note_mode([&] { EXPECT_EQ(nm::kream_first_text(texts, kPaths).value(), "Nike"); });
  EXPECT_EQ(notes, (std::vector<nm::KreamFieldNote>{{"c", "number", "text", "KREAM_NORMALIZE_MATERIAL_MISSING"}}));

  std::vector<nm::Json> values = {json("7"), json(R"("7")")};
  EXPECT_EQ(nm::kream_agreed_id_values(values).value(), "7");
  values.push_back(json("8"));
  EXPECT_EQ(nm::kream_agreed_id_values(values).error(), NormalizeFailure::kAliasesConflict);
  EXPECT_EQ(nm::kream_merge_agreed("1", "2").error(), NormalizeFailure::kAliasesConflict);
  EXPECT_EQ(nm::kream_merge_agreed(std::nullopt, "2").value(), "2");
}

TEST(KreamFields, ReferenceSourceKeys) {
  EXPECT_TRUE(nm::reference_source_allowed(0, false, "ask_id"));
  EXPECT_TRUE(nm::reference_source_allowed(0, true, "ask_id"));
  EXPECT_TRUE(nm::reference_source_allowed(0, true, "detail_response.ask_id"));
  EXPECT_FALSE(nm::reference_source_allowed(0, false, "detail_response.ask_id"));
  EXPECT_FALSE(nm::reference_source_allowed(0, true, "order_no"));
  EXPECT_TRUE(nm::reference_source_allowed(2, false, "action.ask_oid"));
  EXPECT_TRUE(nm::reference_source_allowed(2, false, "oid"));
  EXPECT_FALSE(nm::reference_source_allowed(2, false, "ask_oid"));
  EXPECT_FALSE(nm::reference_source_allowed(6, true, "ask_id"));
  EXPECT_EQ(nm::reference_source_fixed("order_id"), "order_id");
  EXPECT_EQ(nm::reference_source_fixed("Order_id"), std::nullopt);
  EXPECT_EQ(nm::reference_source_fixed("order_id "), std::nullopt);
}
