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
    // Runs of ASCII go eight bytes at a time.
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

// The quoted, escaped length of `text`, and whether it holds a byte above ASCII.
std::size_t escaped_size(std::string_view text, bool& beyond_ascii) {
  std::size_t n = 2;
  unsigned char high = 0;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    n += kEscapedWidth[c];
    high |= c;
  }
  beyond_ascii = (high & 0x80) != 0;
  return n;
}

// A fixed buffer with the two string operations the escaper uses; the caller sizes it
// with escaped_size() first.
class StackText {
 public:
  void push_back(char c) { data_[size_++] = c; }
  void append(const char* p, std::size_t n) {
    std::memcpy(data_ + size_, p, n);
    size_ += n;
  }
  std::string_view view() const { return {data_, size_}; }

 private:
  char data_[256];
  std::size_t size_ = 0;
};

// Appends the quoted string, copying the runs between escaped bytes in one piece;
// `plain` says the caller already knows that nothing needs escaping.
template <class Out>
void append_escaped(Out& out, std::string_view text, bool plain = false) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  if (plain) {
    out.append(text.data(), text.size());
    out.push_back('"');
    return;
  }
  const char* run = text.data();
  const char* end = run + text.size();
  for (const char* p = run; p < end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (kEscapedWidth[c] == 1) continue;
    out.append(run, static_cast<std::size_t>(p - run));
    run = p + 1;
    switch (c) {
      case '"': out.append("\\\"", 2); break;
      case '\\': out.append("\\\\", 2); break;
      case '\b': out.append("\\b", 2); break;
      case '\f': out.append("\\f", 2); break;
      case '\n': out.append("\\n", 2); break;
      case '\r': out.append("\\r", 2); break;
      case '\t': out.append("\\t", 2); break;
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
  bool beyond_ascii = false;
  const std::size_t size = escaped_size(text, beyond_ascii);
  if (beyond_ascii && !utf8_valid(text)) return false;  // plain ASCII is UTF-8
  // With nothing to escape the text is copied between its quotes as it stands.
  const bool plain = size == text.size() + 2;
  // Straight into the sink's own buffer where it has one, so a large text is never
  // held twice; otherwise one piece built here.
  if (std::string* target = sink.append_target(size)) {
    append_escaped(*target, text, plain);
    return true;
  }
  // A short text is escaped on the stack: digest sinks take many small strings, and a
  // heap block for each would cost more than the hashing.
  if (size <= 256) {
    StackText buf;
    append_escaped(buf, text, plain);
    return sink.put(buf.view());
  }
  std::string buf;
  buf.reserve(size);
  append_escaped(buf, text, plain);
  return sink.put(buf);
}

std::string json_quote(std::string_view text) {
  std::string out;
  if (!utf8_valid(text)) return out;
  append_escaped(out, text);
  return out;
}

}  // namespace nivra::base
