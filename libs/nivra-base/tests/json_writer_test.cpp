#include "nivra-base/json_writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "nivra-base/json_reader.hpp"

using namespace nivra::base;

namespace {

std::string write(const std::function<void(JsonWriter&)>& body, JsonLayout layout = JsonLayout::kCompact) {
  std::string out;
  StringSink sink(out);
  JsonWriter writer(sink, layout);
  body(writer);
  EXPECT_TRUE(writer.ok());
  return out;
}

// Refuses every piece after the first `allow` pieces.
class RefusingSink final : public ByteSink {
 public:
  explicit RefusingSink(int allow) : allow_(allow) {}
  bool put(std::string_view bytes) override {
    if (allow_-- <= 0) return false;
    out.append(bytes);
    return true;
  }
  std::string out;

 private:
  int allow_;
};

}  // namespace

TEST(JsonWriter, ValueBytes) {
  struct Case {
    std::function<void(JsonWriter&)> body;
    std::string want;
  };
  const std::vector<Case> cases = {
      {[](JsonWriter& w) { w.string("q\"b\\s/\t\n\r\b\f"); }, R"("q\"b\\s/\t\n\r\b\f")"},
      {[](JsonWriter& w) { w.string(std::string("\x00\x01\x1f", 3)); }, R"("\u0000\u0001\u001f")"},
      {[](JsonWriter& w) { w.string("\x7f"); }, "\"\x7f\""},
      {[](JsonWriter& w) { w.string("나이키 덩크"); }, "\"나이키 덩크\""},
      {[](JsonWriter& w) { w.string(""); }, "\"\""},
      {[](JsonWriter& w) { w.i64(std::numeric_limits<std::int64_t>::min()); }, "-9223372036854775808"},
      {[](JsonWriter& w) { w.i64(std::numeric_limits<std::int64_t>::max()); }, "9223372036854775807"},
      {[](JsonWriter& w) { w.u64(std::numeric_limits<std::uint64_t>::max()); }, "18446744073709551615"},
      {[](JsonWriter& w) { w.u64(0); }, "0"},
      {[](JsonWriter& w) { w.f64(1.0); }, "1.0"},
      {[](JsonWriter& w) { w.f64(100.0); }, "100.0"},
      {[](JsonWriter& w) { w.f64(0.1); }, "0.1"},
      {[](JsonWriter& w) { w.f64(-2.5); }, "-2.5"},
      {[](JsonWriter& w) { w.f64(-0.0); }, "-0.0"},
      {[](JsonWriter& w) { w.f64(1e21); }, "1e21"},
      {[](JsonWriter& w) { w.f64(1e-7); }, "1e-7"},
      {[](JsonWriter& w) { w.f64(1.5e300); }, "1.5e300"},
      {[](JsonWriter& w) { w.f64(5e-324); }, "5e-324"},
      {[](JsonWriter& w) { w.f64(123456789012345680000.0); }, "123456789012345683968.0"},
      {[](JsonWriter& w) { w.boolean(true).boolean(false).null(); }, "true,false,null"},
      {[](JsonWriter& w) {
         w.begin_object().key("b").u64(1).key("a").begin_array().i64(-1).string("x").end_array();
         w.key("e").begin_object().end_object().key("r").raw("[0]").end_object();
       },
       R"({"b":1,"a":[-1,"x"],"e":{},"r":[0]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(write(c.body), c.want);
}

TEST(JsonWriter, FloatTextReadsBackToTheSameDouble) {
  for (double v : {0.1, 1.0 / 3, 2.0 / 3e-300, 1e22, 9007199254740993.0, -1e-320, 6.02214076e23}) {
    auto text = json_format_f64(v);
    EXPECT_FALSE(json_number_is_integer(text)) << text;
    EXPECT_EQ(json_number_f64(text).value(), v) << text;
  }
}

TEST(JsonWriter, PrettyLayout) {
  auto text = write(
      [](JsonWriter& w) {
        w.begin_object().key("a").begin_array().u64(1).begin_object().end_object().begin_array().end_array();
        w.end_array().key("b").begin_object().key("c").null().end_object().end_object();
      },
      JsonLayout::kPretty);
  EXPECT_EQ(text,
            "{\n"
            "  \"a\": [\n"
            "    1,\n"
            "    {},\n"
            "    []\n"
            "  ],\n"
            "  \"b\": {\n"
            "    \"c\": null\n"
            "  }\n"
            "}");
  EXPECT_EQ(write([](JsonWriter& w) { w.begin_array().end_array(); }, JsonLayout::kPretty), "[]");
}

TEST(JsonWriter, FailuresStick) {
  {
    std::string out;
    StringSink sink(out);
    JsonWriter w(sink);
    w.begin_array().string("ok").string("\xC3\x28").string("later").end_array();
    EXPECT_EQ(w.failure(), JsonWriteFailure::kInvalidUtf8);
    EXPECT_EQ(out.find("later"), std::string::npos);
  }
  {
    std::string out;
    StringSink sink(out);
    JsonWriter w(sink);
    w.begin_object().key("\xFF");
    EXPECT_EQ(w.failure(), JsonWriteFailure::kInvalidUtf8);
  }
  for (double bad : {std::numeric_limits<double>::infinity(), std::nan("")}) {
    std::string out;
    StringSink sink(out);
    JsonWriter w(sink);
    w.f64(bad).u64(1);
    EXPECT_EQ(w.failure(), JsonWriteFailure::kNonFinite);
    EXPECT_EQ(out, "");
  }
  {
    RefusingSink sink(2);
    JsonWriter w(sink);
    w.begin_array().u64(1).u64(2).string("x").end_array();
    EXPECT_EQ(w.failure(), JsonWriteFailure::kSinkRefused);
    EXPECT_EQ(sink.out, "[1");
  }
}
