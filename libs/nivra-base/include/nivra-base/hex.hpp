#pragma once
// Lowercase hexadecimal text for digests, fingerprints and raw bytes.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace nivra::base {

// Each byte as two lowercase hexadecimal digits, high nibble first.
std::string hex_lower(std::string_view bytes);

// True when `text` is exactly `length` characters, each one of "0123456789abcdef"
// (for example a 64-digit SHA-256 digest). Upper-case digits are refused.
bool is_lower_hex(std::string_view text, std::size_t length);

// The bytes spelled by `text`, two digits per byte, either case accepted.
// Empty optional on an odd length or any other character.
std::optional<std::string> hex_decode(std::string_view text);

}  // namespace nivra::base
