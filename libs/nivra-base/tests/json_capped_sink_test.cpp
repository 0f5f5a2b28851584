#include "nivra-base/json_capped_sink.hpp"

#include <gtest/gtest.h>

#include "nivra-base/json_escape.hpp"
#include <string>

using namespace nivra::base;

TEST(CappedSink, TakesExactlyItsCapAndRefusesOneByteMore) {
  CappedSink sink(8);
  EXPECT_TRUE(sink.put("{\"a\":"));
  EXPECT_TRUE(sink.put("12}"));  // exactly 8
  EXPECT_FALSE(sink.overflowed());
  EXPECT_EQ(sink.bytes(), "{\"a\":12}");

  CappedSink over(8);
  EXPECT_TRUE(over.put("{\"a\":"));
  EXPECT_FALSE(over.put("123}"));  // would be 9: refused whole
  EXPECT_TRUE(over.overflowed());
  EXPECT_EQ(over.bytes(), "{\"a\":");
  EXPECT_FALSE(over.put(""));  // sticky, even for a piece that would fit
  EXPECT_FALSE(over.put("1"));
  EXPECT_EQ(over.bytes(), "{\"a\":");

  CappedSink zero(0);
  EXPECT_TRUE(zero.put(""));
  EXPECT_FALSE(zero.put("x"));
}

TEST(CappedSink, EncodeOutcomes) {
  const Error limit{"LIMIT_EXCEEDED", "limit"};
  const Error invalid{"INVALID_DATA", "invalid"};
  auto record = [](JsonWriter& w) { w.begin_object().key("name").string("재고").end_object(); };
  const std::string text = "{\"name\":\"재고\"}";

  EXPECT_EQ(json_encode_capped(text.size(), record, limit, invalid).value(), text);
  EXPECT_EQ(json_encode_capped(text.size() - 1, record, limit, invalid).error(), limit);

  // Overflow wins over any later failure of the writer or of the caller's own steps.
  auto overflow_then_fail = [](JsonWriter& w) {
    w.begin_array().string("0123456789").string("\xFF").end_array();
    return false;
  };
  EXPECT_EQ(json_encode_capped(4, overflow_then_fail, limit, invalid).error(), limit);
  EXPECT_EQ(json_encode_capped(100, overflow_then_fail, limit, invalid).error(), invalid);
  // Raw bytes that are not UTF-8 make the body invalid too.
  EXPECT_EQ(json_encode_capped(100, [](JsonWriter& w) { w.raw("\"\xFF\""); }, limit, invalid).error(),
            invalid);
}

TEST(CountingSink, MeasuresWithoutKeeping) {
  CountingSink counter;
  JsonWriter w(counter);
  w.begin_object().key("k").string("한").end_object();
  EXPECT_TRUE(w.ok());
  EXPECT_EQ(counter.count(), std::string("{\"k\":\"한\"}").size());

  CountingSink capped(5);
  EXPECT_TRUE(capped.put("12345"));
  EXPECT_FALSE(capped.put("6"));
  EXPECT_TRUE(capped.overflowed());
  EXPECT_EQ(capped.count(), 5u);
  EXPECT_FALSE(capped.put(""));
}

TEST(CappedSink, StringsEscapedStraightIntoTheBufferKeepTheCap) {
  // "a\tb" escapes to "\"a\\tb\"", 6 bytes: taken whole at a cap of 6, refused whole at 5.
  CappedSink exact(6);
  EXPECT_TRUE(json_write_string(exact, "a\tb"));
  EXPECT_EQ(exact.bytes(), "\"a\\tb\"");
  CappedSink short_by_one(5);
  ASSERT_TRUE(short_by_one.put("x"));
  EXPECT_FALSE(json_write_string(short_by_one, "a\tb"));
  EXPECT_TRUE(short_by_one.overflowed());
  EXPECT_EQ(short_by_one.bytes(), "x");
  // Once overflowed, even a string that would fit is refused.
  EXPECT_FALSE(json_write_string(short_by_one, ""));
}
