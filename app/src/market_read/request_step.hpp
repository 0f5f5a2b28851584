#pragma once
// The read request step: one GET of a marketplace API path, paced against the
// program's other marketplace traffic, sent natively with the browser-like header
// set (or, on a thread that reads through the tab, as a fetch inside the signed-in
// page), and classed into the reply body or a ReadFailure. Also the parts that
// send nothing: how a reply status is classed, and which pacing mark and spacing
// a read waits for.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "browser/chrome_failure.hpp"
#include "browser/kream_request_headers.hpp"
#include "browser/origins.hpp"
#include "market_read/read_failure.hpp"
#include "market_read/request_clock.hpp"
#include "nivra-base/clock.hpp"
#include "nivra-base/error.hpp"
#include "nivra-base/http_client.hpp"

namespace nivra::app {

class ChromeSession;
class ReadReplyLog;
class ReadRateRecorder;

inline constexpr std::uint64_t kTargetReadLimit = 1'048'576;
inline constexpr std::uint64_t kIdentityReadLimit = 65'536;

// The failure code and class of a reply status; none for 200 (the body is read).
// Status 0 (an in-page fetch that threw or was aborted) is a lost connection.
struct StatusClass {
  ChromeFailureKind code;
  ReadClass read_class;
  friend bool operator==(const StatusClass&, const StatusClass&) = default;
};
std::optional<StatusClass> read_status_class(int status);

// A read is counted (its failures raise the session's pace value) on the
// collection's own thread while a collection step runs, outside the work and
// own-ask flows.
bool read_is_counted(const ReadScope& scope, bool collection_active);

// Which mark a read waits on, and for how long after it.
struct ReadPacing {
  enum class Mark : std::uint8_t { kSearch, kRequest };
  Mark mark;
  std::chrono::seconds spacing;
  friend bool operator==(const ReadPacing&, const ReadPacing&) = default;
};
// Outside every flow and collection: 2 s after the last product search. A counted
// pace-2 read: the session's pace value after the last request. A work flow's read
// with no collection and no own-ask read: 2 s after the last request. Otherwise
// 10 s for pace 2, else 2 s, after the last request.
ReadPacing read_pacing_choose(const ReadScope& scope, bool collection_active, std::uint8_t pace,
                              std::uint64_t session_pace);

inline constexpr std::chrono::seconds kReadRequestTimeout{15};
inline constexpr std::uint64_t kReadFailureBodyMost = 65'536;

// The world the step runs in; the defaults are the process's own.
struct ReadStepWorld {
  const OriginTable* origins = nullptr;  // none: the process's origin table (load_origin_table)
  RequestClock* clock = &request_clock();
  const base::MonotonicClock* monotonic = &base::system_monotonic_clock();
  const base::WallClock* wall = &base::system_wall_clock();
  std::function<void(std::chrono::nanoseconds)> sleep;  // empty: this thread sleeps
  const std::atomic<bool>* collection = &collection_active();
  ReadReplyLog* reply_log = nullptr;   // none: the process's read reply log
  ReadRateRecorder* rate = nullptr;    // none: a 429 is only returned
  std::chrono::milliseconds request_timeout = kReadRequestTimeout;
  // Builds the session's API client; empty: the remote client of the browser code
  // (redirects not followed), trusting the origin table's CA file.
  std::function<base::Result<base::HttpClient>()> client_new;
};

// One marketplace API read on the calling thread, which it blocks.
//  1. The gate; a refusal is returned as it is. A path that does not begin with
//     a single "/" or holds a byte that could move the request off the API host
//     (blank, control, non-ASCII, "\\", "#") fails with
//     CHROME_TRANSPORT, class "none", before anything is built or sent.
//  2. The session's API client for the API origin, built and kept in the slot on
//     first use (poisoned slot lock: CHROME_TRANSPORT; a failed build: its code).
//  3. The pacing wait (read_pacing_choose), in slices of at most 100 ms with the
//     gate asked before each (refusal: CHROME_CANCELLED; poisoned mark:
//     CHROME_TRANSPORT; both class "none").
//  4. With the thread's page-fetch flag set, the GET runs inside the signed-in tab
//     (webdriver_page_fetch): its failure keeps its code with class
//     "connection_lost"; no failure counting, no reply log. Otherwise natively:
//     the header set (failure: its code, class "none", nothing sent), the GET on
//     the API origin followed by `path`, one "native" trace line (status or
//     "ERR"); no reply: CHROME_TRANSPORT "connection_lost".
//  5. The request mark is set after the request, and again after a native body.
//  6. The status is classed (read_status_class). 200: the gate again, then the body
//     within `limit` (over it: CHROME_BODY_TOO_LARGE, refused by its declared
//     length before anything is read; too slow or broken: CHROME_TRANSPORT; the
//     gate between pieces: CHROME_CANCELLED; all class "body_error", status 0).
//     429: the Retry-After value, and the event goes to the world's recorder.
//     3xx: loginRedirect from the Location (native only). Native 2xx other than
//     200, 3xx, other 4xx and other statuses: the body (at most 65,536 bytes, none
//     when unreadable) goes to the reply log first. A counted read's lost
//     connection or 5xx raises the session's pace value.
// The step never retries. Every failure it makes carries the read's account and
// stage and request "none". `limit` is 1,048,576 for target reads and 65,536 for
// identity and renewal reads; `pace` 2 asks for the collection's spacing. The
// callers' variants differ only in the gate they pass, their limit and pace.
ReadResult<std::string> kream_request_step(ChromeSession& session, std::string_view path,
                                           const BrowserCredential& credential, const ReadIdentity& identity,
                                           const ReadGate& gate, std::uint64_t limit, std::uint8_t pace,
                                           const ReadStepWorld& world = {});

}  // namespace nivra::app
