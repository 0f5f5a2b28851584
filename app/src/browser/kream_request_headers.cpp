#include "browser/kream_request_headers.hpp"

#include <array>
#include <limits>

#include "browser/chrome_failure.hpp"
#include "nivra-base/text.hpp"
#include "nivra-base/time_text.hpp"

namespace nivra::app {

namespace {

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char ch : text)
    if (ch < '0' || ch > '9') return false;
  return true;
}

// The year an HTTP date would show at `seconds` (1970 to 9999), or none.
std::optional<std::int64_t> year_at(std::int64_t seconds) {
  if (seconds < 0 || seconds > base::kTextMaxSeconds) return std::nullopt;
  return base::civil_from_days(seconds / base::kSecondsPerDay).year;
}

bool host_in_domain(std::string_view host, std::string_view domain) {
  return host == domain || (host.size() > domain.size() && host.ends_with(domain) &&
                            host[host.size() - domain.size() - 1] == '.');
}

}  // namespace

std::optional<std::string> kream_chrome_major(std::string_view user_agent) {
  const auto at = user_agent.find("Chrome/");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = user_agent.substr(at + 7);
  rest = rest.substr(0, rest.find('.'));
  if (rest.size() > 4 || !all_digits(rest)) return std::nullopt;
  return std::string(rest);
}

base::Result<std::vector<base::HttpHeader>> kream_request_headers(const OriginTable& origins,
                                                                  const BrowserCredential& credential,
                                                                  const base::WallClock& clock) {
  const auto major = kream_chrome_major(credential.user_agent);
  if (!major) return chrome_fail(ChromeFailureKind::kInvalidResponse, "the user agent names no Chrome version");
  const auto now_ms = base::epoch_ms_checked(clock, chrome_failure_code(ChromeFailureKind::kTransport), "clock");
  if (!now_ms) return chrome_fail(ChromeFailureKind::kTransport, "the clock reads before 1970");
  const auto stamp = base::kst_compact_ms(*now_ms);
  if (!stamp) return chrome_fail(ChromeFailureKind::kTransport, "the clock is out of range");
  const std::string brands = "\"Chromium\";v=\"" + *major + "\", \"Google Chrome\";v=\"" + *major +
                             "\", \"Not/A)Brand\";v=\"99\"";
  return std::vector<base::HttpHeader>{
      {"Authorization", credential.authorization},
      {"User-Agent", credential.user_agent},
      {"Accept", "*/*"},
      {"Accept-Language", "ko-KR,ko;q=0.9,en-US;q=0.8,en;q=0.7"},
      {"Referer", origins.web_origin + "/my/inventory?tab=in_stock&status=sold"},
      {"Origin", origins.web_origin},
      {"Priority", "u=1, i"},
      {"Sec-Fetch-Site", "same-site"},
      {"Sec-Fetch-Mode", "cors"},
      {"Sec-Fetch-Dest", "empty"},
      {"Sec-Ch-Ua", brands},
      {"Sec-Ch-Ua-Mobile", "?0"},
      {"Sec-Ch-Ua-Platform", "\"Windows\""},
      {"X-Kream-Api-Version", "59"},
      {"X-Kream-Web-Build-Version", "26.7.1"},
      {"X-Kream-Web-Request-Secret", origins.web_request_secret},
      {"X-Kream-Client-Datetime", *stamp},
      {"X-Kream-Device-Id", "web;" + credential.device_id},
  };
}

RetryAfter kream_http_date_parse(std::string_view text, std::int64_t now_seconds) {
  using Kind = RetryAfter::Kind;
  text = trim_blanks(text);
  if (text.empty()) return {};
  for (unsigned char ch : text)
    if (ch > 127) return {};
  if (all_digits(text)) {
    std::uint64_t value = 0;
    for (char ch : text) {
      const auto digit = static_cast<std::uint64_t>(ch - '0');
      if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return {Kind::kInvalid};
      value = value * 10 + digit;
    }
    return {Kind::kSeconds, value};
  }
  std::string candidate(text);
  bool at_pivot = false;
  const auto comma = text.find(", ");
  if (comma != std::string_view::npos && comma > 3) {
    static constexpr std::array<std::string_view, 7> kDays = {"Monday", "Tuesday", "Wednesday", "Thursday",
                                                              "Friday", "Saturday", "Sunday"};
    const std::string_view weekday = text.substr(0, comma);
    bool known = false;
    for (auto day : kDays) known = known || day == weekday;
    const std::string_view rest = text.substr(comma + 2);
    // "06-Nov-94 08:49:37 GMT"
    if (!known || rest.size() != 22 || rest[2] != '-' || rest[6] != '-' || rest[9] != ' ' || rest[12] != ':' ||
        rest[15] != ':' || rest.substr(18) != " GMT" || !all_digits(rest.substr(7, 2)))
      return {};
    const auto now_year = year_at(now_seconds);
    if (!now_year) return {Kind::kInvalid};
    std::int64_t year = (*now_year / 100) * 100 + (rest[7] - '0') * 10 + (rest[8] - '0');
    if (year > *now_year + 50) year -= 100;
    if (year > 9999) return {Kind::kInvalid};
    at_pivot = year == *now_year + 50;
    candidate = std::string(weekday.substr(0, 3)) + ", " + std::string(rest.substr(0, 2)) + " " +
                std::string(rest.substr(3, 3)) + " " + std::to_string(10000 + year).substr(1) + " " +
                std::string(rest.substr(10, 8)) + " GMT";
  }
  const auto at = base::http_date_parse(candidate);
  if (!at) return {};
  if (at_pivot) return {Kind::kInvalid};
  return {Kind::kAt, 0, *at};
}

bool kream_header_value_plain(std::string_view value) {
  for (unsigned char ch : value)
    if ((ch < 32 || ch > 126) && ch != '\t') return false;
  return true;
}

RetryAfter kream_retry_after_parse(std::optional<std::string_view> header, std::int64_t now_seconds) {
  if (!header || !kream_header_value_plain(*header)) return {};
  return kream_http_date_parse(*header, now_seconds);
}

bool kream_redirect_target_check(const OriginTable& origins, std::optional<std::string_view> location) {
  if (!location) return true;
  const std::string_view value = base::trim_white_space(*location);
  if (value.empty()) return true;
  const std::string lower = base::ascii_lower(value);
  for (std::string_view word : {"login", "signin", "sign-in", "sign_in", "oauth", "authorize", "/auth/"})
    if (lower.find(word) != std::string::npos) return true;
  if (value.starts_with('/') && !value.starts_with("//")) return false;
  // An absolute address: only https on the marketplace's own domain stays. Any
  // host text outside plain DNS characters is taken as leaving.
  if (!lower.starts_with("https://")) return true;
  std::string_view authority = std::string_view(lower).substr(8);
  authority = authority.substr(0, authority.find_first_of("/?#\\"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority.substr(0, authority.find(':'));
  if (host.ends_with('.')) host.remove_suffix(1);
  if (host.empty()) return true;
  for (char ch : host)
    if (!((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '.')) return true;
  return !host_in_domain(host, origins.web_domain);
}

}  // namespace nivra::app
