#include "nivra-base/text.hpp"

#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include "nivra-base/json_escape.hpp"

namespace nivra::base {

namespace {

// Decodes the character at `pos` of text already known to be valid UTF-8 and
// moves `pos` past it.
char32_t next_char(std::string_view text, std::size_t& pos) {
  auto lead = static_cast<unsigned char>(text[pos]);
  int extra = lead < 0x80 ? 0 : lead < 0xE0 ? 1 : lead < 0xF0 ? 2 : 3;
  char32_t cp = extra == 0 ? lead : lead & (0x3F >> extra);
  for (int i = 1; i <= extra; ++i) cp = (cp << 6) | (static_cast<unsigned char>(text[pos + i]) & 0x3F);
  pos += static_cast<std::size_t>(extra) + 1;
  return cp;
}

// Calls fn(cp) for each character until it returns false; false for invalid UTF-8
// or when fn stopped early.
template <class Fn>
bool each_char(std::string_view text, Fn&& fn) {
  if (!utf8_valid(text)) return false;
  for (std::size_t pos = 0; pos < text.size();)
    if (!fn(next_char(text, pos))) return false;
  return true;
}

}  // namespace

bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

std::optional<std::size_t> char_count(std::string_view text) {
  if (!utf8_valid(text)) return std::nullopt;
  std::size_t n = 0;
  for (char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

std::string_view trim_white_space(std::string_view text) {
  if (!utf8_valid(text)) return text;
  std::size_t start = 0;
  std::size_t end = 0;  // one past the last character outside White_Space
  bool seen = false;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t at = pos;
    if (!is_white_space(next_char(text, pos))) {
      if (!seen) start = at;
      seen = true;
      end = pos;
    }
  }
  return seen ? text.substr(start, end - start) : std::string_view{};
}

bool non_blank(std::string_view text) {
  bool found = false;
  each_char(text, [&](char32_t cp) {
    found = !is_white_space(cp);
    return !found;
  });
  return found;
}

bool free_of_controls(std::string_view text) {
  return each_char(text, [](char32_t cp) { return !is_control(cp); });
}

bool clean_text(std::string_view text, std::size_t max_chars) {
  std::size_t n = 0;
  return each_char(text, [&](char32_t cp) { return ++n <= max_chars && !is_control(cp); });
}

bool text_within_char_limit(std::string_view text, std::size_t max_chars) {
  return clean_text(text, max_chars) && non_blank(text);
}

std::string_view prefix_chars(std::string_view text, std::size_t max_chars) {
  if (!utf8_valid(text)) return {};
  std::size_t pos = 0;
  for (std::size_t n = 0; n < max_chars && pos < text.size(); ++n) next_char(text, pos);
  return text.substr(0, pos);
}

std::string remove_white_space(std::string_view text) {
  if (!utf8_valid(text)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t at = pos;
    if (!is_white_space(next_char(text, pos))) out.append(text.substr(at, pos - at));
  }
  return out;
}

void append_lower_char(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp - 'A' + 'a' : cp));
    return;
  }
  auto append = [&out](UChar32 c) {
    char buf[4];
    int32_t n = 0;
    UBool err = false;
    U8_APPEND(reinterpret_cast<uint8_t*>(buf), n, 4, c, err);
    if (!err) out.append(buf, static_cast<std::size_t>(n));
  };
  // One character alone in the source: with no neighbours, no context rule such as
  // Final_Sigma can apply.
  UChar src[2];
  int32_t src_len = 0;
  U16_APPEND_UNSAFE(src, src_len, static_cast<UChar32>(cp));
  UChar dst[8];
  UErrorCode status = U_ZERO_ERROR;
  const int32_t n = u_strToLower(dst, 8, src, src_len, "", &status);
  if (U_FAILURE(status) || n > 8) {
    append(static_cast<UChar32>(cp));
    return;
  }
  for (int32_t j = 0; j < n;) {
    UChar32 lc;
    U16_NEXT(dst, j, n, lc);
    append(lc);
  }
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string lower_each_char(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    append_lower_char(out, c < 0 ? char32_t{0xFFFD} : static_cast<char32_t>(c));
  }
  return out;
}

}  // namespace nivra::base
