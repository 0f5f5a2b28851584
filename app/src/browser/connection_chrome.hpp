#pragma once
// The WebDriver command transport: one generic command that every browser flow
// uses (its named uses differ only in the gate they pass and whether they may
// raise a GET's timeout), the capped body reader under a gate, and the driver
// request timeouts. Include <nlohmann/json.hpp> where replies are handled.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "browser/chrome_session.hpp"
#include "nivra-base/error.hpp"
#include "nivra-base/http_client.hpp"

namespace nivra::app {

// Asked at every checkpoint: may the work go on? false, or an exception inside,
// ends the operation with CHROME_CANCELLED. An empty gate always passes.
using ChromeGate = std::function<bool()>;

// Whether the gate passes; an exception counts as no.
bool chrome_gate_passes(const ChromeGate& gate) noexcept;

inline constexpr std::uint64_t kDriverReplyCap = 65536;

// Reads a reply body into memory: gate; a declared length over `cap` fails with
// CHROME_BODY_TOO_LARGE and nothing read; then pieces of at most 8,192 bytes
// (never more than cap + 1 in all), the gate before and after every read, the
// final empty one included (CHROME_CANCELLED); more than `cap` bytes:
// CHROME_BODY_TOO_LARGE; a read failure or more than 25 s: CHROME_TRANSPORT.
// Nothing partial is ever returned.
base::Result<std::string> http_body_read_capped(base::HttpResponse& reply, std::uint64_t cap, const ChromeGate& gate = {});

// The request timeout of a driver request, in whole seconds: POST "/session" 20;
// POST ".../element/<id>/click" 20 (id of 1-256 of A-Z a-z 0-9 . _ -);
// POST ".../execute/sync" 10; POST ".../url" 20; all under "/session/<session_id>"
// with the session's current id. Anything else (and any POST without an id) 3.
std::chrono::seconds webdriver_command_timeout(std::string_view method, std::string_view path,
                                               const std::optional<std::string>& session_id);

// The trace path of a driver path: "/" and the segments after the first two
// non-empty ones, joined by "/" ("/session/abc/url" -> "/url").
std::string webdriver_trace_path(std::string_view path);
// The trace subject of a request body: the first 40 characters of its "script"
// string with white space made spaces, else its "url" string, else empty.
std::string webdriver_trace_subject_of(const nlohmann::json* body);

// Sends one driver request and returns the "value" member of its JSON reply.
// In order: a closed session is CHROME_SESSION_REVOKED (nothing sent); the gate
// (no: CHROME_CANCELLED, nothing sent); one "wd" trace line; the request to the
// driver base URL + `path` with webdriver_command_timeout (a GET takes the larger
// of that and `min_timeout`); no reply: CHROME_DRIVER_UNAVAILABLE; the gate again
// (CHROME_CANCELLED); a status outside 200-299: CHROME_DRIVER_PROTOCOL; the body
// through http_body_read_capped with cap 65,536 and the same gate; a body that is
// not JSON, has no "value", or whose "value" has an "error" member:
// CHROME_DRIVER_PROTOCOL.
base::Result<nlohmann::json> webdriver_command(const ChromeSession& session, std::string_view method,
                                               std::string_view path, const nlohmann::json* body,
                                               const ChromeGate& gate,
                                               std::optional<std::chrono::seconds> min_timeout = std::nullopt);

// Told of every navigation of a browser tab, with its target address, once the
// driver has been sent the request (POST ".../url"), whatever it answered. The
// request clock watches these; set once at start-up, before any session runs.
using WebDriverNavigationObserver = std::function<void(std::string_view url)>;
void webdriver_navigation_observer_set(WebDriverNavigationObserver observer);

// The same on the session's own id: `suffix` follows "/session/<id>" (for
// example "/url"); CHROME_SESSION_REVOKED when the session has no id.
base::Result<nlohmann::json> webdriver_session_command(const ChromeSession& session, std::string_view method,
                                                       std::string_view suffix, const nlohmann::json* body,
                                                       const ChromeGate& gate,
                                                       std::optional<std::chrono::seconds> min_timeout = std::nullopt);

// A client for requests to outside services (remote: trusts the origin table's
// CA file in tests) or to the local driver (`driver_socket` makes its sockets
// when the driver listens in a private network); connect timeout 5 s, no
// redirects. CHROME_TRANSPORT when it cannot be built.
base::Result<base::HttpClient> chrome_http_client_new(bool remote, const std::string& ca_file = {},
                                                      std::function<int()> driver_socket = {});

}  // namespace nivra::app
