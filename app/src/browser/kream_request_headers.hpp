#pragma once
// The small exact pieces around every marketplace API request: the browser-like
// header set (the same for native reads, in-page fetches and the identity proof),
// the reading of a Retry-After value and the test of a redirect target.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "browser/origins.hpp"
#include "nivra-base/clock.hpp"
#include "nivra-base/error.hpp"
#include "nivra-base/http_client.hpp"

namespace nivra::app {

// The signed-in browser's marketplace session: the access token as a ready
// Authorization value, the device id, the browser's user agent, and the identity
// digest that names exactly these three. Two credentials are the same when their
// digests are equal.
struct BrowserCredential {
  std::string authorization;
  std::string device_id;
  std::string user_agent;
  std::string digest;
  friend bool operator==(const BrowserCredential&, const BrowserCredential&) = default;
};

// The digits of the first "Chrome/<major>." in a user agent: 1 to 4 ASCII digits,
// kept as they stand; none otherwise.
std::optional<std::string> kream_chrome_major(std::string_view user_agent);

// The eighteen request headers, in their fixed order: Authorization, User-Agent,
// Accept, Accept-Language, Referer, Origin, Priority, Sec-Fetch-*, Sec-Ch-Ua*,
// X-Kream-Api-Version, X-Kream-Web-Build-Version, X-Kream-Web-Request-Secret,
// X-Kream-Client-Datetime (Korean time of `clock`) and X-Kream-Device-Id. Never a
// Cookie header: the session travels as the bearer value and the device id.
// CHROME_INVALID_RESPONSE when the user agent has no usable Chrome version,
// CHROME_TRANSPORT when the clock reads before 1970. Header values are not
// examined here; a control character fails when the request is sent.
base::Result<std::vector<base::HttpHeader>> kream_request_headers(
    const OriginTable& origins, const BrowserCredential& credential,
    const base::WallClock& clock = base::system_wall_clock());

// Whether a header value is plain: every byte visible ASCII (32 to 126) or tab.
bool kream_header_value_plain(std::string_view value);

// A Retry-After value: delta seconds, an HTTP date as epoch seconds, nothing
// usable (absent), or a recognised value out of range (invalid).
struct RetryAfter {
  enum class Kind : std::uint8_t { kAbsent, kSeconds, kAt, kInvalid };
  Kind kind = Kind::kAbsent;
  std::uint64_t seconds = 0;  // kSeconds
  std::int64_t at = 0;        // kAt
  friend bool operator==(const RetryAfter&, const RetryAfter&) = default;
};

// Reads a Retry-After text: trimmed of spaces and tabs; digits only are seconds
// (over 64 bits: invalid); a full weekday name with the obsolete two-digit-year
// layout is placed within 50 years after `now_seconds` (exactly 50 ahead:
// invalid); then IMF-fixdate or asctime. Anything else is absent.
RetryAfter kream_http_date_parse(std::string_view text, std::int64_t now_seconds);

// A reply's Retry-After header value (the first one, or none): absent when
// missing or holding a byte other than visible ASCII and tab, else as above.
RetryAfter kream_retry_after_parse(std::optional<std::string_view> header, std::int64_t now_seconds);

// Whether a redirect leaves the marketplace: a missing or blank Location, one
// that names a sign-in page, or an absolute address that is not https on the
// marketplace's web domain (or a subdomain). A plain path on the same host stays.
bool kream_redirect_target_check(const OriginTable& origins, std::optional<std::string_view> location);

}  // namespace nivra::app
