#pragma once
// The one request clock of the program's marketplace traffic: the instant of the
// last marketplace request of any kind (native reads, in-page fetches, writes,
// page navigations) and the instant of the last in-page product search fetch,
// each behind its own lock; the thread and process flags that choose how a read
// is paced; and the page wait that runs before the collection steers the tab.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "browser/chrome_failure.hpp"
#include "nivra-base/clock.hpp"
#include "nivra-base/error.hpp"
#include "nivra-base/guarded.hpp"

namespace nivra::app {

using RequestInstant = base::Guarded<std::optional<base::MonotonicClock::time_point>>;

struct RequestClock {
  RequestInstant last_request_at;  // the request mark; empty until the first request
  RequestInstant last_search_at;   // the in-page search fetch mark
};
// The process's one request clock; lives until the process ends.
RequestClock& request_clock();

// Sets the request mark to `at`; a poisoned lock leaves it unchanged. Called after
// each read request, write, page navigation and in-page fetch.
void last_request_stamp(RequestClock& clock, base::MonotonicClock::time_point at);
// The in-page search fetch: sets the search mark, then the request mark.
void last_search_stamp(RequestClock& clock, base::MonotonicClock::time_point at);
// After a navigation of the controlled browser: stamps the request mark at
// `monotonic`'s now when `url` is a page of the marketplace's `web_origin`
// (other pages, about:blank included, are no marketplace request).
void navigation_request_stamp(RequestClock& clock, const base::MonotonicClock& monotonic,
                              std::string_view web_origin, std::string_view url);
// Set-up: from now on every navigation of the controlled browser to a page of
// `web_origin` stamps the process's request clock.
void request_clock_follow_navigations(std::string web_origin);
// A copy of an instant; CHROME_TRANSPORT when its lock is poisoned.
base::Result<std::optional<base::MonotonicClock::time_point>> request_instant_read(RequestInstant& instant);

// Time still to wait for `spacing` after `mark` at `now`: zero for an empty mark
// or a spacing already passed.
std::chrono::nanoseconds request_spacing_left(std::optional<base::MonotonicClock::time_point> mark,
                                              std::chrono::nanoseconds spacing,
                                              base::MonotonicClock::time_point now);

// The calling thread's read scope flags. Flows set them around their marketplace
// work and restore them on every exit (ReadScopeFlag); the reads only look.
struct ReadScope {
  bool page_fetch = false;  // read through the signed-in tab instead of natively
  bool work_flow = false;   // the ask and storage-request flows' reads
  bool bid_read = false;    // the automatic runner's own-ask reads: pacing, no failure counting
  bool collection = false;  // the collection run's own thread
};
ReadScope& read_scope();

// The collection-step flag, process-wide: set while a collection step runs and
// cleared when it ends, so that between steps (a budget pause, a retry wait) the
// reads of other features pace as outside a collection.
std::atomic<bool>& collection_active();

// Sets one flag for the life of the guard and puts back the value it found.
class ReadScopeFlag {
 public:
  ReadScopeFlag(bool& flag, bool value) : flag_(flag), saved_(flag) { flag_ = value; }
  ~ReadScopeFlag() { flag_ = saved_; }
  ReadScopeFlag(const ReadScopeFlag&) = delete;
  ReadScopeFlag& operator=(const ReadScopeFlag&) = delete;

 private:
  bool& flag_;
  bool saved_;
};

// The collection-step flag for the length of one step, with the collection
// thread's own scope mark; both are put back as they were when the step ends.
class CollectionStepScope {
 public:
  CollectionStepScope();
  ~CollectionStepScope();
  CollectionStepScope(const CollectionStepScope&) = delete;
  CollectionStepScope& operator=(const CollectionStepScope&) = delete;

 private:
  bool saved_active_;
  ReadScopeFlag thread_mark_;
};

inline constexpr std::chrono::milliseconds kPageWaitSlice{100};

// Waits until `spacing` has passed since `mark`. Each round reads the mark under
// its lock (poisoned: CHROME_TRANSPORT) and returns once no time is left;
// otherwise asks `keep_going` (empty or false: CHROME_CANCELLED) and sleeps the
// smaller of the time left and 100 ms through `sleep` (empty: this thread sleeps).
base::Status request_wait_sliced(RequestInstant& mark, std::chrono::nanoseconds spacing,
                                 const std::function<bool()>& keep_going, const base::MonotonicClock& monotonic,
                                 const std::function<void(std::chrono::nanoseconds)>& sleep);

// What the page wait needs from the world; the defaults are the process's own.
struct PageWaitContext {
  RequestClock* clock = &request_clock();
  const base::MonotonicClock* monotonic = &base::system_monotonic_clock();
  std::function<void(std::chrono::nanoseconds)> sleep;  // empty: this thread sleeps
  const std::atomic<bool>* collection = &collection_active();
};

// Waits until the marketplace has been left alone for the pacing gap before a
// navigation of the tab. Mark and gap are chosen once: outside a collection step
// the in-page search mark with 2 s (the given gap is not used); inside one the
// request mark with `gap`, or 10 s for kind 2 and 2 s for any other kind. Sleeps
// in slices of at most 100 ms and asks `key_source` (true while the read still
// owns its session) before each; CHROME_CANCELLED when it stops answering while
// time is left, CHROME_TRANSPORT when the mark's lock is poisoned.
base::Status read_wait_until(std::uint8_t kind, std::optional<std::chrono::nanoseconds> gap,
                             const std::function<bool()>& key_source, const PageWaitContext& context = {});

}  // namespace nivra::app
