#pragma once
// Base64 in the two forms the program uses: the standard alphabet with '=' padding,
// and the URL- and file-name-safe alphabet without padding (keys, body digests and
// signatures exchanged with the phone relay). Decoding is strict in both forms: the
// only text accepted is the exact text the encoder would write for the bytes.
#include <expected>
#include <string>
#include <string_view>

namespace nivra::base {

// Why a text was refused.
enum class Base64Error {
  bad_character,     // outside the form's alphabet (including whitespace, or '=' in base64url)
  bad_length,        // a length no encoder output has
  bad_padding,       // '=' missing, misplaced or in excess
  noncanonical_bits  // the unused low bits of the last character are not zero
};

// Standard alphabet (A-Z a-z 0-9 + /), padded with '=' to a multiple of 4 characters.
std::string base64_encode(std::string_view bytes);
// URL-safe alphabet (A-Z a-z 0-9 - _), no padding.
std::string base64url_encode(std::string_view bytes);

// The bytes of `text`, or why it was refused. Empty text decodes to no bytes.
std::expected<std::string, Base64Error> base64_decode(std::string_view text);
std::expected<std::string, Base64Error> base64url_decode(std::string_view text);

}  // namespace nivra::base
