#pragma once
// The browser credential capture: the signed-in marketplace session taken out of
// the controlled browser as a BrowserCredential (the access-token and device-id
// cookies and the browser's user agent, named by a digest), with the cookie
// observation every capture leaves in the session, and the capture step that
// allows a browser session its one driver retry. Every caller (sign-in, reads,
// renewals, cookie checks, write checks) runs this one routine with its own gate.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "browser/chrome_session.hpp"
#include "browser/connection_chrome.hpp"
#include "browser/kream_request_headers.hpp"
#include "browser/origins.hpp"
#include "nivra-base/error.hpp"

namespace nivra::app {

// An https URL without user information, split for the page checks: the
// lowercase authority (a default :443 dropped), the path ("/" when empty), and
// whether a query or fragment follows. None for any other text.
struct MarketUrl {
  std::string authority;
  std::string path;
  bool query = false;
  bool fragment = false;
};
std::optional<MarketUrl> market_url_parse(std::string_view text);

// Whether the browser's current address is on the marketplace: true for an https
// URL of the marketplace web host without user information or another port;
// false for every other URL, those without "://" too ("about:blank"); none when
// the text is no URL at all (the caller cannot tell).
std::optional<bool> market_url_on_market(const OriginTable& origins, std::string_view url);

// Whether a cookie's domain, leading dots removed, is the marketplace's web
// domain or one of its subdomains.
bool market_cookie_domain(const OriginTable& origins, std::string_view domain);

// The same for the browser's page (GET /url under `gate`): none when the URL
// cannot be read (any failure, a value that is not a text of at most 8,192 bytes).
std::optional<bool> webdriver_current_url(const ChromeSession& session, const OriginTable& origins,
                                          const ChromeGate& gate);

// The marketplace credential in the browser's cookie list (the "value" of GET
// /cookie): the access token "_token.local.p-2" percent-decoded, unquoted and
// made an Authorization value, and the device id "webDid", both only on the
// marketplace's domain. CHROME_DRIVER_PROTOCOL for a list that is not an array
// of at most 512 named cookies (or a wanted cookie without domain or value),
// CHROME_INVALID_RESPONSE for a wanted cookie on another domain or twice,
// CHROME_LOGIN_REQUIRED when either is missing or breaks its rules.
struct CookieCredential {
  std::string authorization;
  std::string device_id;
  std::string digest;  // 64 lowercase hex
};
base::Result<CookieCredential> browser_credential_from_cookies(const OriginTable& origins,
                                                               const nlohmann::json& cookies);

// What the same cookie list shows of the marketplace's cookies; never fails. A
// value that is not an array of at most 512 entries gives every field zero.
CookieObservation kream_cookie_list_parse(const OriginTable& origins, const nlohmann::json& cookies);

// Takes the credential: `gate` first (no: CHROME_CANCELLED, nothing sent), then
// GET /cookie (3 s, raised to `min_cookie_timeout`) and POST /execute/sync for the
// user agent, both under `gate`. When the cookies show no sign-in
// (CHROME_LOGIN_REQUIRED) and the page is off the marketplace, CHROME_PAGE_NOT_KREAM
// and nothing is stored; otherwise the cookie observation is stored in the session
// before the cookie outcome decides. A closed session or one without an id is
// CHROME_SESSION_REVOKED; the user agent must be 1 to 1,024 printable ASCII bytes
// (CHROME_INVALID_RESPONSE). The driver command's own failures pass unchanged.
base::Result<BrowserCredential> browser_capture(ChromeSession& session, const OriginTable& origins,
                                                const ChromeGate& gate,
                                                std::optional<std::chrono::seconds> min_cookie_timeout = std::nullopt);

inline constexpr std::chrono::seconds kDriverRetryCookieTimeout{30};

// A capture with the browser session's one driver retry. Without `driver_retry`
// the single capture's result. With it, a capture that failed with
// CHROME_DRIVER_UNAVAILABLE runs once more, with 30 s for the cookie read, when
// the session has not used its retry and chromedriver still runs; `gate` is asked
// first (no: CHROME_CANCELLED, retry not used), then the retry is taken (flag set,
// restart count raised). That second result is final.
base::Result<BrowserCredential> browser_capture_step(ChromeSession& session, const OriginTable& origins,
                                                     const ChromeGate& gate, bool driver_retry);

}  // namespace nivra::app
