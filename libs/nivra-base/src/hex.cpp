#include "nivra-base/hex.hpp"

namespace nivra::base {

namespace {
constexpr char kLowerDigits[] = "0123456789abcdef";

int nibble_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string hex_lower(std::string_view bytes) {
  std::string out;
  out.resize(bytes.size() * 2);
  std::size_t i = 0;
  for (char ch : bytes) {
    auto c = static_cast<unsigned char>(ch);
    out[i++] = kLowerDigits[c >> 4];
    out[i++] = kLowerDigits[c & 0x0F];
  }
  return out;
}

bool is_lower_hex(std::string_view text, std::size_t length) {
  if (text.size() != length) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::optional<std::string> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = nibble_value(text[i]);
    int lo = nibble_value(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>((hi << 4) | lo));
  }
  return out;
}

}  // namespace nivra::base
