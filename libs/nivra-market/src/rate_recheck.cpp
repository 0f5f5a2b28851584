#include "nivra-market/rate_recheck.hpp"

#include "nivra-base/hex.hpp"
#include "nivra-base/text.hpp"

namespace nivra::market {

namespace {
constexpr std::int64_t kWindowSeconds = 59;
constexpr std::int64_t kRecheckSpacingSeconds = 29;
constexpr std::int64_t kTicketStaleSeconds = 599;
}  // namespace

RecheckTicket::RecheckTicket(RecheckTicket&& other) noexcept
    : registry_(std::exchange(other.registry_, nullptr)), account_(std::move(other.account_)), number_(other.number_) {}

RecheckTicket::~RecheckTicket() {
  if (registry_) registry_->release(account_, number_);
}

std::int64_t MarketRecheckRegistry::seconds_since(time_point then) const {
  return std::chrono::duration_cast<std::chrono::seconds>(clock_.now() - then).count();
}

void MarketRecheckRegistry::window_open() {
  std::lock_guard lock(mutex_);
  window_ = clock_.now();
}

bool MarketRecheckRegistry::permit(std::string_view account, bool explicit_recheck, bool consume) {
  std::lock_guard lock(mutex_);
  if (!explicit_recheck && (!window_ || seconds_since(*window_) > kWindowSeconds)) return false;
  auto last = last_rechecks_.find(account);
  if (last != last_rechecks_.end() && seconds_since(last->second) <= kRecheckSpacingSeconds) return false;
  if (!explicit_recheck && consume) window_.reset();
  return true;
}

std::optional<RecheckTicket> MarketRecheckRegistry::claim(std::string_view account) {
  std::lock_guard lock(mutex_);
  auto it = tickets_.find(account);
  if (it != tickets_.end() && seconds_since(it->second.first) <= kTicketStaleSeconds) return std::nullopt;
  std::uint64_t number = counter_++;
  tickets_.insert_or_assign(std::string(account), std::pair{clock_.now(), number});
  return RecheckTicket(this, std::string(account), number);
}

void MarketRecheckRegistry::release(const std::string& account, std::uint64_t number) {
  std::lock_guard lock(mutex_);
  auto it = tickets_.find(account);
  if (it != tickets_.end() && it->second.second == number) tickets_.erase(it);
  last_rechecks_.insert_or_assign(account, clock_.now());
}

std::int64_t MarketRecheckRegistry::next_delay(std::string_view account) {
  std::lock_guard lock(mutex_);
  auto [it, _] = unknown_counts_.try_emplace(std::string(account), 0);
  std::int64_t delay = it->second == 0 ? 180 : it->second == 1 ? 600 : 1'800;
  base::saturating_increment(it->second);
  return delay;
}

void MarketRecheckRegistry::forget(std::string_view account) {
  std::lock_guard lock(mutex_);
  if (auto it = unknown_counts_.find(account); it != unknown_counts_.end()) unknown_counts_.erase(it);
  if (auto it = last_rechecks_.find(account); it != last_rechecks_.end()) last_rechecks_.erase(it);
}

MarketRecheckRegistry& market_recheck_registry() {
  static MarketRecheckRegistry registry(base::system_monotonic_clock());
  return registry;
}

MarketResult<RecheckAdmission> market_rate_recheck_ticket(MarketStore& store, MarketRecheckRegistry& registry,
                                                          std::string_view account_hash, std::int64_t now,
                                                          bool explicit_recheck) {
  if (!base::is_lower_hex(account_hash, 64) || now < 0) return market_fail(kInvalidData);
  auto until = store.db.query_one("SELECT until_epoch FROM market_cooldowns WHERE account_hash=?", {account_hash},
                                  [](const base::Stmt& s) { return s.i64(0); });
  if (!until) return market_storage_fail();
  if (now < until->value_or(0)) return RecheckAdmission(RecheckNotAllowed{});
  struct Hold {
    std::optional<std::string> kind;
    std::optional<std::int64_t> recheck_at;
  };
  auto hold = store.db.query_one("SELECT kind,recheck_at FROM market_rate_holds WHERE account_hash=?", {account_hash},
                                 [](const base::Stmt& s) -> base::Result<Hold> {
                                   auto k = s.text_opt(0);
                                   if (!k) return std::unexpected(k.error());
                                   auto r = s.i64_opt(1);
                                   if (!r) return std::unexpected(r.error());
                                   return Hold{*k, *r};
                                 });
  if (!hold) return market_storage_fail();
  if (!*hold) return RecheckAdmission(RecheckNoHold{});
  const Hold& h = **hold;
  if (h.kind != "unknown" || !h.recheck_at) return RecheckAdmission(RecheckNotAllowed{});
  if (now < *h.recheck_at) {
    if (!registry.permit(account_hash, explicit_recheck, false)) return RecheckAdmission(RecheckNotAllowed{});
    auto ticket = registry.claim(account_hash);
    if (!ticket) return RecheckAdmission(RecheckNotAllowed{});
    (void)registry.permit(account_hash, explicit_recheck, true);
    return RecheckAdmission(std::move(*ticket));
  }
  auto ticket = registry.claim(account_hash);
  if (!ticket) return RecheckAdmission(RecheckNotAllowed{});
  return RecheckAdmission(std::move(*ticket));
}

MarketResult<PendingHoldClear> market_rate_hold_release(MarketStore& store, const MarketScope& scope,
                                                        const MarketBinding& binding,
                                                        const std::optional<RateSnapshot>& expected) {
  if (auto r = market_scope_bound_check(store.bound, scope); !r) return std::unexpected(r.error());
  if (auto r = market_binding_check(scope, binding); !r) return std::unexpected(r.error());
  auto tx = market_store_begin(store.db);
  if (!tx) return std::unexpected(tx.error());
  if (expected) {
    auto stored = market_rate_snapshot_read(store.db, scope.account_hash);
    if (!stored) return std::unexpected(stored.error());
    if (*stored != *expected) return market_fail(kRateLimitChanged);
  }
  auto kind = store.db.query_one("SELECT kind FROM market_rate_holds WHERE account_hash=?", {scope.account_hash},
                                 [](const base::Stmt& s) { return s.text_opt(0); });
  if (!kind) return market_storage_fail();
  if (*kind && **kind == std::optional<std::string>("indefinite")) return market_fail(kRateLimitIndefinite);
  if (auto r = market_store_exec(store.db, "DELETE FROM market_rate_holds WHERE account_hash=? AND kind='unknown'",
                                 {scope.account_hash});
      !r)
    return std::unexpected(r.error());
  return PendingHoldClear{scope.account_hash, std::move(*tx)};
}

MarketResult<RateSnapshot> market_rate_snapshot_from(PendingHoldClear& pending, std::string_view account_hash) {
  return market_rate_snapshot_read(pending.tx.db(), account_hash);
}

MarketStatus market_rate_hold_release_commit(PendingHoldClear& pending, MarketRecheckRegistry& registry) {
  if (auto r = market_store_commit(pending.tx); !r) return r;
  registry.forget(pending.account_hash);
  return {};
}

}  // namespace nivra::market
