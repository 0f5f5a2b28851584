#include "nivra-base/hex.hpp"

#include <gtest/gtest.h>

namespace nb = nivra::base;

TEST(Hex, EncodeLowerAndDecodeEitherCase) {
  EXPECT_EQ(nb::hex_lower(std::string("\x00\x0f\xa0\xff", 4)), "000fa0ff");
  EXPECT_EQ(nb::hex_lower(""), "");
  EXPECT_EQ(nb::hex_decode("000fA0Ff"), std::string("\x00\x0f\xa0\xff", 4));
  EXPECT_EQ(nb::hex_decode(""), std::string());
  for (const char* bad : {"0", "abc", "0g", "g0", " 0", "0x00", "-1"}) EXPECT_EQ(nb::hex_decode(bad), std::nullopt) << bad;
}

TEST(Hex, IsLowerHexNeedsExactLengthAndLowerDigits) {
  const std::string digest(64, 'a');
  struct Case {
    std::string text;
    std::size_t length;
    bool ok;
  };
  // 63 'a' and one other character (built in place: GCC 12 misreports operator+ here).
  auto ending_with = [](char last) {
    std::string s(64, 'a');
    s.back() = last;
    return s;
  };
  const Case cases[] = {
      {digest, 64, true},
      {"0123456789abcdef", 16, true},
      {"", 0, true},
      {digest.substr(1), 64, false},
      {digest + "0", 64, false},
      {ending_with('A'), 64, false},
      {ending_with('g'), 64, false},
      {"0123456789abcde\0", 16, false},
  };
  for (const auto& c : cases) EXPECT_EQ(nb::is_lower_hex(c.text, c.length), c.ok) << c.text << " / " << c.length;
}
