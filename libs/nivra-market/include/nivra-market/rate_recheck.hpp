#pragma once
// Rechecks of an account under an "unknown" rate hold: a process-wide registry that
// hands out at most one recheck ticket per account at a time and paces rechecks, the
// store's admission of a recheck, and the release of an unknown hold inside a
// transaction the caller commits only after mirroring the new state elsewhere.
// Registry times are whole seconds of the injected monotonic clock.
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "nivra-base/clock.hpp"
#include "nivra-market/rate_state.hpp"
#include "nivra-market/repository.hpp"

namespace nivra::market {

class MarketRecheckRegistry;

// A recheck ticket; dropping it releases it (and stamps the account's last recheck).
class RecheckTicket {
 public:
  RecheckTicket(RecheckTicket&& other) noexcept;
  RecheckTicket& operator=(RecheckTicket&&) = delete;
  RecheckTicket(const RecheckTicket&) = delete;
  ~RecheckTicket();
  const std::string& account_hash() const { return account_; }
  std::uint64_t number() const { return number_; }

 private:
  friend class MarketRecheckRegistry;
  RecheckTicket(MarketRecheckRegistry* registry, std::string account, std::uint64_t number)
      : registry_(registry), account_(std::move(account)), number_(number) {}
  MarketRecheckRegistry* registry_;
  std::string account_;
  std::uint64_t number_;
};

class MarketRecheckRegistry {
 public:
  using time_point = base::MonotonicClock::time_point;
  // The clock must outlive the registry and every ticket it hands out.
  explicit MarketRecheckRegistry(const base::MonotonicClock& clock) : clock_(clock) {}

  // Opens the recheck window (a collection start): automatic early rechecks may run
  // for the next 59 whole seconds, one of them.
  void window_open();
  // Whether a recheck may run now; an automatic one that passes with `consume` set
  // closes the window. Never within 29 whole seconds of the account's last recheck.
  bool permit(std::string_view account, bool explicit_recheck, bool consume);
  // A new ticket, or none while the account's ticket is out and not yet 600 s old.
  std::optional<RecheckTicket> claim(std::string_view account);
  // 180, 600, then 1,800 seconds for the account's successive unknown holds.
  std::int64_t next_delay(std::string_view account);
  // Drops the account's unknown count and last recheck (after a committed release).
  void forget(std::string_view account);

 private:
  friend class RecheckTicket;
  void release(const std::string& account, std::uint64_t number);
  std::int64_t seconds_since(time_point then) const;

  const base::MonotonicClock& clock_;
  std::mutex mutex_;
  std::optional<time_point> window_;
  std::map<std::string, std::uint32_t, std::less<>> unknown_counts_;
  std::map<std::string, time_point, std::less<>> last_rechecks_;
  std::map<std::string, std::pair<time_point, std::uint64_t>, std::less<>> tickets_;
  std::uint64_t counter_ = 1;
};

// The process's registry, on the system monotonic clock.
MarketRecheckRegistry& market_recheck_registry();

struct RecheckNoHold {};
struct RecheckNotAllowed {};
using RecheckAdmission = std::variant<RecheckNoHold, RecheckNotAllowed, RecheckTicket>;

// Whether the account may be rechecked now (nothing is written). INVALID_DATA for a
// bad account hash or a negative now; STORAGE_ERROR for a failed read.
MarketResult<RecheckAdmission> market_rate_recheck_ticket(MarketStore& store, MarketRecheckRegistry& registry,
                                                          std::string_view account_hash, std::int64_t now,
                                                          bool explicit_recheck);

// An open write transaction in which the account's unknown hold is already deleted.
// Dropping it rolls the release back.
struct PendingHoldClear {
  std::string account_hash;
  base::Tx tx;
};

// Scope, bound scope and binding checks; then, in one immediate transaction: the stored
// snapshot must equal `expected` when given (RATE_LIMIT_CHANGED), an indefinite hold is
// never released (RATE_LIMIT_INDEFINITE), and the unknown hold row is deleted. The
// cooldown is never touched.
MarketResult<PendingHoldClear> market_rate_hold_release(MarketStore& store, const MarketScope& scope,
                                                        const MarketBinding& binding,
                                                        const std::optional<RateSnapshot>& expected);
// The account's snapshot as the pending clear will commit it.
MarketResult<RateSnapshot> market_rate_snapshot_from(PendingHoldClear& pending, std::string_view account_hash);
// COMMIT (STORAGE_ERROR on failure, the hold then stays); on success the registry
// forgets the account.
MarketStatus market_rate_hold_release_commit(PendingHoldClear& pending, MarketRecheckRegistry& registry);

}  // namespace nivra::market
