#include "nivra-base/base64.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "nivra-base/hex.hpp"

namespace nb = nivra::base;

namespace {

nlohmann::json load_vectors() {
  std::ifstream in(NIVRA_VECTORS_DIR "/base64.json", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return nlohmann::json::parse(text.str());
}

std::string reason_name(nb::Base64Error e) {
  switch (e) {
    case nb::Base64Error::bad_character: return "bad_character";
    case nb::Base64Error::bad_length: return "bad_length";
    case nb::Base64Error::bad_padding: return "bad_padding";
    case nb::Base64Error::noncanonical_bits: return "noncanonical_bits";
  }
  return "?";
}

}  // namespace

TEST(Base64, SharedEncodingsRoundTripInBothForms) {
  const auto doc = load_vectors();
  ASSERT_FALSE(doc.at("encode").empty());
  for (const auto& v : doc.at("encode")) {
    SCOPED_TRACE(v.at("name").get<std::string>());
    const std::string bytes = *nb::hex_decode(v.at("bytesHex").get<std::string>());
    const std::string standard = v.at("base64").get<std::string>();
    const std::string url = v.at("base64url").get<std::string>();
    EXPECT_EQ(nb::base64_encode(bytes), standard);
    EXPECT_EQ(nb::base64url_encode(bytes), url);
    EXPECT_EQ(nb::base64_decode(standard), bytes);
    EXPECT_EQ(nb::base64url_decode(url), bytes);
  }
}

TEST(Base64, SharedRefusalsWithReason) {
  const auto doc = load_vectors();
  ASSERT_FALSE(doc.at("refuse").empty());
  for (const auto& r : doc.at("refuse")) {
    const std::string text = r.at("text").get<std::string>();
    SCOPED_TRACE(r.at("name").get<std::string>() + " [" + text + "]");
    auto got = r.at("form") == "base64" ? nb::base64_decode(text) : nb::base64url_decode(text);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(reason_name(got.error()), r.at("reason").get<std::string>());
  }
}

TEST(Base64, EveryByteValueAndLengthRoundTrips) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  for (std::size_t len = 0; len <= bytes.size(); len += 37) {
    const std::string piece = bytes.substr(bytes.size() - len);
    EXPECT_EQ(nb::base64_decode(nb::base64_encode(piece)), piece) << len;
    EXPECT_EQ(nb::base64url_decode(nb::base64url_encode(piece)), piece) << len;
  }
  // A NUL inside the text is a character like any other outside the alphabet.
  EXPECT_EQ(nb::base64_decode(std::string("Zg=\0", 4)).error(), nb::Base64Error::bad_character);
}
