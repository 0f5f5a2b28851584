#pragma once
// Per-account rate state of the marketplace: cooldowns with strikes and rate holds
// ("unknown" until a recheck time, or "indefinite"), the next snapshot after a refusal,
// the merge that only ever makes state stricter, recording into the market store, the
// listing of all accounts, and the rate decision every marketplace read or write asks
// first. Times are Unix seconds (signed 64-bit); "now" is always passed in.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nivra-base/sqlite.hpp"
#include "nivra-market/market_errors.hpp"
#include "nivra-market/repository.hpp"

namespace nivra::market {

inline constexpr std::uint32_t kRateStrikesMax = 30;
inline constexpr std::int64_t kRateUnknownDelayMin = 180;
inline constexpr std::int64_t kRateForever = std::numeric_limits<std::int64_t>::max();
inline constexpr std::size_t kRateAccountsMax = 256;

inline constexpr std::string_view kRateLimited = "RATE_LIMITED";
inline constexpr std::string_view kRateLimitUnproven = "RATE_LIMIT_UNPROVEN";
inline constexpr std::string_view kRateLimitIndefinite = "RATE_LIMIT_INDEFINITE";
inline constexpr std::string_view kRateLimitChanged = "RATE_LIMIT_CHANGED";
inline constexpr std::string_view kTemporaryHold = "TEMPORARY_HOLD";
inline constexpr std::string_view kWriteBlocked = "WRITE_BLOCKED";

// The rate state of one account. Valid when the account hash is 64 lower-case hex
// digits, both times (when present) are not negative, strikes is at most 30, and
// strikes is 0 unless known_until is present.
struct RateSnapshot {
  std::string account_hash;
  std::optional<std::int64_t> known_until;
  std::uint32_t strikes = 0;
  std::optional<std::int64_t> unknown_recheck_at;
  bool indefinite = false;
  friend bool operator==(const RateSnapshot&, const RateSnapshot&) = default;
};

MarketStatus rate_snapshot_check(const RateSnapshot& snapshot);
// The empty snapshot of a well-formed account hash, else INVALID_DATA.
MarketResult<RateSnapshot> rate_snapshot_empty(std::string_view account_hash);

// One refusal of the marketplace.
struct RateEvent {
  enum class Kind { kLimited, kUnknown, kIndefinite };
  Kind kind = Kind::kLimited;
  std::int64_t seconds = 0;  // retry-after (limited, >= 0) or recheck delay (unknown, >= 180)
  static RateEvent limited(std::int64_t retry_after) { return {Kind::kLimited, retry_after}; }
  static RateEvent unknown(std::int64_t delay) { return {Kind::kUnknown, delay}; }
  static RateEvent indefinite() { return {Kind::kIndefinite, 0}; }
};

struct RatePolicy {
  std::int64_t base_seconds = 180;
  std::int64_t cap_seconds = 1'800;
  std::uint32_t max_strikes = 6;
};
// The policy of the marketplace session's rate recorder.
inline constexpr RatePolicy kSessionRatePolicy{};

struct RateDecision {
  std::optional<std::string> code;
  std::int64_t until = 0;   // kRateForever: until the hold is cleared
  bool clear = false;       // work may start now
  bool store_clear = false; // the store holds nothing against the account
  friend bool operator==(const RateDecision&, const RateDecision&) = default;
};

// The snapshot after `event` at `now`. INVALID_DATA for an invalid snapshot, a negative
// now, a policy out of bounds, a negative retry-after or an unknown delay below 180.
// An end time that would overflow turns into an indefinite hold.
MarketResult<RateSnapshot> market_rate_snapshot_next(const RateSnapshot& snapshot, const RateEvent& event,
                                                     std::int64_t now, const RatePolicy& policy);
// Merges two snapshots of one account: later times, larger strikes, either indefinite.
// INVALID_DATA for an invalid one, SCOPE_MISMATCH for two accounts.
MarketResult<RateSnapshot> market_rate_holds_apply(const RateSnapshot& a, const RateSnapshot& b);

// The stored snapshot of an account on a bare connection (in the caller's transaction,
// if any). INVALID_DATA for a bad hash or stored state out of range, STORAGE_ERROR for
// a failed read or a strikes value outside 0..2^32-1.
MarketResult<RateSnapshot> market_rate_snapshot_read(base::Db& db, std::string_view account_hash);
MarketResult<RateSnapshot> market_store_rate_snapshot(MarketStore& store, std::string_view account_hash);
// Every account with a cooldown or a hold, at most 256 (a 257th is STORAGE_ERROR).
MarketResult<std::vector<RateSnapshot>> market_rate_accounts_list(MarketStore& store);
// Merges `snapshot` into the store in one immediate transaction; never shortens a wait,
// lowers strikes or turns an indefinite hold back into unknown. Idempotent.
MarketStatus market_rate_record(MarketStore& store, const RateSnapshot& snapshot);

// The decision for a stored snapshot and a temporary hold time (pure).
RateDecision market_rate_decide(const RateSnapshot& stored, std::int64_t now, std::int64_t temporary_hold);
// The scope check, the store bound to an equal scope (SCOPE_MISMATCH), now not
// negative (INVALID_DATA), then the decision on the scope account's stored snapshot.
MarketResult<RateDecision> market_rate_hold_check(base::Db& db, const MarketScope& scope, std::int64_t now,
                                                  const std::optional<MarketScope>& bound,
                                                  std::int64_t temporary_hold);
// The same on the store's connection, with its cached statements.
MarketResult<RateDecision> market_store_rate_hold_check(MarketStore& store, const MarketScope& scope,
                                                        std::int64_t now, const std::optional<MarketScope>& bound,
                                                        std::int64_t temporary_hold);
// market_rate_hold_check with the store's bound scope and its temporary hold of the account.
MarketResult<RateDecision> market_rate_gate_check(MarketStore& store, const MarketScope& scope, std::int64_t now);
// The decision as a pass or a refusal: clear passes; otherwise the decision's code,
// or WRITE_BLOCKED when it names none.
MarketStatus market_rate_decision_status(const RateDecision& decision);

// Whether work may proceed for an account without a scope: no during a running
// cooldown; with no hold yes; an unknown hold only when `explicit_recheck` is set and
// its recheck time has come; an indefinite hold never.
MarketResult<bool> market_rate_proceed(base::Db& db, std::string_view account_hash, std::int64_t now,
                                       bool explicit_recheck);
MarketResult<bool> market_rate_proceed_scoped(MarketStore& store, const MarketScope& scope, std::int64_t now,
                                              bool explicit_recheck);

}  // namespace nivra::market
