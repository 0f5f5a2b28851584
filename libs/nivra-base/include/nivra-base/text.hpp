#pragma once
// User text rules: characters counted as Unicode scalar values (never bytes),
// control characters, the White_Space set, and saturating counters.
//
// Texts are taken as UTF-8. Functions that answer yes/no answer no for text that
// is not valid UTF-8.
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace nivra::base {

// The Unicode White_Space set: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
bool is_white_space(char32_t cp);
// A control character in the program's sense: below U+0020, or U+007F..U+009F.
bool is_control(char32_t cp);

// Number of characters, or nullopt for invalid UTF-8.
std::optional<std::size_t> char_count(std::string_view text);
// The text without leading and trailing White_Space; invalid UTF-8 comes back unchanged.
std::string_view trim_white_space(std::string_view text);
// True when the text holds a character outside White_Space.
bool non_blank(std::string_view text);
// True when no character is a control character.
bool free_of_controls(std::string_view text);

inline constexpr std::size_t kCleanTextMaxChars = 200;
// A clean text: at most `max_chars` characters and no control character.
// The empty text passes; callers that need content add non_blank.
bool clean_text(std::string_view text, std::size_t max_chars = kCleanTextMaxChars);

// Non-blank after trimming White_Space, at most `max_chars` characters, and no
// control character. The text itself is not trimmed by this test.
bool text_within_char_limit(std::string_view text, std::size_t max_chars);

// The text with every White_Space character removed and every other one kept in
// order; invalid UTF-8 comes back unchanged.
std::string remove_white_space(std::string_view text);

// Appends, in UTF-8, the full Unicode lower-case mapping of the one character `cp`
// taken alone: no context rule applies (capital sigma always becomes U+03C3, never the
// final form U+03C2; U+0130 becomes "i" U+0307).
void append_lower_char(std::string& out, char32_t cp);
// The text with each character lower-cased as append_lower_char does, so two texts
// that differ only in case compare equal whatever stands around each character. An
// ill-formed UTF-8 sequence becomes U+FFFD.
std::string lower_each_char(std::string_view text);

// The text with only the ASCII letters A-Z lowered; every other byte is kept, so
// protocol tokens (header names, schemes, host names) compare without case.
std::string ascii_lower(std::string_view text);

// The first `max_chars` characters (the whole text when shorter); empty for invalid UTF-8.
std::string_view prefix_chars(std::string_view text, std::size_t max_chars);

// Counters that stop at the type's largest value instead of wrapping.
template <std::unsigned_integral T>
constexpr T saturating_add(T a, T b) {
  T sum{};
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<T>::max() : sum;
}
template <std::unsigned_integral T>
constexpr void saturating_increment(T& counter) {
  counter = saturating_add(counter, T{1});
}

}  // namespace nivra::base
