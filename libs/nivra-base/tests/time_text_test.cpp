#include "nivra-base/time_text.hpp"

#include <gtest/gtest.h>

namespace nb = nivra::base;
using nb::FractionDigits;
using nb::KstForm;
using nb::UtcInstant;
using nb::UtcSuffix;

TEST(TimeText, CivilDaysAgreeWithADayByDayCalendarOverTheWholeRange) {
  // Walks every day from 0000-01-01 to 9999-12-31 and checks each conversion
  // against a plain successor rule, so leap years (4, 100, 400) are all covered.
  nb::CivilDate expect{0, 1, 1};
  const std::int64_t first = nb::days_from_civil(expect);
  EXPECT_EQ(first * nb::kSecondsPerDay, nb::kTextMinSeconds);
  std::int64_t day = first;
  for (; expect.year <= 9999; ++day) {
    ASSERT_EQ(nb::civil_from_days(day), expect) << day;
    ASSERT_EQ(nb::days_from_civil(expect), day);
    if (++expect.day > nb::days_in_month(expect.year, expect.month)) {
      expect.day = 1;
      if (++expect.month > 12) {
        expect.month = 1;
        ++expect.year;
      }
    }
  }
  EXPECT_EQ(day * nb::kSecondsPerDay - 1, nb::kTextMaxSeconds);
  EXPECT_EQ(nb::days_from_civil({1970, 1, 1}), 0);
  EXPECT_EQ(nb::days_in_month(1900, 2), 28u);
  EXPECT_EQ(nb::days_in_month(2000, 2), 29u);
  EXPECT_EQ(nb::days_in_month(2024, 2), 29u);
}

TEST(TimeText, UtcTextOfEpochSeconds) {
  struct Case {
    std::int64_t seconds;
    UtcSuffix suffix;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {0, UtcSuffix::z, "1970-01-01T00:00:00Z"},
      {-1, UtcSuffix::plus_zero, "1969-12-31T23:59:59+00:00"},
      {-86'400, UtcSuffix::plus_zero, "1969-12-31T00:00:00+00:00"},
      {-86'401, UtcSuffix::plus_zero, "1969-12-30T23:59:59+00:00"},
      {951'782'400, UtcSuffix::z, "2000-02-29T00:00:00Z"},
      {-2'203'891'200, UtcSuffix::z, "1900-03-01T00:00:00Z"},
      {-2'203'891'201, UtcSuffix::z, "1900-02-28T23:59:59Z"},
      {4'107'542'399, UtcSuffix::z, "2100-02-28T23:59:59Z"},
      {4'107'542'400, UtcSuffix::z, "2100-03-01T00:00:00Z"},
      {nb::kTextMinSeconds, UtcSuffix::plus_zero, "0000-01-01T00:00:00+00:00"},
      {nb::kTextMaxSeconds, UtcSuffix::z, "9999-12-31T23:59:59Z"},
      {nb::kTextMinSeconds - 1, UtcSuffix::z, std::nullopt},
      {nb::kTextMaxSeconds + 1, UtcSuffix::z, std::nullopt},
      {INT64_MIN, UtcSuffix::z, std::nullopt},
      {INT64_MAX, UtcSuffix::z, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(nb::rfc3339_utc_text(c.seconds, c.suffix), c.text) << c.seconds;
}

TEST(TimeText, FractionDigitsAndMilliseconds) {
  struct Case {
    UtcInstant instant;
    FractionDigits digits;
    std::string text;
  };
  const Case cases[] = {
      {{0, 0}, FractionDigits::fewest, "1970-01-01T00:00:00Z"},
      {{0, 500'000'000}, FractionDigits::fewest, "1970-01-01T00:00:00.500Z"},
      {{0, 123'456'000}, FractionDigits::fewest, "1970-01-01T00:00:00.123456Z"},
      {{0, 1}, FractionDigits::fewest, "1970-01-01T00:00:00.000000001Z"},
      {{0, 999'999'999}, FractionDigits::three, "1970-01-01T00:00:00.999Z"},
      {{0, 0}, FractionDigits::six, "1970-01-01T00:00:00.000000Z"},
      {{0, 120}, FractionDigits::nine, "1970-01-01T00:00:00.000000120Z"},
      {{0, 999'999'999}, FractionDigits::none, "1970-01-01T00:00:00Z"},
      {nb::instant_from_ms(-1), FractionDigits::three, "1969-12-31T23:59:59.999Z"},
      {nb::instant_from_ms(1'500), FractionDigits::fewest, "1970-01-01T00:00:01.500Z"},
      {{1'483'228'799, 250'000'000, true}, FractionDigits::fewest, "2016-12-31T23:59:60.250Z"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(nb::rfc3339_utc_text(c.instant, UtcSuffix::z, c.digits), c.text) << c.text;

  // The lowest millisecond count still floors without overflow.
  auto lowest = nb::instant_from_ms(INT64_MIN);
  EXPECT_EQ(lowest.seconds, INT64_MIN / 1000 - 1);
  EXPECT_EQ(lowest.nanos, 192'000'000u);
}

TEST(TimeText, Rfc3339ParseAcceptsEachWrittenForm) {
  struct Case {
    const char* text;
    UtcInstant instant;
  };
  const Case cases[] = {
      {"2024-02-29T12:34:56Z", {1'709'210'096, 0}},
      {"2024-02-29t12:34:56z", {1'709'210'096, 0}},
      {"2024-02-29 12:34:56+09:00", {1'709'177'696, 0}},
      {"2024-02-29T03:34:56-00:00", {1'709'177'696, 0}},
      {"1970-01-01T00:00:00+23:59", {-86'340, 0}},
      {"1969-12-31T23:59:59.5Z", {-1, 500'000'000}},
      {"1970-01-01T00:00:00.123456789987Z", {0, 123'456'789}},
      {"2016-12-31T23:59:60Z", {1'483'228'799, 0, true}},
      {"0000-01-01T00:00:00Z", {nb::kTextMinSeconds, 0}},
  };
  for (const auto& c : cases) {
    auto got = nb::rfc3339_parse(c.text);
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(*got, c.instant) << c.text;
  }
}

TEST(TimeText, Rfc3339ParseRefusesEverythingElse) {
  for (const char* bad : {
           "2023-02-29T00:00:00Z",       // no such day
           "2024-13-01T00:00:00Z",       // month
           "2024-01-01T24:00:00Z",       // hour
           "2024-01-01T00:60:00Z",       // minute
           "2024-01-01T00:00:61Z",       // second
           "2024-01-01T00:00:00+24:00",  // offset hours
           "2024-01-01T00:00:00+09:60",  // offset minutes
           "2024-01-01T00:00:00+0900",   // offset without colon
           "2024-01-01T00:00:00",        // no offset
           "2024-01-01T00:00:00.Z",      // empty fraction
           "2024-01-01T00:00:00Z ",      // trailing text
           "2024-01-01_00:00:00Z",       // separator
           "2024-1-01T00:00:00Z",        // short month
           "+2024-01-01T00:00:00Z",      // signed year
           "2024-01-01",                 // date only
           "",
       })
    EXPECT_FALSE(nb::rfc3339_parse(bad)) << bad;
}

TEST(TimeText, ParsedTimesOutsideTheYearRangeHaveNoText) {
  // Readable, but the UTC instant falls before year 0 or after 9999.
  auto early = nb::rfc3339_parse("0000-01-01T00:30:00+01:00");
  ASSERT_TRUE(early);
  EXPECT_FALSE(nb::rfc3339_utc_text(*early, UtcSuffix::z));
  auto late = nb::rfc3339_parse("9999-12-31T23:30:00-01:00");
  ASSERT_TRUE(late);
  EXPECT_FALSE(nb::rfc3339_utc_text(*late, UtcSuffix::z));
}

TEST(TimeText, WholeSecondZuluRoundTripSeparatesCanonicalDeadlines) {
  // A deadline is accepted only when writing it back gives the same bytes.
  auto canonical = [](const char* text) {
    auto t = nb::rfc3339_parse(text);
    return t && !t->leap_second && nb::rfc3339_utc_text(*t, UtcSuffix::z) == text;
  };
  EXPECT_TRUE(canonical("2025-03-07T09:05:00Z"));
  EXPECT_FALSE(canonical("2025-03-07T09:05:00.000Z"));
  EXPECT_FALSE(canonical("2025-03-07T09:05:00+00:00"));
  EXPECT_FALSE(canonical("2025-03-07t09:05:00Z"));
  EXPECT_FALSE(canonical("2016-12-31T23:59:60Z"));
}

TEST(TimeText, KoreanDayBoundariesAndForms) {
  struct Case {
    std::int64_t seconds;
    KstForm form;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {0, KstForm::second, "1970-01-01 09:00:00"},
      {-32'400, KstForm::minute, "1970-01-01 00:00"},
      {-32'401, KstForm::day, "1969-12-31"},
      {14 * 3600 + 3599, KstForm::day, "1970-01-01"},
      {15 * 3600, KstForm::day, "1970-01-02"},
      {1'709'177'696 - 3 * 3600 - 34 * 60 - 57, KstForm::second, "2024-02-29 08:59:59"},
      // 2024-02-28T15:00:00Z is the first second of the leap day in Korea.
      {1'709'132'400, KstForm::day, "2024-02-29"},
      {1'709'132'399, KstForm::day, "2024-02-28"},
      {nb::kTextMaxSeconds - 32'400, KstForm::day, "9999-12-31"},
      {nb::kTextMaxSeconds - 32'399, KstForm::day, std::nullopt},
      {nb::kTextMinSeconds - 32'400, KstForm::day, "0000-01-01"},
      {nb::kTextMinSeconds - 32'401, KstForm::day, std::nullopt},
      {INT64_MAX, KstForm::day, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(nb::kst_text_seconds(c.seconds, c.form), c.text) << c.seconds;
  EXPECT_EQ(nb::kst_text_ms(-1, KstForm::second), "1970-01-01 08:59:59");
  EXPECT_EQ(nb::kst_text_ms(1'741'305'900'000, KstForm::minute), "2025-03-07 09:05");
}

TEST(TimeText, CalendarDatesMustWriteBackTheSameTenCharacters) {
  EXPECT_EQ(nb::calendar_date_parse("2024-02-29"), (nb::CivilDate{2024, 2, 29}));
  EXPECT_EQ(nb::calendar_date_parse("0000-01-01"), (nb::CivilDate{0, 1, 1}));
  for (const char* bad : {"2024-1-05", "2024-02-30", "2023-02-29", "2024-00-10", "2024/01/05",
                          "2024-01-05T", "+024-01-05", "２０２４-01-05"})
    EXPECT_FALSE(nb::calendar_date_parse(bad)) << bad;
  EXPECT_EQ(nb::calendar_date_text({2024, 3, 1}), "2024-03-01");
  EXPECT_FALSE(nb::calendar_date_text({10'000, 1, 1}));
  EXPECT_FALSE(nb::calendar_date_text({2023, 2, 29}));
}

TEST(HttpDate, ParsesTheTwoLayoutsStrictly) {
  constexpr std::int64_t k1994 = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
  EXPECT_EQ(nb::http_date_parse("Sun, 06 Nov 1994 08:49:37 GMT"), k1994);
  EXPECT_EQ(nb::http_date_parse("Sun Nov  6 08:49:37 1994"), k1994);
  EXPECT_EQ(nb::http_date_parse("Thu, 01 Jan 1970 00:00:00 GMT"), 0);
  EXPECT_EQ(nb::http_date_parse("Fri, 31 Dec 9999 23:59:59 GMT"), 253402300799);
  for (std::string_view bad : {"Mon, 06 Nov 1994 08:49:37 GMT",   // wrong weekday
                               "Sun, 06 Nov 1994 08:49:60 GMT",   // no leap seconds
                               "Sun, 06 Nov 1994 08:49:37 UTC",   // GMT only
                               "Sun, 31 Nov 1994 08:49:37 GMT",   // no such day
                               "Wed, 31 Dec 1969 23:59:59 GMT",   // before 1970
                               "sun, 06 Nov 1994 08:49:37 GMT",   // case matters
                               "Sun Nov 06 08:49:37 1994x", "Sunday, 06-Nov-94 08:49:37 GMT", ""})
    EXPECT_FALSE(nb::http_date_parse(bad).has_value()) << bad;
}

TEST(HttpDate, KstCompactStamp) {
  // 2025-12-31T15:00:00Z is the first second of 2026 in Korea.
  EXPECT_EQ(nb::kst_compact_ms(1767193200000), "20260101000000+0900");
  EXPECT_EQ(nb::kst_compact_ms(1767193200999), "20260101000000+0900");
}
