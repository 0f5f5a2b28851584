#include "nivra-base/json_escape.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nivra-base/byte_sink.hpp"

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
  for (std::string bad : {"\xC0\xAF", "abcdefghijklmnop\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82",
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

// A sink without a string of its own (as a digest is), which keeps each piece it gets.
class PieceSink final : public nivra::base::ByteSink {
 public:
  bool put(std::string_view bytes) override {
    pieces.emplace_back(bytes);
    return true;
  }
  std::vector<std::string> pieces;
};

TEST(JsonEscape, EverySinkGetsTheSameTextInOnePiece) {
  // Short and long texts (the short ones are built on the stack), with and without
  // escapes, ASCII and not; ASCII runs long enough for the eight-byte check.
  const std::vector<std::string> texts = {
      "", "plain", "q\"b\\ \n\x01", "나이키 덩크 로우", std::string(254, 'a'), std::string(255, 'a'),
      std::string(300, 'x') + "\t", std::string(120, '"'), "abcdefgh한ijklmnop\x7f",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text.size());
    PieceSink sink;
    ASSERT_TRUE(nivra::base::json_write_string(sink, text));
    ASSERT_EQ(sink.pieces.size(), 1u);
    EXPECT_EQ(sink.pieces[0], json_quote(text));
  }
  PieceSink sink;
  EXPECT_FALSE(nivra::base::json_write_string(sink, std::string(20, 'a') + "\xFF"));
  EXPECT_TRUE(sink.pieces.empty());
}
