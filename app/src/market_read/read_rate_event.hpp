#pragma once
// The rate event of a read the marketplace refused with 429: what the reply said
// about waiting, turned into the market rate state's event, and the recorder the
// request step hands it to. The recorder (the connection's rate-wait handle)
// keeps the event, computes the account's next rate snapshot and records it in
// the market store and the rate-wait files; the step only reports the event.
#include <cstdint>
#include <string>

#include "browser/kream_request_headers.hpp"
#include "nivra-market/rate_state.hpp"

namespace nivra::app {

// What a reply without a usable Retry-After (none, or out of range) is taken to
// ask for: a known hold of 2 s, which the rate policy lengthens to its base wait.
inline constexpr std::int64_t kRateRetryAfterMissing = 2;

// The market rate event of a Retry-After value at `now_seconds` (Unix seconds):
// delta seconds as sent (saturating at the signed 64-bit limit), an HTTP date as
// the seconds still to come (0 once it has passed), anything else the missing wait.
market::RateEvent read_rate_event(const RetryAfter& retry_after, std::int64_t now_seconds);

// One 429 of a read: the read's account digest, the reply's Retry-After value,
// the event made of it, and when (Unix seconds).
struct ReadRateEvent {
  std::string account;
  RetryAfter retry_after;
  market::RateEvent event;
  std::int64_t at = 0;
};

// Where the request step reports a read's 429. Recording never changes the read's
// outcome: the recorder keeps its own failures (an event it could not store waits
// for its next call) and must not throw.
class ReadRateRecorder {
 public:
  virtual ~ReadRateRecorder() = default;
  virtual void record(const ReadRateEvent& event) noexcept = 0;
};

}  // namespace nivra::app
