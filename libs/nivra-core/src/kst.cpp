#include "nivra-core/kst.hpp"

#include <cstdio>

#include "nivra-base/time_text.hpp"

namespace nivra::core {
namespace {

using base::kKstOffsetSeconds;
using base::kSecondsPerDay;

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// Korean wall-clock fields of a UTC instant; years past 9999 keep all their digits.
struct KstFields {
  base::CivilDate date;
  std::int64_t hour, minute, second;
};
KstFields kst_fields(std::int64_t utc_seconds) {
  std::int64_t local = utc_seconds + kKstOffsetSeconds;
  std::int64_t day = floor_div(local, kSecondsPerDay);
  std::int64_t sod = local - day * kSecondsPerDay;
  return {base::civil_from_days(day), sod / 3600, sod % 3600 / 60, sod % 60};
}

std::string format(const char* fmt, const KstFields& f) {
  char b[64];
  int n = std::snprintf(b, sizeof b, fmt, static_cast<long long>(f.date.year), f.date.month, f.date.day,
                        static_cast<long long>(f.hour), static_cast<long long>(f.minute),
                        static_cast<long long>(f.second));
  return std::string(b, static_cast<std::size_t>(n));
}

}  // namespace

std::string kst_format_ms_seconds(std::int64_t ms) {
  return format("%04lld%02u%02u%02lld%02lld%02lld+0900", kst_fields(floor_div(ms, 1000)));
}
std::string kst_format_ms_minutes(std::int64_t ms) {
  return format("%04lld-%02u-%02u %02lld:%02lld", kst_fields(floor_div(ms, 1000)));
}
std::string kst_parse_timestamp(std::string_view text) {
  auto instant = base::rfc3339_parse(text);
  if (!instant || instant->leap_second) return std::string(text);
  return format("%04lld-%02u-%02u %02lld:%02lld:%02lld", kst_fields(instant->seconds));
}
bool rfc3339_check(std::string_view text) { return base::rfc3339_parse(text).has_value(); }
std::optional<std::string> kst_day_of_timestamp(std::string_view text) {
  auto instant = base::rfc3339_parse(text);
  if (!instant) return std::nullopt;
  return format("%04lld-%02u-%02u", kst_fields(instant->seconds));
}
std::string kst_day(std::chrono::system_clock::time_point now) {
  auto secs = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  return format("%04lld-%02u-%02u", kst_fields(secs));
}
bool canonical_day_check(std::string_view text) { return base::calendar_date_parse(text).has_value(); }
std::vector<std::string> kst_creation_days(const std::vector<std::string_view>& created_at) {
  std::vector<std::string> out;
  out.reserve(created_at.size());
  for (auto t : created_at) out.push_back(kst_day_of_timestamp(t).value_or("9999-12-31"));
  return out;
}
std::string store_timestamp(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::floor<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::int64_t secs = floor_div(ns, 1000000000);
  base::UtcInstant instant{secs, static_cast<std::uint32_t>(ns - secs * 1000000000), false};
  return base::rfc3339_utc_text(instant, base::UtcSuffix::plus_zero, base::FractionDigits::fewest).value_or("");
}

}  // namespace nivra::core
