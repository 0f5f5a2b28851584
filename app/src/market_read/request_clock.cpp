#include "market_read/request_clock.hpp"

#include <algorithm>
#include <thread>

#include "browser/connection_chrome.hpp"

namespace nivra::app {

using std::chrono::nanoseconds;
using Clock = base::MonotonicClock;

RequestClock& request_clock() {
  static RequestClock clock;
  return clock;
}

void last_request_stamp(RequestClock& clock, Clock::time_point at) {
  auto mark = clock.last_request_at.lock_any();
  if (!mark.poisoned()) *mark = at;
}

void last_search_stamp(RequestClock& clock, Clock::time_point at) {
  {
    auto mark = clock.last_search_at.lock_any();
    if (!mark.poisoned()) *mark = at;
  }
  last_request_stamp(clock, at);
}

void navigation_request_stamp(RequestClock& clock, const Clock& monotonic, std::string_view web_origin,
                              std::string_view url) {
  if (web_origin.empty() || !url.starts_with(web_origin)) return;
  const std::string_view rest = url.substr(web_origin.size());
  // The origin must end where the address's authority ends ("https://host.evil" is not "https://host").
  if (!rest.empty() && rest.front() != '/' && rest.front() != '?' && rest.front() != '#') return;
  last_request_stamp(clock, monotonic.now());
}

void request_clock_follow_navigations(std::string web_origin) {
  webdriver_navigation_observer_set([origin = std::move(web_origin)](std::string_view url) {
    navigation_request_stamp(request_clock(), base::system_monotonic_clock(), origin, url);
  });
}

base::Result<std::optional<Clock::time_point>> request_instant_read(RequestInstant& instant) {
  auto mark = instant.lock_any();
  if (mark.poisoned()) return chrome_fail(ChromeFailureKind::kTransport, "the request clock's lock is poisoned");
  return *mark;
}

nanoseconds request_spacing_left(std::optional<Clock::time_point> mark, nanoseconds spacing, Clock::time_point now) {
  if (!mark) return nanoseconds::zero();
  const nanoseconds elapsed = now - *mark;
  return elapsed >= spacing ? nanoseconds::zero() : spacing - elapsed;
}

ReadScope& read_scope() {
  thread_local ReadScope scope;
  return scope;
}

std::atomic<bool>& collection_active() {
  static std::atomic<bool> active{false};
  return active;
}

CollectionStepScope::CollectionStepScope()
    : saved_active_(collection_active().exchange(true)), thread_mark_(read_scope().collection, true) {}

CollectionStepScope::~CollectionStepScope() { collection_active().store(saved_active_); }

base::Status read_wait_until(std::uint8_t kind, std::optional<nanoseconds> gap,
                             const std::function<bool()>& key_source, const PageWaitContext& context) {
  const bool collecting = context.collection->load();
  RequestInstant& mark = collecting ? context.clock->last_request_at : context.clock->last_search_at;
  const nanoseconds spacing = !collecting ? nanoseconds(std::chrono::seconds(2))
                              : gap       ? *gap
                              : kind == 2 ? nanoseconds(std::chrono::seconds(10))
                                          : nanoseconds(std::chrono::seconds(2));
  return request_wait_sliced(mark, spacing, key_source, *context.monotonic, context.sleep);
}

base::Status request_wait_sliced(RequestInstant& mark, nanoseconds spacing, const std::function<bool()>& keep_going,
                                 const base::MonotonicClock& monotonic,
                                 const std::function<void(nanoseconds)>& sleep) {
  for (;;) {
    auto instant = request_instant_read(mark);
    if (!instant) return std::unexpected(instant.error());
    const nanoseconds left = request_spacing_left(*instant, spacing, monotonic.now());
    if (left <= nanoseconds::zero()) return {};
    if (!keep_going || !keep_going())
      return chrome_fail(ChromeFailureKind::kCancelled, "the read no longer owns its session");
    const nanoseconds slice = std::min<nanoseconds>(left, kPageWaitSlice);
    if (sleep) sleep(slice);
    else std::this_thread::sleep_for(slice);
  }
}

}  // namespace nivra::app
