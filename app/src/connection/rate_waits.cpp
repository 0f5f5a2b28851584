#include "connection/rate_waits.hpp"

#include <limits>

namespace nivra::app {

namespace {

using market::RateEvent;

constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();

base::Error rate_error() { return base::Error{std::string(kRateWaitFailure), {}}; }
std::unexpected<base::Error> rate_fail() { return std::unexpected(rate_error()); }

// The event a hint gives at `now`; an absent hint takes the account's next fallback
// delay from the registry (which counts it).
RateEvent rate_event_from(RateRetryHint hint, std::int64_t now, market::MarketRecheckRegistry& registry,
                          std::string_view account) {
  std::int64_t end = 0;
  switch (hint.kind) {
    case RateRetryHint::Kind::kDelay:
      if (hint.value < 0 || __builtin_add_overflow(now, hint.value, &end)) return RateEvent::indefinite();
      return RateEvent::limited(hint.value);
    case RateRetryHint::Kind::kDate: {
      std::int64_t left = 0;
      if (__builtin_sub_overflow(hint.value, now, &left)) left = kI64Max;
      return RateEvent::limited(left < 0 ? 0 : left);
    }
    case RateRetryHint::Kind::kAbsent:
      return RateEvent::unknown(registry.next_delay(account));
    case RateRetryHint::Kind::kUnusable:
      break;
  }
  return RateEvent::indefinite();
}

}  // namespace

RateRetryHint rate_retry_hint_from(const std::optional<RetryAfter>& retry_after) {
  if (!retry_after) return {};
  switch (retry_after->kind) {
    case RetryAfter::Kind::kSeconds:
      if (retry_after->seconds > static_cast<std::uint64_t>(kI64Max)) return {RateRetryHint::Kind::kUnusable, 0};
      return {RateRetryHint::Kind::kDelay, static_cast<std::int64_t>(retry_after->seconds)};
    case RetryAfter::Kind::kAt:
      return {RateRetryHint::Kind::kDate, retry_after->at};
    case RetryAfter::Kind::kInvalid:
      return {RateRetryHint::Kind::kUnusable, 0};
    case RetryAfter::Kind::kAbsent:
      break;
  }
  return {};
}

void rate_waits_reset(RateWaits& waits) {
  {
    auto state = waits.state.lock_any();
    if (!state.poisoned()) state->cached_scope_identity.reset();
  }
  waits.state.notify_all();
}

base::Status market_rate_waits_apply_failure(RateWaits& waits, market::MarketStore& market,
                                             const market::MarketScope& bound, const RateFailedRead& failure) {
  const bool carries_wait = failure.retry_after && failure.retry_after->kind != RetryAfter::Kind::kAbsent;
  if (failure.code != ChromeFailureKind::kRateLimited && !(carries_wait && !failure.mark)) return {};
  if (failure.account != bound.account_hash) return base::fail(std::string(kRateAccountMismatch));
  return market_rate_retry_at(waits, market, bound, rate_retry_hint_from(failure.retry_after));
}

base::Status market_rate_retry_at(RateWaits& waits, market::MarketStore& market, const market::MarketScope& scope,
                                  RateRetryHint hint) {
  auto now = base::epoch_seconds_checked(waits.wall(), kRateWaitFailure, {});
  if (!now) return rate_fail();
  const RateEvent event = rate_event_from(hint, *now, waits.registry(), scope.account_hash);
  {
    auto state = waits.state.lock(rate_error());
    if (!state) return rate_fail();
    RateWaitsState& s = **state;
    if (s.pending_rate_event) return rate_fail();
    if (s.rate_event_count == std::numeric_limits<std::uint64_t>::max()) {
      s.rate_event_key.reset();
      return rate_fail();
    }
    s.rate_event_count += 1;
    s.rate_event_key = scope.account_hash;
    s.pending_rate_event = std::make_shared<PendingRateEntry>(PendingRateEvent{scope, event, *now, std::nullopt});
  }
  return market_rate_waits_persist(waits, market);
}

base::Status market_rate_waits_persist(RateWaits& waits, market::MarketStore& market) {
  std::shared_ptr<PendingRateEntry> entry;
  {
    auto state = waits.state.lock(rate_error());
    if (!state) return rate_fail();
    entry = (*state)->pending_rate_event;
  }
  if (!entry) return {};
  {
    auto pending = entry->lock(rate_error());
    if (!pending) return rate_fail();
    PendingRateEvent& e = **pending;
    if (!e.next) {
      // Worked out once per event, so a retried persist keeps the wait it first computed.
      auto stored = market::market_store_rate_snapshot(market, e.scope.account_hash);
      if (!stored) return rate_fail();
      auto next = market::market_rate_snapshot_next(*stored, e.event, e.at, market::kSessionRatePolicy);
      if (!next) return rate_fail();
      e.next = std::move(*next);
    }
    if (auto recorded = rate_wait_store_record(waits.store, market, *e.next); !recorded) return recorded;
  }
  auto state = waits.state.lock(rate_error());
  if (!state) return rate_fail();
  if ((*state)->pending_rate_event == entry) (*state)->pending_rate_event.reset();
  return {};
}

base::Result<RateWaitsCheck> market_rate_waits_check(RateWaits& waits, std::string_view account_key) {
  auto state = waits.state.lock(rate_error());
  if (!state) return rate_fail();
  const RateWaitsState& s = **state;
  return RateWaitsCheck{s.rate_event_count, s.rate_event_key && *s.rate_event_key == account_key};
}

std::optional<CachedScopeIdentity> market_rate_waits_lookup(RateWaits& waits, std::string_view workspace) {
  auto state = waits.state.lock_any();
  if (state.poisoned()) return std::nullopt;
  const auto& cached = state->cached_scope_identity;
  if (!cached || cached->scope.workspace != workspace) return std::nullopt;
  return cached;
}

void market_rate_waits_identity_keep(RateWaits& waits, CachedScopeIdentity identity) {
  auto state = waits.state.lock_any();
  if (!state.poisoned()) state->cached_scope_identity = std::move(identity);
}

}  // namespace nivra::app
