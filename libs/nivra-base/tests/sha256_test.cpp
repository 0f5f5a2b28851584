#include "nivra-base/sha256.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "nivra-base/hex.hpp"
#include "nivra-base/json_escape.hpp"

namespace nb = nivra::base;
using nlohmann::ordered_json;

namespace {

ordered_json load_vectors() {
  std::ifstream in(NIVRA_VECTORS_DIR "/digests.json", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return ordered_json::parse(text.str());
}

std::endian order_of(const ordered_json& entry) {
  return entry.at("order").get<std::string>() == "big" ? std::endian::big : std::endian::little;
}

// Stands in for the record writers callers use inside element callbacks: compact JSON,
// members in the order given, strings through the shared escaper.
bool write_value(nb::ByteSink& sink, const ordered_json& v) {
  if (v.is_string()) return nb::json_write_string(sink, v.get_ref<const std::string&>());
  if (v.is_array() || v.is_object()) {
    if (!sink.put(v.is_array() ? "[" : "{")) return false;
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first && !sink.put(",")) return false;
      first = false;
      if (v.is_object() && (!nb::json_write_string(sink, it.key()) || !sink.put(":"))) return false;
      if (!write_value(sink, it.value())) return false;
    }
    return sink.put(v.is_array() ? "]" : "}");
  }
  return sink.put(v.dump());
}

// Scalars go through the library's own element helpers; nested values through write_value.
nb::JsonElementWriter element_for(const ordered_json& v) {
  if (v.is_string()) return nb::json_element_text(v.get_ref<const std::string&>());
  if (v.is_number_unsigned()) return nb::json_element_u64(v.get<std::uint64_t>());
  if (v.is_number_integer()) return nb::json_element_i64(v.get<std::int64_t>());
  if (v.is_boolean()) return nb::json_element_bool(v.get<bool>());
  if (v.is_null()) return nb::json_element_null();
  return [&v](nb::ByteSink& sink) { return write_value(sink, v); };
}

std::string plain_input(const ordered_json& e) {
  std::string unit = e.contains("bytesHex") ? *nb::hex_decode(e.at("bytesHex").get<std::string>())
                                            : e.at("text").get<std::string>();
  std::string out;
  for (int i = 0, n = e.value("repeat", 1); i < n; ++i) out += unit;
  return out;
}

std::string fields_digest(const ordered_json& fields) {
  nb::Sha256Builder b;
  for (const auto& f : fields) {
    if (f.contains("raw")) {
      b.put(f.at("raw").get<std::string>());
    } else if (f.contains("byte")) {
      b.put_byte(f.at("byte").get<std::uint8_t>());
    } else if (f.contains("framed")) {
      b.put_framed(f.at("framed").get<std::string>(), order_of(f));
    } else if (f.contains("i64")) {
      b.put_i64(f.at("i64").get<std::int64_t>(), order_of(f));
    } else if (f.contains("u64")) {
      b.put_u64(f.at("u64").get<std::uint64_t>(), order_of(f));
    } else if (f.contains("optionalFramed")) {
      const auto& v = f.at("optionalFramed");
      std::optional<std::string_view> text;
      if (!v.is_null()) text = v.get_ref<const std::string&>();
      b.put_optional_framed(text, order_of(f));
    } else if (f.contains("optionalI64")) {
      const auto& v = f.at("optionalI64");
      b.put_optional_i64(v.is_null() ? std::nullopt : std::optional(v.get<std::int64_t>()), order_of(f));
    } else {
      ADD_FAILURE() << "unknown field " << f.dump();
    }
  }
  return b.finish_hex();
}

std::string nul_tagged(const std::string& tag, const std::vector<std::string>& texts) {
  // The one-shot helper takes a fixed list; vectors carry up to three texts.
  switch (texts.size()) {
    case 0: return nb::nul_tagged_digest(tag, {});
    case 1: return nb::nul_tagged_digest(tag, {texts[0]});
    case 2: return nb::nul_tagged_digest(tag, {texts[0], texts[1]});
    case 3: return nb::nul_tagged_digest(tag, {texts[0], texts[1], texts[2]});
    default: ADD_FAILURE() << "too many texts"; return {};
  }
}

}  // namespace

TEST(Sha256, SharedVectors) {
  const ordered_json doc = load_vectors();
  std::map<std::string, int> seen;
  for (const auto& e : doc.at("vectors")) {
    const std::string layout = e.at("layout").get<std::string>();
    SCOPED_TRACE(layout + ": " + e.at("name").get<std::string>());
    ++seen[layout];
    const std::string want = e.value("expectedHex", "");
    if (layout == "plain") {
      EXPECT_EQ(nb::sha256_hex(plain_input(e)), want);
    } else if (layout == "fingerprint16") {
      nb::Sha256Builder b;
      b.put(e.at("text").get<std::string>());
      EXPECT_EQ(b.finish_fingerprint16(), want);
    } else if (layout == "prefixU64") {
      nb::Sha256Builder b;
      b.put(e.at("text").get<std::string>());
      EXPECT_EQ(std::to_string(b.finish_prefix_u64_be()), e.at("expected").get<std::string>());
    } else if (layout == "domain") {
      std::vector<nb::JsonElementWriter> elements;
      for (const auto& v : e.at("elements")) elements.push_back(element_for(v));
      std::string text;
      nb::StringSink sink(text);
      ASSERT_TRUE(nb::write_domain_array(sink, e.at("tag").get<std::string>(), elements));
      EXPECT_EQ(text, e.at("expectedJson").get<std::string>());
      EXPECT_EQ(nb::domain_digest(e.at("tag").get<std::string>(), elements), want);
    } else if (layout == "nulTagged") {
      EXPECT_EQ(nul_tagged(e.at("tag").get<std::string>(), e.at("texts").get<std::vector<std::string>>()), want);
    } else if (layout == "lengthPrefixed") {
      std::vector<std::string> parts;
      if (e.contains("partsHex")) {
        for (const auto& p : e.at("partsHex")) parts.push_back(*nb::hex_decode(p.get<std::string>()));
      } else {
        parts = e.at("parts").get<std::vector<std::string>>();
      }
      std::vector<std::string_view> views(parts.begin(), parts.end());
      EXPECT_EQ(nb::length_prefixed_digest(views, order_of(e)), want);
      if (order_of(e) == std::endian::big) {
        EXPECT_EQ(nb::identity_digest_parts(views), want);
      }
    } else if (layout == "fields") {
      EXPECT_EQ(fields_digest(e.at("fields")), want);
    } else {
      ADD_FAILURE() << "unknown layout";
    }
  }
  // A file that lost a whole layout would otherwise pass silently.
  for (const char* layout : {"plain", "fingerprint16", "prefixU64", "domain", "nulTagged", "lengthPrefixed", "fields"})
    EXPECT_GT(seen[layout], 0) << layout;
}

TEST(Sha256, StreamingInPiecesEqualsOneShotAndFinishStartsOver) {
  std::string input;
  for (int i = 0; i < 5000; ++i) input += static_cast<char>((i * 131) & 0xFF);
  const std::string whole = nb::sha256_hex(input);

  nb::Sha256Builder b;
  // Piece sizes that straddle the 64-byte block boundary in different ways, and empty pieces.
  for (std::size_t step : {1u, 7u, 63u, 64u, 65u, 1000u}) {
    for (std::size_t at = 0; at < input.size(); at += step) {
      ASSERT_TRUE(b.put(std::string_view(input).substr(at, step)));
      b.put("");
    }
    EXPECT_EQ(b.finish_hex(), whole) << "step " << step;
  }
  // After a finish the builder is empty again: its next digest is that of no bytes.
  EXPECT_EQ(b.finish_hex(), nb::sha256_hex(""));
  b.put("abc");
  EXPECT_EQ(b.finish_bytes(), *nb::hex_decode(nb::sha256_hex("abc")));

  nb::Sha256Builder moved = std::move(b);
  moved.put("abc");
  EXPECT_EQ(moved.finish_hex(), nb::sha256_hex("abc"));
}

TEST(Sha256, CloneContinuesIndependentlyFromTheSharedPrefix) {
  std::string prefix;
  for (int i = 0; i < 4200; ++i) prefix += static_cast<char>((i * 37) & 0xFF);
  // Prefix lengths that leave the clone with a full block, a part block and a buffered piece.
  for (std::size_t length : {0u, 64u, 100u, 4096u, 4200u}) {
    const std::string_view shared = std::string_view(prefix).substr(0, length);
    nb::Sha256Builder b;
    b.put(shared);
    nb::Sha256Builder copy = b.clone();
    b.put("left");
    copy.put("right");
    EXPECT_EQ(copy.finish_hex(), nb::sha256_hex(std::string(shared) + "right")) << length;
    EXPECT_EQ(b.finish_hex(), nb::sha256_hex(std::string(shared) + "left")) << length;
  }
}

TEST(Sha256, LayoutsDifferWhereTheirBytesDo) {
  using std::endian;
  // Byte order is a real argument: the same parts give different digests.
  EXPECT_NE(nb::length_prefixed_digest({"abc"}, endian::big), nb::length_prefixed_digest({"abc"}, endian::little));
  // A NUL-tagged digest has no terminating byte and no lengths: "t" NUL "a" NUL "" == "t" NUL "a" NUL.
  EXPECT_EQ(nb::nul_tagged_digest("t", {"a", ""}), nb::sha256_hex(std::string("t\0a\0", 4)));
  EXPECT_EQ(nb::nul_tagged_digest("t", {}), nb::sha256_hex("t"));
  // Framed fields: the exact bytes for a little-endian length, integer and presence bytes.
  nb::Sha256Builder b;
  b.put_framed("ab", endian::little);
  b.put_i64(-2, endian::little);
  b.put_optional_i64(std::nullopt, endian::little);
  b.put_optional_framed("", endian::big);
  const std::string expected("\x02\0\0\0\0\0\0\0ab\xfe\xff\xff\xff\xff\xff\xff\xff\x00\x01\0\0\0\0\0\0\0\0", 28);
  EXPECT_EQ(b.finish_hex(), nb::sha256_hex(expected));
}

TEST(Sha256, DomainArrayRefusals) {
  const nb::JsonElementWriter refusing = [](nb::ByteSink&) { return false; };
  struct Case {
    const char* name;
    std::string tag;
    std::vector<nb::JsonElementWriter> elements;
  };
  const Case cases[] = {
      {"tag not UTF-8", "tag-\xff", {}},
      {"text element not UTF-8", "tag", {nb::json_element_text("ok"), nb::json_element_text("\xc0\xaf")}},
      {"element writer fails", "tag", {nb::json_element_i64(1), refusing}},
      {"empty element writer", "tag", {nb::JsonElementWriter{}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nb::domain_digest(c.tag, c.elements), std::nullopt) << c.name;
  }

  // A sink that refuses a piece stops the array there.
  struct RefuseAfter final : nb::ByteSink {
    std::size_t pieces_left;
    explicit RefuseAfter(std::size_t n) : pieces_left(n) {}
    bool put(std::string_view) override { return pieces_left-- > 0; }
  };
  const std::vector<nb::JsonElementWriter> two = {nb::json_element_bool(true), nb::json_element_null()};
  for (std::size_t n = 0; n < 7; ++n) {
    RefuseAfter sink(n);
    EXPECT_FALSE(nb::write_domain_array(sink, "tag", two)) << n;
  }
  RefuseAfter enough(7);
  EXPECT_TRUE(nb::write_domain_array(enough, "tag", two));
}
