#include "nivra-base/time_text.hpp"

#include <fmt/format.h>
#include <span>

namespace nivra::base {

namespace {

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

struct Civil {
  CivilDate date;
  unsigned hour = 0, minute = 0, second = 0;
};

// Splits epoch seconds into date and time of day; nullopt outside years 0000-9999.
std::optional<Civil> civil_of_seconds(std::int64_t seconds) {
  if (seconds < kTextMinSeconds || seconds > kTextMaxSeconds) return std::nullopt;
  std::int64_t days = floor_div(seconds, kSecondsPerDay);
  std::int64_t rem = seconds - days * kSecondsPerDay;
  Civil c;
  c.date = civil_from_days(days);
  c.hour = static_cast<unsigned>(rem / 3600);
  c.minute = static_cast<unsigned>(rem / 60 % 60);
  c.second = static_cast<unsigned>(rem % 60);
  return c;
}

// Reads exactly `n` ASCII digits at `pos`.
std::optional<unsigned> digits(std::string_view text, std::size_t pos, std::size_t n) {
  if (pos + n > text.size()) return std::nullopt;
  unsigned v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v;
}

std::optional<CivilDate> date_at_start(std::string_view text) {
  if (text.size() < 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  auto y = digits(text, 0, 4), m = digits(text, 5, 2), d = digits(text, 8, 2);
  if (!y || !m || !d) return std::nullopt;
  if (*m < 1 || *m > 12 || *d < 1 || *d > days_in_month(*y, *m)) return std::nullopt;
  return CivilDate{*y, *m, *d};
}

}  // namespace

bool is_leap_year(std::int64_t year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

unsigned days_in_month(std::int64_t year, unsigned month) {
  static constexpr unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  return month == 2 && is_leap_year(year) ? 29 : kDays[month - 1];
}

// Counts from 0000-03-01 so the leap day ends each year, in 400-year cycles of
// 146,097 days; 719,468 is the day number of 1970-01-01 in that count.
std::int64_t days_from_civil(CivilDate date) {
  std::int64_t y = date.year - (date.month <= 2 ? 1 : 0);
  std::int64_t cycle = floor_div(y, 400);
  std::int64_t year_of_cycle = y - cycle * 400;
  std::int64_t month_from_march = (date.month + 9) % 12;
  std::int64_t day_of_year = (153 * month_from_march + 2) / 5 + date.day - 1;
  std::int64_t day_of_cycle =
      year_of_cycle * 365 + year_of_cycle / 4 - year_of_cycle / 100 + day_of_year;
  return cycle * 146'097 + day_of_cycle - 719'468;
}

CivilDate civil_from_days(std::int64_t days) {
  std::int64_t z = days + 719'468;
  std::int64_t cycle = floor_div(z, 146'097);
  std::int64_t day_of_cycle = z - cycle * 146'097;
  std::int64_t year_of_cycle =
      (day_of_cycle - day_of_cycle / 1460 + day_of_cycle / 36'524 - day_of_cycle / 146'096) / 365;
  std::int64_t day_of_year =
      day_of_cycle - (365 * year_of_cycle + year_of_cycle / 4 - year_of_cycle / 100);
  std::int64_t month_from_march = (5 * day_of_year + 2) / 153;
  auto day = static_cast<unsigned>(day_of_year - (153 * month_from_march + 2) / 5 + 1);
  auto month = static_cast<unsigned>(month_from_march < 10 ? month_from_march + 3 : month_from_march - 9);
  std::int64_t year = year_of_cycle + cycle * 400 + (month <= 2 ? 1 : 0);
  return CivilDate{year, month, day};
}

UtcInstant instant_from_ms(std::int64_t epoch_ms) {
  std::int64_t s = epoch_ms / 1000;
  std::int64_t rem = epoch_ms % 1000;
  if (rem < 0) {
    rem += 1000;
    --s;
  }
  return UtcInstant{s, static_cast<std::uint32_t>(rem * 1'000'000), false};
}

std::optional<UtcInstant> rfc3339_parse(std::string_view text) {
  auto date = date_at_start(text);
  if (!date || text.size() < 20) return std::nullopt;
  char sep = text[10];
  if (sep != 'T' && sep != 't' && sep != ' ') return std::nullopt;
  if (text[13] != ':' || text[16] != ':') return std::nullopt;
  auto hh = digits(text, 11, 2), mm = digits(text, 14, 2), ss = digits(text, 17, 2);
  if (!hh || !mm || !ss || *hh > 23 || *mm > 59 || *ss > 60) return std::nullopt;

  std::size_t pos = 19;
  std::uint32_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    std::size_t count = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (count < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(text[pos] - '0');
      ++count;
      ++pos;
    }
    if (count == 0) return std::nullopt;
    for (std::size_t i = count; i < 9; ++i) nanos *= 10;
  }

  std::int64_t offset = 0;
  if (pos >= text.size()) return std::nullopt;
  char z = text[pos];
  if (z == 'Z' || z == 'z') {
    if (pos + 1 != text.size()) return std::nullopt;
  } else if (z == '+' || z == '-') {
    if (pos + 6 != text.size() || text[pos + 3] != ':') return std::nullopt;
    auto oh = digits(text, pos + 1, 2), om = digits(text, pos + 4, 2);
    if (!oh || !om || *oh > 23 || *om > 59) return std::nullopt;
    offset = (static_cast<std::int64_t>(*oh) * 3600 + *om * 60) * (z == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }

  bool leap = *ss == 60;
  std::int64_t local = days_from_civil(*date) * kSecondsPerDay + *hh * 3600 + *mm * 60 +
                       (leap ? 59 : *ss);
  return UtcInstant{local - offset, nanos, leap};
}

std::optional<std::string> rfc3339_utc_text(UtcInstant instant, UtcSuffix suffix,
                                            FractionDigits fraction) {
  auto c = civil_of_seconds(instant.seconds);
  if (!c) return std::nullopt;
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c->date.year, c->date.month,
                                c->date.day, c->hour, c->minute, instant.leap_second ? 60 : c->second);
  unsigned width = 0;
  switch (fraction) {
    case FractionDigits::none: break;
    case FractionDigits::three: width = 3; break;
    case FractionDigits::six: width = 6; break;
    case FractionDigits::nine: width = 9; break;
    case FractionDigits::fewest:
      if (instant.nanos == 0) width = 0;
      else if (instant.nanos % 1'000'000 == 0) width = 3;
      else if (instant.nanos % 1'000 == 0) width = 6;
      else width = 9;
      break;
  }
  if (width > 0) {
    std::uint32_t scaled = instant.nanos;
    for (unsigned i = width; i < 9; ++i) scaled /= 10;
    out += fmt::format(".{:0{}}", scaled, width);
  }
  out += suffix == UtcSuffix::z ? "Z" : "+00:00";
  return out;
}

std::optional<std::string> rfc3339_utc_text(std::int64_t epoch_seconds, UtcSuffix suffix) {
  return rfc3339_utc_text(UtcInstant{epoch_seconds, 0, false}, suffix, FractionDigits::none);
}

std::optional<std::string> kst_text(UtcInstant instant, KstForm form) {
  if (instant.seconds > kTextMaxSeconds) return std::nullopt;  // keeps the addition in range
  auto c = civil_of_seconds(instant.seconds + kKstOffsetSeconds);
  if (!c) return std::nullopt;
  switch (form) {
    case KstForm::day:
      return fmt::format("{:04}-{:02}-{:02}", c->date.year, c->date.month, c->date.day);
    case KstForm::minute:
      return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", c->date.year, c->date.month, c->date.day,
                         c->hour, c->minute);
    case KstForm::second:
      return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", c->date.year, c->date.month,
                         c->date.day, c->hour, c->minute, instant.leap_second ? 60 : c->second);
  }
  return std::nullopt;
}

std::optional<std::string> kst_text_seconds(std::int64_t epoch_seconds, KstForm form) {
  return kst_text(UtcInstant{epoch_seconds, 0, false}, form);
}

std::optional<std::string> kst_text_ms(std::int64_t epoch_ms, KstForm form) {
  return kst_text(instant_from_ms(epoch_ms), form);
}

std::optional<CivilDate> calendar_date_parse(std::string_view text) {
  if (text.size() != 10) return std::nullopt;
  return date_at_start(text);
}

std::optional<std::string> calendar_date_text(CivilDate date) {
  if (date.year < 0 || date.year > 9999 || date.month < 1 || date.month > 12 || date.day < 1 ||
      date.day > days_in_month(date.year, date.month))
    return std::nullopt;
  return fmt::format("{:04}-{:02}-{:02}", date.year, date.month, date.day);
}

}  // namespace nivra::base

namespace nivra::base {

std::optional<std::string> kst_compact_ms(std::int64_t epoch_ms) {
  auto text = kst_text_ms(epoch_ms, KstForm::second);  // "YYYY-MM-DD HH:mm:ss"
  if (!text) return std::nullopt;
  std::string out;
  out.reserve(19);
  for (char ch : *text)
    if (ch >= '0' && ch <= '9') out += ch;
  return out + "+0900";
}

namespace {

constexpr std::string_view kWeekdays[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::string_view kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::optional<unsigned> digits_at(std::string_view text, std::size_t at, std::size_t count) {
  if (at + count > text.size()) return std::nullopt;
  unsigned value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(text[i] - '0');
  }
  return value;
}

std::optional<unsigned> name_index(std::string_view name, std::span<const std::string_view> names) {
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return static_cast<unsigned>(i);
  return std::nullopt;
}

// hh:mm:ss at `at`, as seconds of the day.
std::optional<std::int64_t> clock_at(std::string_view text, std::size_t at) {
  if (at + 8 > text.size() || text[at + 2] != ':' || text[at + 5] != ':') return std::nullopt;
  auto h = digits_at(text, at, 2), m = digits_at(text, at + 3, 2), s = digits_at(text, at + 6, 2);
  if (!h || !m || !s || *h > 23 || *m > 59 || *s > 59) return std::nullopt;
  return *h * 3600 + *m * 60 + *s;
}

std::optional<std::int64_t> http_date_of(unsigned weekday, std::int64_t year, unsigned month, unsigned day,
                                         std::int64_t seconds_of_day) {
  if (year < 1970 || year > 9999 || month < 1 || month > 12 || day < 1 || day > days_in_month(year, month))
    return std::nullopt;
  const std::int64_t days = days_from_civil(CivilDate{year, month, day});
  // 1970-01-01 was a Thursday (4).
  if (static_cast<unsigned>(((days % 7) + 11) % 7) != weekday) return std::nullopt;
  return days * kSecondsPerDay + seconds_of_day;
}

}  // namespace

std::optional<std::int64_t> http_date_parse(std::string_view text) {
  if (text.size() == 29) {  // IMF-fixdate
    auto wd = name_index(text.substr(0, 3), kWeekdays);
    if (!wd || text.substr(3, 2) != ", " || text[7] != ' ' || text[11] != ' ' || text[16] != ' ' ||
        text.substr(25) != " GMT")
      return std::nullopt;
    auto day = digits_at(text, 5, 2);
    auto month = name_index(text.substr(8, 3), kMonths);
    auto year = digits_at(text, 12, 4);
    auto clock = clock_at(text, 17);
    if (!day || !month || !year || !clock) return std::nullopt;
    return http_date_of(*wd, *year, *month + 1, *day, *clock);
  }
  if (text.size() == 24) {  // asctime: "Sun Nov  6 08:49:37 1994"
    auto wd = name_index(text.substr(0, 3), kWeekdays);
    if (!wd || text[3] != ' ' || text[7] != ' ' || text[10] != ' ' || text[19] != ' ') return std::nullopt;
    auto month = name_index(text.substr(4, 3), kMonths);
    std::optional<unsigned> day = text[8] == ' ' ? digits_at(text, 9, 1) : digits_at(text, 8, 2);
    auto clock = clock_at(text, 11);
    auto year = digits_at(text, 20, 4);
    if (!month || !day || !clock || !year) return std::nullopt;
    return http_date_of(*wd, *year, *month + 1, *day, *clock);
  }
  return std::nullopt;
}

}  // namespace nivra::base
