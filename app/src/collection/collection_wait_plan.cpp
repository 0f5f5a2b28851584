#include "collection/collection_wait_plan.hpp"

#include <algorithm>

namespace nivra::app {

namespace {

constexpr std::uint32_t kMaxRetries = 5;
constexpr std::int64_t kNetworkWait = 181;
constexpr std::int64_t kServerWait = 301;
constexpr std::int64_t kReplayWait = 181;
constexpr std::uint32_t kReplayRunMax = 14;
constexpr std::uint32_t kReplayKeyMax = 4;
constexpr std::int64_t kRateBase = 180;
constexpr std::int64_t kRateBaseCap = 1'800;
constexpr std::int64_t kRateWaitMax = 3'600;

struct Planned {
  std::int64_t wait = 0;
  bool rate_record = false;
};

std::optional<Planned> rate_wait(const WaitPlanRun& run, const RateSnapshotRead& rate, const base::WallClock& wall) {
  if (!run.account_digest || !rate) return std::nullopt;
  auto snapshot = rate(*run.account_digest);
  if (!snapshot) return std::nullopt;
  const base::WallReading reading = wall.now();
  if (reading.seconds < 0) return std::nullopt;
  const std::int64_t now = reading.seconds;
  auto ahead = [now](const std::optional<std::int64_t>& at) -> std::int64_t {
    return at && *at > now ? *at - now : 0;
  };
  const std::int64_t known = ahead(snapshot->known_until);
  const std::int64_t unknown = ahead(snapshot->unknown_recheck_at);
  if (snapshot->indefinite) return std::nullopt;
  std::int64_t wait = 0;
  if (known == 0) {
    std::int64_t base = kRateBase;
    for (std::uint32_t i = 0; i < run.auto_retry_count && base < kRateBaseCap; ++i) base *= 2;
    wait = std::max(unknown, std::min(base, kRateBaseCap));
  } else {
    wait = std::max(known, unknown);
  }
  if (wait > kRateWaitMax) return std::nullopt;
  return Planned{wait + 1, snapshot->unknown_recheck_at.has_value()};
}

bool replay_allowed(const WaitPlanRun& run) {
  if (run.active_only && !run.replay.present) return false;
  if (run.replay.counter > kReplayRunMax) return false;
  return std::ranges::all_of(run.replay.per_key, [](std::uint32_t n) { return n <= kReplayKeyMax; });
}

}  // namespace

std::optional<WaitGrant> collection_wait_plan(WaitPlanRun& run, std::string_view code, const RateSnapshotRead& rate,
                                              const base::WallClock& wall) {
  if (run.auto_retry_count >= kMaxRetries) return std::nullopt;
  std::optional<Planned> planned;
  if (code == "COLLECTION_NETWORK") {
    planned = Planned{run.failure_class == "5xx" ? kServerWait : kNetworkWait, false};
  } else if (code == "COLLECTION_REPLAY_CONFLICT") {
    if (replay_allowed(run)) planned = Planned{kReplayWait, false};
  } else if (code == "COLLECTION_RATE_LIMITED") {
    planned = rate_wait(run, rate, wall);
  }
  if (!planned) return std::nullopt;
  WaitGrant grant;
  grant.wait_seconds = run.retry_delay_override.value_or(planned->wait);
  run.retry_delay_override.reset();
  grant.expiry_wait_mark = std::exchange(run.expiry_wait_mark, std::nullopt);
  run.auto_retry_count += 1;
  grant.auto_retry_count = run.auto_retry_count;
  grant.rate_record = planned->rate_record;
  return grant;
}

}  // namespace nivra::app
