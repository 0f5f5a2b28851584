#include "nivra-base/json_escape.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace nivra::base {

bool utf8_valid(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    // Runs of ASCII, eight bytes at a time: stored texts are mostly ASCII.
    while (end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, 8);
      if (word & 0x8080808080808080ULL) break;
      p += 8;
    }
    if (p == end) break;
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int extra;
    std::uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (end - p <= extra) return false;
    for (int i = 1; i <= extra; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    if ((extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    p += extra + 1;
  }
  return true;
}

namespace {
// Bytes each input byte takes once escaped: 1, 2 for the short escapes, 6 for \u00xx.
constexpr std::array<unsigned char, 256> kEscapedWidth = [] {
  std::array<unsigned char, 256> w{};
  for (auto& v : w) v = 1;
  for (int c = 0; c < 0x20; ++c) w[c] = 6;
  for (unsigned char c : {'"', '\\', '\b', '\f', '\n', '\r', '\t'}) w[c] = 2;
  return w;
}();

// The quoted, escaped length of `text`.
std::size_t escaped_size(std::string_view text) {
  std::size_t n = 2;
  for (char ch : text) n += kEscapedWidth[static_cast<unsigned char>(ch)];
  return n;
}

// Appends the quoted string, copying the runs between escaped bytes in one piece.
void append_escaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  const char* run = text.data();
  const char* end = run + text.size();
  for (const char* p = run; p < end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (kEscapedWidth[c] == 1) continue;
    out.append(run, static_cast<std::size_t>(p - run));
    run = p + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(u, 6);
      }
    }
  }
  out.append(run, static_cast<std::size_t>(end - run));
  out.push_back('"');
}
}  // namespace

bool json_write_string(ByteSink& sink, std::string_view text) {
  if (!utf8_valid(text)) return false;
  const std::size_t size = escaped_size(text);
  // Straight into the sink's own buffer where it has one, so a large text is never
  // held twice; otherwise one piece built here.
  if (std::string* target = sink.append_target(size)) {
    append_escaped(*target, text);
    return true;
  }
  std::string buf;
  buf.reserve(size);
  append_escaped(buf, text);
  return sink.put(buf);
}

std::string json_quote(std::string_view text) {
  std::string out;
  if (!utf8_valid(text)) return out;
  append_escaped(out, text);
  return out;
}

}  // namespace nivra::base
