#include "nivra-core/kst.hpp"

#include <cstdio>

namespace nivra::core {
namespace {

constexpr std::int64_t kKstOffset = 32400;

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

struct Civil {
  std::int64_t y, m, d;
};

Civil civil_from_days(std::int64_t z) {
  z += 719468;
  std::int64_t era = floor_div(z, 146097);
  std::int64_t doe = z - era * 146097;
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  std::int64_t mp = (5 * doy + 2) / 153;
  std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  return {yoe + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) {
  y -= m <= 2 ? 1 : 0;
  std::int64_t era = floor_div(y, 400);
  std::int64_t yoe = y - era * 400;
  std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

bool leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
std::int64_t month_days(std::int64_t y, std::int64_t m) {
  static const int k[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : k[m - 1];
}

bool digits(std::string_view t, std::size_t at, std::size_t n, std::int64_t& out) {
  if (at + n > t.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (t[i] < '0' || t[i] > '9') return false;
    out = out * 10 + (t[i] - '0');
  }
  return true;
}

std::string day_text(std::int64_t day) {
  Civil c = civil_from_days(day);
  char b[32];
  int n = std::snprintf(b, sizeof b, "%04lld-%02lld-%02lld", (long long)c.y, (long long)c.m, (long long)c.d);
  return std::string(b, static_cast<std::size_t>(n));
}

// A parsed zoned date-time: the UTC instant in seconds.
struct Stamp {
  std::int64_t utc_seconds;
};

// The shared grammar: date, T/t/space, time, optional fraction, zone; nothing after.
std::optional<Stamp> parse_zoned(std::string_view t, bool allow_leap_second) {
  if (t.size() < 20) return std::nullopt;
  if (t[4] != '-' || t[7] != '-' || (t[10] != 'T' && t[10] != 't' && t[10] != ' ') || t[13] != ':' ||
      t[16] != ':')
    return std::nullopt;
  std::int64_t y, mo, d, h, mi, s;
  if (!digits(t, 0, 4, y) || !digits(t, 5, 2, mo) || !digits(t, 8, 2, d) || !digits(t, 11, 2, h) ||
      !digits(t, 14, 2, mi) || !digits(t, 17, 2, s))
    return std::nullopt;
  std::size_t i = 19;
  if (t[i] == '.') {
    std::size_t j = i + 1;
    while (j < t.size() && t[j] >= '0' && t[j] <= '9') ++j;
    if (j == i + 1 || j >= t.size()) return std::nullopt;
    i = j;
  }
  std::int64_t offset = 0;
  if (t[i] == 'Z' || t[i] == 'z') {
    if (i + 1 != t.size()) return std::nullopt;
  } else if (t[i] == '+' || t[i] == '-') {
    std::int64_t oh, om;
    if (i + 6 != t.size() || t[i + 3] != ':' || !digits(t, i + 1, 2, oh) || !digits(t, i + 4, 2, om) ||
        oh > 23 || om > 59)
      return std::nullopt;
    offset = (oh * 3600 + om * 60) * (t[i] == '+' ? 1 : -1);
  } else {
    return std::nullopt;
  }
  if (mo < 1 || mo > 12 || d < 1 || d > month_days(y, mo) || h > 23 || mi > 59 ||
      s > (allow_leap_second ? 60 : 59))
    return std::nullopt;
  return Stamp{days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s - offset};
}

std::string kst_fields(std::int64_t utc_seconds, const char* fmt, bool seconds) {
  std::int64_t local = utc_seconds + kKstOffset;
  std::int64_t day = floor_div(local, 86400);
  std::int64_t sod = local - day * 86400;
  Civil c = civil_from_days(day);
  char b[64];
  int n = seconds ? std::snprintf(b, sizeof b, fmt, (long long)c.y, (long long)c.m, (long long)c.d,
                                  (long long)(sod / 3600), (long long)(sod % 3600 / 60), (long long)(sod % 60))
                  : std::snprintf(b, sizeof b, fmt, (long long)c.y, (long long)c.m, (long long)c.d,
                                  (long long)(sod / 3600), (long long)(sod % 3600 / 60));
  return std::string(b, static_cast<std::size_t>(n));
}

}  // namespace

std::string kst_format_ms_seconds(std::int64_t ms) {
  return kst_fields(floor_div(ms, 1000), "%04lld%02lld%02lld%02lld%02lld%02lld+0900", true);
}
std::string kst_format_ms_minutes(std::int64_t ms) {
  return kst_fields(floor_div(ms, 1000), "%04lld-%02lld-%02lld %02lld:%02lld", false);
}
std::string kst_parse_timestamp(std::string_view text) {
  auto st = parse_zoned(text, false);
  if (!st) return std::string(text);
  return kst_fields(st->utc_seconds, "%04lld-%02lld-%02lld %02lld:%02lld:%02lld", true);
}
bool rfc3339_check(std::string_view text) { return parse_zoned(text, true).has_value(); }
std::optional<std::string> kst_day_of_timestamp(std::string_view text) {
  auto st = parse_zoned(text, true);
  if (!st) return std::nullopt;
  return day_text(floor_div(st->utc_seconds + kKstOffset, 86400));
}
std::string kst_day(std::chrono::system_clock::time_point now) {
  auto secs = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  return day_text(floor_div(secs + kKstOffset, 86400));
}
bool canonical_day_check(std::string_view t) {
  std::int64_t y, m, d;
  if (t.size() != 10 || t[4] != '-' || t[7] != '-' || !digits(t, 0, 4, y) || !digits(t, 5, 2, m) ||
      !digits(t, 8, 2, d))
    return false;
  return m >= 1 && m <= 12 && d >= 1 && d <= month_days(y, m);
}
std::vector<std::string> kst_creation_days(const std::vector<std::string_view>& created_at) {
  std::vector<std::string> out;
  out.reserve(created_at.size());
  for (auto t : created_at) out.push_back(kst_day_of_timestamp(t).value_or("9999-12-31"));
  return out;
}
std::string store_timestamp(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::floor<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::int64_t secs = floor_div(ns, 1000000000);
  std::int64_t nanos = ns - secs * 1000000000;
  std::int64_t day = floor_div(secs, 86400);
  std::int64_t sod = secs - day * 86400;
  Civil c = civil_from_days(day);
  char b[80];
  int n = std::snprintf(b, sizeof b, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld", (long long)c.y,
                        (long long)c.m, (long long)c.d, (long long)(sod / 3600), (long long)(sod % 3600 / 60),
                        (long long)(sod % 60));
  std::string out(b, static_cast<std::size_t>(n));
  if (nanos != 0) {
    if (nanos % 1000000 == 0)
      n = std::snprintf(b, sizeof b, ".%03lld", (long long)(nanos / 1000000));
    else if (nanos % 1000 == 0)
      n = std::snprintf(b, sizeof b, ".%06lld", (long long)(nanos / 1000));
    else
      n = std::snprintf(b, sizeof b, ".%09lld", (long long)nanos);
    out.append(b, static_cast<std::size_t>(n));
  }
  return out + "+00:00";
}

}  // namespace nivra::core
