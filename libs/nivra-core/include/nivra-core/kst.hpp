#pragma once
// Korean Standard Time (fixed UTC+09:00, no daylight saving) and the date and
// timestamp forms the inventory store reads and writes. Pure functions; the only
// clock input is the instant a caller passes in.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nivra::core {

// Epoch milliseconds -> "YYYYMMDDhhmmss+0900" in Korean time (milliseconds dropped).
std::string kst_format_ms_seconds(std::int64_t epoch_ms);
// Epoch milliseconds -> "YYYY-MM-DD hh:mm" in Korean time.
std::string kst_format_ms_minutes(std::int64_t epoch_ms);
// A zoned timestamp (date, T/t/space, time, optional fraction, Z/z or +hh:mm) ->
// "YYYY-MM-DD hh:mm:ss" in Korean time; any other text is returned unchanged.
std::string kst_parse_timestamp(std::string_view text);
// True when `text` is an RFC 3339 date-time (T/t/space separator, optional fraction,
// Z/z or numeric offset; leap second :60 accepted).
bool rfc3339_check(std::string_view text);
// The Korean calendar day of an RFC 3339 date-time, or none.
std::optional<std::string> kst_day_of_timestamp(std::string_view text);
// The Korean calendar day ("YYYY-MM-DD") of an instant.
std::string kst_day(std::chrono::system_clock::time_point now);
// True exactly when `text` is a date written as "%Y-%m-%d" writes it (years 0000-9999).
bool canonical_day_check(std::string_view text);
// The Korean creation day of each createdAt text, "9999-12-31" where it does not read.
std::vector<std::string> kst_creation_days(const std::vector<std::string_view>& created_at);
// The store's timestamp form: UTC, RFC 3339, offset "+00:00", fraction of 0, 3, 6
// or 9 digits (the fewest that are exact).
std::string store_timestamp(std::chrono::system_clock::time_point t);

}  // namespace nivra::core
