#pragma once
// Calendar arithmetic and the time texts the program writes and reads:
// RFC 3339 in and out, and Korean Standard Time (UTC+9) day and clock texts.
// Proleptic Gregorian calendar throughout; no C library time functions, so the
// results never depend on the process's time zone or locale.
//
// Every text form covers the years 0000 to 9999; a time whose written year would
// fall outside gives nullopt, and the caller answers with its own code.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nivra::base {

struct CivilDate {
  std::int64_t year = 1970;
  unsigned month = 1;  // 1..12
  unsigned day = 1;    // 1..31
  friend bool operator==(const CivilDate&, const CivilDate&) = default;
};

inline constexpr std::int64_t kSecondsPerDay = 86'400;
// Korean Standard Time is UTC+9 all year round.
inline constexpr std::int64_t kKstOffsetSeconds = 32'400;
// 0000-01-01T00:00:00Z and 9999-12-31T23:59:59Z in epoch seconds.
inline constexpr std::int64_t kTextMinSeconds = -62'167'219'200;
inline constexpr std::int64_t kTextMaxSeconds = 253'402'300'799;

bool is_leap_year(std::int64_t year);
unsigned days_in_month(std::int64_t year, unsigned month);  // 0 for a month outside 1..12
// Days since 1970-01-01 of a date (negative before it), and back. `date` must be valid.
std::int64_t days_from_civil(CivilDate date);
CivilDate civil_from_days(std::int64_t days);

// An instant: epoch seconds (the day is seconds / 86,400 rounded towards minus
// infinity) plus nanoseconds. `leap_second` marks a reading of second 60; it is
// then kept as second 59 of the same minute with the flag set, and written back as 60.
struct UtcInstant {
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;  // 0..999,999,999
  bool leap_second = false;
  friend bool operator==(const UtcInstant&, const UtcInstant&) = default;
};

// Epoch milliseconds to an instant, flooring negatives (-1 ms is 1969-12-31T23:59:59.999Z).
UtcInstant instant_from_ms(std::int64_t epoch_ms);

// Reads an RFC 3339 date-time: "YYYY-MM-DD", a separator "T", "t" or a space,
// "HH:MM:SS", an optional "." with one or more digits (digits past the ninth are
// read and ignored), then "Z", "z" or "+HH:MM"/"-HH:MM" (hours at most 23, minutes
// at most 59), and nothing more. The date must exist, hour < 24, minute < 60 and
// second <= 60 (60 sets leap_second; callers that refuse leap seconds test it).
// Returns the instant in UTC, or nullopt for any other text.
std::optional<UtcInstant> rfc3339_parse(std::string_view text);

enum class UtcSuffix { z, plus_zero };  // "Z" or "+00:00"
enum class FractionDigits {
  none,    // whole seconds; a fraction is dropped
  fewest,  // none when zero, else 3, 6 or 9 digits: the fewest that hold it exactly
  three,
  six,
  nine,
};

// "YYYY-MM-DDTHH:MM:SS[.fff]Z" or "...+00:00"; nullopt outside years 0000-9999.
std::optional<std::string> rfc3339_utc_text(UtcInstant instant, UtcSuffix suffix,
                                            FractionDigits fraction = FractionDigits::none);
// Whole epoch seconds in the same form (-1 is "1969-12-31T23:59:59+00:00").
std::optional<std::string> rfc3339_utc_text(std::int64_t epoch_seconds, UtcSuffix suffix);

enum class KstForm {
  day,     // "YYYY-MM-DD"
  minute,  // "YYYY-MM-DD HH:mm"
  second,  // "YYYY-MM-DD HH:mm:ss"
};

// The instant in Korean Standard Time; nullopt when the Korean year is outside 0000-9999.
std::optional<std::string> kst_text(UtcInstant instant, KstForm form);
std::optional<std::string> kst_text_seconds(std::int64_t epoch_seconds, KstForm form);
std::optional<std::string> kst_text_ms(std::int64_t epoch_ms, KstForm form);

// The 19-character Korean Standard Time stamp "YYYYMMDDHHmmss+0900" of an instant
// in epoch milliseconds (rounded down to the second); nullopt outside 0000-9999.
std::optional<std::string> kst_compact_ms(std::int64_t epoch_ms);

// An HTTP date (RFC 9110) in the IMF-fixdate form "Sun, 06 Nov 1994 08:49:37 GMT"
// or the asctime form "Sun Nov  6 08:49:37 1994", as epoch seconds. Strict: exact
// layout, GMT only, a real calendar date from 1970 to 9999 whose weekday matches,
// seconds 0-59. The obsolete RFC 850 form is the caller's to rewrite first (its
// two-digit year needs the caller's clock). nullopt for anything else.
std::optional<std::int64_t> http_date_parse(std::string_view text);

// A calendar date written exactly "YYYY-MM-DD" (ten characters, a date that
// exists, so "2024-1-05" and "2024-02-30" are refused); nullopt otherwise.
std::optional<CivilDate> calendar_date_parse(std::string_view text);
// "YYYY-MM-DD" of a date in years 0000-9999; nullopt outside.
std::optional<std::string> calendar_date_text(CivilDate date);

}  // namespace nivra::base
