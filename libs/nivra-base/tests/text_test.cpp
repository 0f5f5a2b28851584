#include "nivra-base/text.hpp"

#include <gtest/gtest.h>

#include <set>

namespace nb = nivra::base;

TEST(Text, WhiteSpaceIsExactlyTheListedSet) {
  const std::set<char32_t> listed = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,
                                     0xA0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004,
                                     0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028,
                                     0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp)
    ASSERT_EQ(nb::is_white_space(cp), listed.contains(cp)) << std::hex << static_cast<unsigned>(cp);
}

TEST(Text, ControlsAreBelowSpaceAndDeleteThroughC1) {
  for (char32_t cp : {0x00u, 0x1Fu, 0x7Fu, 0x80u, 0x9Fu}) EXPECT_TRUE(nb::is_control(cp));
  for (char32_t cp : {0x20u, 0x7Eu, 0xA0u, 0x200Bu}) EXPECT_FALSE(nb::is_control(cp));
}

TEST(Text, CleanTextCountsCharactersNotBytes) {
  const std::string korean200 = [] {
    std::string s;
    for (int i = 0; i < 200; ++i) s += "가";  // 3 bytes each
    return s;
  }();
  struct Case {
    std::string text;
    bool clean;
  };
  const Case cases[] = {
      {korean200, true},
      {korean200 + "a", false},
      {std::string(200, 'a'), true},
      {"", true},
      {"tab\there", false},
      {"del\x7f", false},
      {"c1 \xC2\x85 next line", false},     // U+0085 is white space and also a control
      {"c1 end \xC2\x9F", false},            // U+009F
      {"nbsp \xC2\xA0 ok", true},            // U+00A0
      {"bad utf-8 \xC3", false},
      {"emoji \xF0\x9F\x98\x80", true},
  };
  for (const auto& c : cases) EXPECT_EQ(nb::clean_text(c.text), c.clean) << c.text;
  EXPECT_EQ(nb::char_count(korean200), 200u);
  EXPECT_EQ(nb::char_count("a\xF0\x9F\x98\x80"), 2u);
  EXPECT_FALSE(nb::char_count("\xFF"));
}

TEST(Text, CharLimitNeedsContentButDoesNotTrim) {
  struct Case {
    std::string text;
    std::size_t limit;
    bool ok;
  };
  const Case cases[] = {
      {"  name  ", 8, true},  // white space counts toward the limit
      {"  name  ", 7, false},
      {"\xE3\x80\x80\xE2\x80\x83", 10, false},  // U+3000 and U+2003 only: blank
      {"", 10, false},
      {"이름", 2, true},
      {"이름!", 2, false},
      {"a\nb", 10, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(nb::text_within_char_limit(c.text, c.limit), c.ok) << c.text << " / " << c.limit;
}

TEST(Text, TrimAndPrefixKeepWholeCharacters) {
  EXPECT_EQ(nb::trim_white_space("\xE3\x80\x80 가 나\t\xC2\xA0"), "가 나");
  EXPECT_EQ(nb::trim_white_space(" \n "), "");
  EXPECT_EQ(nb::trim_white_space("x"), "x");
  EXPECT_TRUE(nb::non_blank(" \xE2\x80\x8B "));  // zero-width space is not White_Space
  EXPECT_FALSE(nb::non_blank("\xE2\x80\xA8\xE2\x80\xA9"));
  EXPECT_EQ(nb::prefix_chars("가나다", 2), "가나");
  EXPECT_EQ(nb::prefix_chars("가나다", 5), "가나다");
  EXPECT_EQ(nb::prefix_chars("ab", 0), "");
}

TEST(Text, LowerEachCharMapsEveryCharacterAlone) {
  const struct {
    const char* in;
    const char* out;
  } kCases[] = {
      {"ABC-270", "abc-270"},
      // No Final_Sigma: a capital sigma becomes U+03C3 wherever it stands.
      {"ΣΑΣ", "σασ"},
      {"ΟΔΟΣ ΣΑ", "οδοσ σα"},
      // U+0130 has a two-character full mapping; white space is kept.
      {"\u0130\u3000Ä", "i\u0307\u3000ä"},
      {"a\xff", "a\uFFFD"},
      {"", ""},
  };
  for (const auto& c : kCases) EXPECT_EQ(nb::lower_each_char(c.in), c.out) << c.in;
}

TEST(Text, CountersSaturateInsteadOfWrapping) {
  std::uint8_t small = 254;
  nb::saturating_increment(small);
  EXPECT_EQ(small, 255);
  nb::saturating_increment(small);
  EXPECT_EQ(small, 255);
  std::uint64_t big = UINT64_MAX - 1;
  EXPECT_EQ(nb::saturating_add<std::uint64_t>(big, 5), UINT64_MAX);
  EXPECT_EQ(nb::saturating_add<std::uint32_t>(1, 2), 3u);
}

TEST(Text, WhiteSpaceRemovalAndPerCharacterLowerCase) {
  // A no-break space goes, a zero-width space stays.
  EXPECT_EQ(nb::remove_white_space("a\xC2\xA0" "b\xE2\x80\x8B" "c \t\n"), "ab\xE2\x80\x8B" "c");
  // Each character alone: final sigma never applies; dotted capital I keeps its dot.
  EXPECT_EQ(nb::lower_each_char("ΟΔΟΣ"), "οδοσ");
  EXPECT_EQ(nb::lower_each_char("\xC4\xB0"), "i\xCC\x87");
  EXPECT_EQ(nb::lower_each_char("BID \xE2\x84\xAA"), "bid k");  // Kelvin sign
  EXPECT_EQ(nb::lower_each_char("\xFF" "A"), "\xEF\xBF\xBD" "a");
  // Only A-Z: other letters and bytes stay as they are.
  EXPECT_EQ(nb::ascii_lower("Bearer XYZ-\xC3\x84\xFF"), "bearer xyz-\xC3\x84\xFF");
}
