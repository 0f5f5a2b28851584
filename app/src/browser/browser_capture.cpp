#include "browser/browser_capture.hpp"

#include <nlohmann/json.hpp>

#include "browser/chrome_failure.hpp"
#include "nivra-base/hex.hpp"
#include "nivra-base/sha256.hpp"
#include "nivra-base/text.hpp"

namespace nivra::app {

namespace {

using nlohmann::json;
using K = ChromeFailureKind;
template <class T>
using R = base::Result<T>;

constexpr std::size_t kMaxCookies = 512;
constexpr std::size_t kMaxUrlBytes = 8192;
constexpr std::string_view kTokenCookie = "_token.local.p-2";
constexpr std::string_view kRefreshCookie = "_refresh_token.local.p-2";
constexpr std::string_view kDeviceCookie = "webDid";
constexpr std::string_view kUserAgentScript = "return {ua:navigator.userAgent};";

bool printable(std::string_view text, std::size_t min, std::size_t max) {
  if (text.size() < min || text.size() > max) return false;
  for (unsigned char ch : text)
    if (ch < 32 || ch > 126) return false;
  return true;
}

std::optional<std::string> token_decode(std::string_view raw) {
  if (raw.size() > 16384) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      out += raw[i];
      continue;
    }
    if (i + 2 >= raw.size()) return std::nullopt;
    // Two hex digits; a plus sign and one digit reads too, as a lenient decoder does.
    const std::string pair = raw[i + 1] == '+' ? std::string("0") + raw[i + 2] : std::string(raw.substr(i + 1, 2));
    auto byte = base::hex_decode(pair);
    if (!byte || byte->size() != 1) return std::nullopt;
    out += *byte;
    i += 2;
  }
  if (!base::char_count(out) || !base::free_of_controls(out)) return std::nullopt;
  std::string_view t = base::trim_white_space(out);
  while (!t.empty() && t.front() == '"') t.remove_prefix(1);
  while (!t.empty() && t.back() == '"') t.remove_suffix(1);
  t = base::trim_white_space(t);
  if (!printable(t, 1, 16384)) return std::nullopt;
  std::string token(t);
  if (base::ascii_lower(token.substr(0, 7)) == "bearer ") return token;
  return "Bearer " + token;
}

// Whether the text begins with a URL scheme and its colon (a letter, then letters,
// digits, "+", "-" or "."): "about:blank" and "data:," are URLs as much as
// "chrome://newtab/".
bool has_url_scheme(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == 0 || colon == std::string_view::npos) return false;
  auto alpha = [](char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z'); };
  if (!alpha(text[0])) return false;
  for (char ch : text.substr(1, colon - 1))
    if (!alpha(ch) && !(ch >= '0' && ch <= '9') && ch != '+' && ch != '-' && ch != '.') return false;
  return true;
}

bool is_text(const json& object, const char* member) {
  return object.is_object() && object.contains(member) && object[member].is_string();
}

std::uint64_t first_eight_bytes(std::string_view value) {
  const std::string digest = base::sha256_bytes(value);
  std::uint64_t out = 0;
  for (int i = 0; i < 8; ++i) out = (out << 8) | static_cast<unsigned char>(digest[static_cast<std::size_t>(i)]);
  return out;
}

// The "expiry" of a cookie as whole seconds, the fraction dropped toward zero and
// the range clamped; none when it is not a number.
std::optional<std::int64_t> cookie_expiry(const json& cookie) {
  if (!cookie.contains("expiry")) return std::nullopt;
  const json& e = cookie["expiry"];
  if (e.is_number_unsigned())
    return e.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX
                                                                          : static_cast<std::int64_t>(e.get<std::uint64_t>());
  if (e.is_number_integer()) return e.get<std::int64_t>();
  if (e.is_number_float()) {
    const double d = e.get<double>();
    if (d != d) return std::nullopt;
    if (d >= 9223372036854775807.0) return INT64_MAX;
    if (d <= -9223372036854775808.0) return INT64_MIN;
    return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

}  // namespace

bool market_cookie_domain(const OriginTable& o, std::string_view domain) {
  while (domain.starts_with('.')) domain.remove_prefix(1);
  const std::string& host = o.web_domain;
  return domain == host || (domain.size() > host.size() && domain.ends_with("." + host));
}

std::optional<MarketUrl> market_url_parse(std::string_view text) {
  if (!text.starts_with("https://")) return std::nullopt;
  text.remove_prefix(8);
  const std::size_t end = text.find_first_of("/?#");
  std::string authority(text.substr(0, end));
  if (authority.empty() || authority.find('@') != std::string::npos) return std::nullopt;
  authority = base::ascii_lower(authority);
  if (authority.ends_with(":443")) authority.resize(authority.size() - 4);
  MarketUrl url{authority, "/", false, false};
  if (end == std::string_view::npos) return url;
  std::string_view rest = text.substr(end);
  const std::size_t hash = rest.find('#');
  url.fragment = hash != std::string_view::npos;
  std::string_view before = rest.substr(0, hash);
  const std::size_t q = before.find('?');
  url.query = q != std::string_view::npos;
  url.path = std::string(before.substr(0, q));
  if (url.path.empty()) url.path = "/";
  return url;
}

std::optional<bool> market_url_on_market(const OriginTable& origins, std::string_view url) {
  if (auto parsed = market_url_parse(url)) return parsed->authority == origins.web_host;
  if (!has_url_scheme(url)) return std::nullopt;
  return false;
}

std::optional<bool> webdriver_current_url(const ChromeSession& session, const OriginTable& origins,
                                          const ChromeGate& gate) {
  auto url = webdriver_session_command(session, "GET", "/url", nullptr, gate);
  if (!url || !url->is_string() || url->get_ref<const std::string&>().size() > kMaxUrlBytes) return std::nullopt;
  return market_url_on_market(origins, url->get<std::string>());
}

R<CookieCredential> browser_credential_from_cookies(const OriginTable& o, const json& value) {
  if (!value.is_array() || value.size() > kMaxCookies) return chrome_fail(K::kDriverProtocol);
  const json* token = nullptr;
  const json* device = nullptr;
  for (const json& cookie : value) {
    if (!is_text(cookie, "name")) return chrome_fail(K::kDriverProtocol);
    const std::string& name = cookie["name"].get_ref<const std::string&>();
    const json** slot = name == kTokenCookie ? &token : name == kDeviceCookie ? &device : nullptr;
    if (slot == nullptr) continue;
    if (!is_text(cookie, "domain") || !is_text(cookie, "value")) return chrome_fail(K::kDriverProtocol);
    if (!market_cookie_domain(o, cookie["domain"].get<std::string>()) || *slot != nullptr)
      return chrome_fail(K::kInvalidResponse);
    *slot = &cookie;
  }
  if (token == nullptr || device == nullptr) return chrome_fail(K::kLoginRequired);
  auto authorization = token_decode((*token)["value"].get<std::string>());
  const std::string did = (*device)["value"];
  if (!authorization || !printable(did, 1, 256)) return chrome_fail(K::kLoginRequired);
  const std::string digest = base::identity_digest_parts({"nivra-kream-credential-v1", *authorization, did});
  return CookieCredential{*authorization, did, digest};
}

CookieObservation kream_cookie_list_parse(const OriginTable& o, const json& value) {
  CookieObservation seen;
  if (!value.is_array() || value.size() > kMaxCookies) return seen;
  seen.list_valid = true;
  auto non_blank = [](const json& cookie) {
    return is_text(cookie, "value") && !base::trim_white_space(cookie["value"].get_ref<const std::string&>()).empty();
  };
  for (const json& cookie : value) {
    if (!is_text(cookie, "name") || !is_text(cookie, "domain") ||
        !market_cookie_domain(o, cookie["domain"].get_ref<const std::string&>()))
      continue;
    const std::string& name = cookie["name"].get_ref<const std::string&>();
    if (name == kTokenCookie) {
      seen.token_state = non_blank(cookie) ? 1 : 2;
      seen.expiry = cookie_expiry(cookie);
      seen.token_fingerprint = first_eight_bytes(is_text(cookie, "value") ? cookie["value"].get<std::string>() : "");
    } else if (name == kRefreshCookie) {
      seen.refresh_token_present = non_blank(cookie);
    } else if (name == kDeviceCookie) {
      seen.device_id_present = non_blank(cookie);
    }
  }
  return seen;
}

R<BrowserCredential> browser_capture(ChromeSession& session, const OriginTable& origins, const ChromeGate& gate,
                                     std::optional<std::chrono::seconds> min_cookie_timeout) {
  if (!chrome_gate_passes(gate)) return chrome_fail(K::kCancelled);
  if (auto path = webdriver_session_path(session, "/cookie"); !path) return std::unexpected(path.error());
  auto cookies = webdriver_session_command(session, "GET", "/cookie", nullptr, gate, min_cookie_timeout);
  if (!cookies) return std::unexpected(cookies.error());
  auto cookie = browser_credential_from_cookies(origins, *cookies);
  if (!cookie && chrome_failure_kind(cookie.error()) == K::kLoginRequired &&
      webdriver_current_url(session, origins, gate) == false)
    return chrome_fail(K::kPageNotKream);
  session.set_cookie_observation(kream_cookie_list_parse(origins, *cookies));
  if (!cookie) return std::unexpected(cookie.error());
  const json body = {{"args", json::array()}, {"script", std::string(kUserAgentScript)}};
  auto ua = webdriver_session_command(session, "POST", "/execute/sync", &body, gate);
  if (!ua) return std::unexpected(ua.error());
  if (!is_text(*ua, "ua") || !printable((*ua)["ua"].get_ref<const std::string&>(), 1, 1024))
    return chrome_fail(K::kInvalidResponse);
  const std::string agent = (*ua)["ua"];
  return BrowserCredential{cookie->authorization, cookie->device_id, agent,
                           base::identity_digest_parts({"nivra-kream-browser-credentials-v1", cookie->digest, agent})};
}

R<BrowserCredential> browser_capture_step(ChromeSession& session, const OriginTable& origins, const ChromeGate& gate,
                                          bool driver_retry) {
  auto first = browser_capture(session, origins, gate);
  if (first || !driver_retry || chrome_failure_kind(first.error()) != K::kDriverUnavailable ||
      session.driver_retry_used() || chrome_driver_exit_state(session) != DriverRunState::kRunning)
    return first;
  if (!chrome_gate_passes(gate)) return chrome_fail(K::kCancelled);
  session.driver_retry_take();
  return browser_capture(session, origins, gate, kDriverRetryCookieTimeout);
}

}  // namespace nivra::app
