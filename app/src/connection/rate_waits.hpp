#pragma once
// The connection state's rate-wait handle: when the marketplace limits an account's
// request rate (HTTP 429), the marketplace reads of every feature record the event
// here, and the handle persists it as the account's next rate snapshot into the market
// store and the rate-wait files. It also counts the rate events and remembers the
// account of the last one, so a caller can tell whether an event for its account
// arrived during its read, and keeps the last verified scope identity for the
// collection.
//
// Only one event is ever pending: recording while one waits is refused. A failed
// persist keeps the event with its computed snapshot, and the next persist retries
// the write without working the wait out again. Every failure but ACCOUNT_MISMATCH
// is the bare code IMAGE_INTERNAL; a poisoned lock is never fatal.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "browser/chrome_failure.hpp"
#include "browser/kream_request_headers.hpp"
#include "nivra-base/clock.hpp"
#include "nivra-base/error.hpp"
#include "nivra-base/guarded.hpp"
#include "nivra-market/rate_recheck.hpp"
#include "nivra-market/rate_state.hpp"
#include "connection/rate_wait_store.hpp"

namespace nivra::app {

inline constexpr std::string_view kRateAccountMismatch = "ACCOUNT_MISMATCH";

// A Retry-After hint as the recording takes it: a delay in seconds, a date as Unix
// seconds, absent, or present but unusable.
struct RateRetryHint {
  enum class Kind : std::uint8_t { kDelay = 0, kDate = 1, kAbsent = 2, kUnusable = 3 };
  Kind kind = Kind::kAbsent;
  std::int64_t value = 0;
  friend bool operator==(const RateRetryHint&, const RateRetryHint&) = default;
};
// The hint of a reply's parsed Retry-After (none: absent; a delay beyond the signed
// 64-bit range: unusable).
RateRetryHint rate_retry_hint_from(const std::optional<RetryAfter>& retry_after);

// One rate event waiting to be persisted: the account, the scope of the read, the
// event, its time (Unix seconds) and, once worked out, the account's next snapshot.
struct PendingRateEvent {
  market::MarketScope scope;
  market::RateEvent event;
  std::int64_t at = 0;
  std::optional<RateSnapshot> next;
};
using PendingRateEntry = base::Guarded<PendingRateEvent>;

// A scope with its verified account identity (verification time in Unix seconds).
struct CachedScopeIdentity {
  market::MarketScope scope;
  std::string account_hash;
  std::string driver_hash;
  std::string credential_hash;
  std::int64_t verified_at = 0;
  friend bool operator==(const CachedScopeIdentity&, const CachedScopeIdentity&) = default;
};

struct RateWaitsState {
  std::optional<std::string> rate_event_key;  // account of the last recorded event
  std::uint64_t rate_event_count = 0;         // events recorded since start
  std::shared_ptr<PendingRateEntry> pending_rate_event;
  std::optional<CachedScopeIdentity> cached_scope_identity;
};

// The handle: its state behind one lock (whose condition wakes waiters on a reset),
// the process's rate-wait store, the wall clock that stamps events and the registry
// that counts each account's rate events without a usable wait.
class RateWaits {
 public:
  // An empty folder gives a store whose every operation fails (a folder must be
  // absolute). The clock and the registry must outlive the handle.
  explicit RateWaits(std::filesystem::path folder = {},
                     const base::WallClock& wall = base::system_wall_clock(),
                     market::MarketRecheckRegistry& registry = market::market_recheck_registry(),
                     base::RandomSource* random = nullptr)
      : store(std::move(folder), random), wall_(wall), registry_(registry) {}
  RateWaits(const RateWaits&) = delete;
  RateWaits& operator=(const RateWaits&) = delete;

  base::Guarded<RateWaitsState> state;
  RateWaitStore store;

  const base::WallClock& wall() const { return wall_; }
  market::MarketRecheckRegistry& registry() const { return registry_; }

 private:
  const base::WallClock& wall_;
  market::MarketRecheckRegistry& registry_;
};

// Drops the cached entries (nothing when the lock is poisoned), then wakes every
// thread waiting on the handle.
void rate_waits_reset(RateWaits& waits);

// A failed marketplace read as the handle sees it: its code, the Retry-After its
// reply carried, the account digest it was made for, and the reading flow's own
// two-valued mark (only its absence matters here).
struct RateFailedRead {
  ChromeFailureKind code = ChromeFailureKind::kCancelled;
  std::optional<RetryAfter> retry_after;
  std::string account;
  std::optional<bool> mark;
};

// Records a rate-limited failure: it applies to CHROME_RATE_LIMITED, and to any code
// that carries a Retry-After value when the mark is absent; otherwise nothing is done.
// ACCOUNT_MISMATCH (nothing recorded) when the failure's account is not the bound
// scope's; else the result of market_rate_retry_at.
base::Status market_rate_waits_apply_failure(RateWaits& waits, market::MarketStore& market,
                                             const market::MarketScope& bound, const RateFailedRead& failure);

// Records one rate limit of the scope's account and persists it at once. The hint
// gives the wait: a delay or a date is a known wait (a cooldown of at least that
// long); an absent hint an assumed one (an unknown-outcome hold rechecked after 180,
// 600, then 1,800 s for the account's successive such events); an unusable one an
// indefinite hold. IMAGE_INTERNAL when the clock reads before 1970, the lock is
// poisoned, an earlier event still waits, or the event count is exhausted; otherwise
// the result of market_rate_waits_persist.
base::Status market_rate_retry_at(RateWaits& waits, market::MarketStore& market, const market::MarketScope& scope,
                                  RateRetryHint hint);

// Persists the pending event, if any: its next snapshot is worked out once (from the
// stored snapshot and the session rate policy) and recorded in the market store and
// the rate-wait files; only then is the event cleared. Callers run it before their
// marketplace reads so that an event left by a failed persist is written first.
base::Status market_rate_waits_persist(RateWaits& waits, market::MarketStore& market);

struct RateWaitsCheck {
  std::uint64_t count = 0;
  bool last_is_account = false;  // the last event was recorded for the given key
  friend bool operator==(const RateWaitsCheck&, const RateWaitsCheck&) = default;
};
// The event count and whether the last event's account equals `account_key`.
base::Result<RateWaitsCheck> market_rate_waits_check(RateWaits& waits, std::string_view account_key);

// A copy of the cached scope identity when its scope's workspace is `workspace`.
std::optional<CachedScopeIdentity> market_rate_waits_lookup(RateWaits& waits, std::string_view workspace);
// Keeps a verified scope identity for the lookup (replacing the one held); nothing
// when the lock is poisoned.
void market_rate_waits_identity_keep(RateWaits& waits, CachedScopeIdentity identity);

}  // namespace nivra::app
