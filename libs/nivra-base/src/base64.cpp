#include "nivra-base/base64.hpp"

#include <array>
#include <cstdint>

namespace nivra::base {

namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Character -> 6-bit value, or -1 for characters outside the alphabet.
using DecodeTable = std::array<std::int8_t, 256>;

constexpr DecodeTable make_table(std::string_view alphabet) {
  DecodeTable table{};
  table.fill(-1);
  for (std::size_t i = 0; i < alphabet.size(); ++i)
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}

constexpr DecodeTable kStandardTable = make_table(kStandard);
constexpr DecodeTable kUrlTable = make_table(kUrl);

std::string encode(std::string_view bytes, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto at = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    std::uint32_t v = at(i) << 16;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (pad) out += "==";
  } else if (rest == 2) {
    std::uint32_t v = (at(i) << 16) | (at(i + 1) << 8);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

// Decodes unpadded characters; `text` holds no '='.
std::expected<std::string, Base64Error> decode_body(std::string_view text, const DecodeTable& table) {
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char ch : text) {
    std::int8_t v = table[static_cast<unsigned char>(ch)];
    if (v < 0) return std::unexpected(Base64Error::bad_character);
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  if (text.size() % 4 == 1) return std::unexpected(Base64Error::bad_length);
  // 2 or 4 bits are left over after a partial group; an encoder always writes them as zero.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::unexpected(Base64Error::noncanonical_bits);
  return out;
}

}  // namespace

std::string base64_encode(std::string_view bytes) { return encode(bytes, kStandard, true); }

std::string base64url_encode(std::string_view bytes) { return encode(bytes, kUrl, false); }

std::expected<std::string, Base64Error> base64_decode(std::string_view text) {
  std::size_t first_pad = text.find('=');
  std::string_view body = text.substr(0, first_pad);
  if (first_pad != std::string_view::npos) {
    std::string_view pad = text.substr(first_pad);
    if (pad.find_first_not_of('=') != std::string_view::npos) {
      // Something after '=': a stray '=' inside the text, or data after the padding.
      std::size_t after = first_pad + pad.find_first_not_of('=');
      return std::unexpected(kStandardTable[static_cast<unsigned char>(text[after])] < 0
                                 ? Base64Error::bad_character
                                 : Base64Error::bad_padding);
    }
  }
  auto decoded = decode_body(body, kStandardTable);
  if (!decoded) return decoded;
  if (text.size() % 4 != 0) return std::unexpected(Base64Error::bad_padding);
  // The padding must be exactly what the last group needs: none, "==" or "=".
  std::size_t want = (4 - body.size() % 4) % 4;
  if (text.size() - body.size() != want) return std::unexpected(Base64Error::bad_padding);
  return decoded;
}

std::expected<std::string, Base64Error> base64url_decode(std::string_view text) {
  return decode_body(text, kUrlTable);
}

}  // namespace nivra::base
