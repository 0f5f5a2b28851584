#pragma once
// The in-page read fetch: one marketplace GET made by the controlled browser's
// tab itself (fetch() in the page through the driver's async script), so the
// request carries the browser's own network identity. The page refuses unless
// the tab shows a marketplace page that has loaded.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "browser/chrome_session.hpp"
#include "nivra-base/http_client.hpp"
#include "browser/origins.hpp"

namespace nivra::app {

struct PageFetchReply {
  unsigned status = 0;                     // 0-599; 0 when the fetch threw or the reply was a redirect
  std::optional<std::string> retry_after;  // the page-visible Retry-After header
  std::optional<std::string> body;         // absent when the fetch threw or the text is over the limit
  friend bool operator==(const PageFetchReply&, const PageFetchReply&) = default;
};

// The page-read script for this origin table: its page guard accepts an https
// address on the table's web host or a subdomain of it, followed by "/" or the
// end, and a document that is interactive or complete. Fixed text otherwise;
// address, headers and limit reach it only as arguments.
std::string page_read_script(const OriginTable& origins);

// The reply cap for a limit: 6 x limit + 4,096 bytes, saturating at 2^64 - 1.
std::uint64_t page_read_reply_cap(std::uint64_t limit);

// Fetches `url` in the tab with the marketplace headers of `prepared` (the header
// set of a native marketplace read; only "authorization" and "x-kream-*" are
// kept, names lower-cased, a repeated name keeping its last value). Limit counts
// UTF-16 code units of the text. Failures, in order:
//  - a prepared header value with a control character: CHROME_TRANSPORT;
//  - a kept value with a byte outside 32-126 other than tab: CHROME_INVALID_RESPONSE;
//  - a closed session or one without an id: CHROME_SESSION_REVOKED;
//  (only now is the driver asked: POST .../execute/async, 20 s)
//  - no reply: CHROME_TRANSPORT; a status outside 200-299: CHROME_DRIVER_PROTOCOL;
//  - reply over page_read_reply_cap(limit): CHROME_BODY_TOO_LARGE; read failure
//    or over 25 s: CHROME_TRANSPORT;
//  - not JSON, "value" not an object, "status" not an integer 0-599:
//    CHROME_DRIVER_PROTOCOL; "sent" not true: CHROME_PAGE_NOT_KREAM.
// A marketplace failure (401, 429, 5xx, a redirect, a network failure in the
// page, the page's 12 s abort) is a reply, not a failure. On success writes one
// trace line: "page GET <url without the API origin> <status>".
base::Result<PageFetchReply> webdriver_page_fetch(const ChromeSession& session, std::string_view url,
                                                  const std::vector<base::HttpHeader>& prepared, std::uint64_t limit,
                                                  const OriginTable& origins);

}  // namespace nivra::app
