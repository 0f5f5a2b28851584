#include "nivra-base/json_escape.hpp"

#include <gtest/gtest.h>

using nivra::base::json_quote;
using nivra::base::utf8_valid;

TEST(JsonEscape, EscapesOnlyQuoteBackslashAndControls) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"a/b", "\"a/b\""},
      {"\x7f", "\"\x7f\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
      {std::string("\x01\x1f", 2), "\"\\u0001\\u001f\""},
      {"재고", "\"재고\""},
  };
  for (const auto& c : cases) EXPECT_EQ(json_quote(c.in), c.out) << c.in;
}

TEST(JsonEscape, Utf8Validity) {
  EXPECT_TRUE(utf8_valid("한글 text \xF0\x9F\x98\x80"));
  for (std::string bad : {"\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82",
                          "\x80", "\xFF"}) {
    EXPECT_FALSE(utf8_valid(bad)) << testing::PrintToString(bad);
    EXPECT_EQ(json_quote(bad), "");
    // The same faults after and between ASCII runs of every length around a word.
    for (std::size_t run = 0; run <= 17; ++run) {
      const std::string ascii(run, 'a');
      EXPECT_FALSE(utf8_valid(ascii + bad)) << run;
      EXPECT_FALSE(utf8_valid(ascii + bad + ascii)) << run;
      EXPECT_TRUE(utf8_valid(ascii + "ì¬" + ascii)) << run;
    }
  }
}
