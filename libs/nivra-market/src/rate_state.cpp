#include "nivra-market/rate_state.hpp"

#include <algorithm>

#include "nivra-base/hex.hpp"
#include "store_query.hpp"

namespace nivra::market {

namespace {

using base::Db;

// The first row of `sql`: on the store's cached statement when a store is given (its
// connection is `db`), else on a statement prepared for this one use.
template <class Reader>
MarketResult<std::optional<detail::ReaderValue<Reader>>> read_one(Db& db, MarketStore* store, std::string_view sql,
                                                                  std::initializer_list<base::Param> params,
                                                                  Reader&& reader) {
  if (store) return detail::store_query_one(*store, sql, params, reader);
  auto r = db.query_one(sql, params, reader);
  if (!r) return market_storage_fail();
  return std::move(*r);
}

bool account_hash_ok(std::string_view hash) { return base::is_lower_hex(hash, 64); }

std::optional<std::int64_t> later(std::optional<std::int64_t> a, std::optional<std::int64_t> b) {
  if (!a) return b;
  if (!b) return a;
  return std::max(*a, *b);
}

bool policy_ok(const RatePolicy& p) {
  return p.base_seconds >= 1 && p.cap_seconds >= p.base_seconds && p.max_strikes >= 1 &&
         p.max_strikes <= kRateStrikesMax;
}

// base * 2^(n-1), or the cap when that overflows or exceeds it.
std::int64_t cooldown_wait(const RatePolicy& p, std::uint32_t n) {
  std::int64_t wait = p.base_seconds;
  for (std::uint32_t i = 1; i < n; ++i) {
    if (__builtin_mul_overflow(wait, 2, &wait) || wait > p.cap_seconds) return p.cap_seconds;
  }
  return std::min(wait, p.cap_seconds);
}

}  // namespace

MarketStatus rate_snapshot_check(const RateSnapshot& s) {
  if (!account_hash_ok(s.account_hash) || (s.known_until && *s.known_until < 0) ||
      (s.unknown_recheck_at && *s.unknown_recheck_at < 0) || s.strikes > kRateStrikesMax ||
      (s.strikes != 0 && !s.known_until))
    return market_fail(kInvalidData);
  return {};
}

MarketResult<RateSnapshot> rate_snapshot_empty(std::string_view account_hash) {
  if (!account_hash_ok(account_hash)) return market_fail(kInvalidData);
  RateSnapshot s;
  s.account_hash = std::string(account_hash);
  return s;
}

MarketResult<RateSnapshot> market_rate_snapshot_next(const RateSnapshot& snapshot, const RateEvent& event,
                                                     std::int64_t now, const RatePolicy& policy) {
  if (auto r = rate_snapshot_check(snapshot); !r) return std::unexpected(r.error());
  if (now < 0 || !policy_ok(policy)) return market_fail(kInvalidData);
  RateSnapshot next = snapshot;
  std::int64_t end = 0;
  switch (event.kind) {
    case RateEvent::Kind::kLimited: {
      if (event.seconds < 0) return market_fail(kInvalidData);
      std::uint32_t n = std::min(policy.max_strikes, snapshot.strikes + 1);
      std::int64_t wait = std::max(cooldown_wait(policy, n), event.seconds);
      if (__builtin_add_overflow(now, wait, &end)) {
        next.indefinite = true;
        break;
      }
      next.known_until = later(snapshot.known_until, end);
      next.strikes = std::max(snapshot.strikes, n);
      break;
    }
    case RateEvent::Kind::kUnknown:
      if (event.seconds < kRateUnknownDelayMin) return market_fail(kInvalidData);
      if (__builtin_add_overflow(now, event.seconds, &end)) {
        next.indefinite = true;
        break;
      }
      next.unknown_recheck_at = later(snapshot.unknown_recheck_at, end);
      break;
    case RateEvent::Kind::kIndefinite:
      next.indefinite = true;
      break;
  }
  return next;
}

MarketResult<RateSnapshot> market_rate_holds_apply(const RateSnapshot& a, const RateSnapshot& b) {
  if (auto r = rate_snapshot_check(a); !r) return std::unexpected(r.error());
  if (auto r = rate_snapshot_check(b); !r) return std::unexpected(r.error());
  if (a.account_hash != b.account_hash) return market_fail(kScopeMismatch);
  RateSnapshot out;
  out.account_hash = a.account_hash;
  out.known_until = later(a.known_until, b.known_until);
  out.unknown_recheck_at = later(a.unknown_recheck_at, b.unknown_recheck_at);
  out.strikes = std::max(a.strikes, b.strikes);
  out.indefinite = a.indefinite || b.indefinite;
  return out;
}

namespace {

MarketResult<RateSnapshot> snapshot_read(Db& db, MarketStore* store, std::string_view account_hash) {
  auto s = rate_snapshot_empty(account_hash);
  if (!s) return s;
  // The cooldown and the hold of the account in one statement (each table holds at most
  // one row per account), so the decision takes one read of the file, not two.
  struct Stored {
    std::optional<std::int64_t> until;
    std::uint32_t strikes = 0;
    std::optional<std::string> kind;  // present when a hold row exists ("" for a non-text kind)
    std::optional<std::int64_t> recheck_at;
  };
  auto stored = read_one(
      db, store,
      "SELECT c.account_hash IS NOT NULL,c.until_epoch,c.strikes,h.account_hash IS NOT NULL,h.kind,h.recheck_at "
      "FROM (SELECT ?1 AS account) k LEFT JOIN market_cooldowns c ON c.account_hash=k.account "
      "LEFT JOIN market_rate_holds h ON h.account_hash=k.account",
      {account_hash}, [](const base::Stmt& st) -> base::Result<Stored> {
        Stored out;
        auto has_cooldown = st.flag(0);
        if (!has_cooldown) return std::unexpected(has_cooldown.error());
        if (*has_cooldown) {
          auto u = st.i64(1);
          if (!u) return std::unexpected(u.error());
          auto k = st.u32(2);
          if (!k) return std::unexpected(k.error());
          out.until = *u;
          out.strikes = *k;
        }
        auto has_hold = st.flag(3);
        if (!has_hold) return std::unexpected(has_hold.error());
        if (*has_hold) {
          // The kind is read as a value so that a stored non-text kind is refused as
          // data, not as a failed read.
          auto k = st.value(4);
          if (!k) return std::unexpected(k.error());
          auto r = st.i64_opt(5);
          if (!r) return std::unexpected(r.error());
          out.kind = k->kind == base::SqliteValue::Kind::kText ? k->bytes : std::string();
          out.recheck_at = *r;
        }
        return out;
      });
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return market_storage_fail();
  const Stored& row = **stored;
  if (row.until) {
    s->known_until = row.until;
    s->strikes = row.strikes;
  }
  if (row.kind) {
    if (*row.kind == "unknown" && row.recheck_at && *row.recheck_at >= 0)
      s->unknown_recheck_at = row.recheck_at;
    else if (*row.kind == "indefinite" && !row.recheck_at)
      s->indefinite = true;
    else
      return market_fail(kInvalidData);
  }
  if (auto r = rate_snapshot_check(*s); !r) return std::unexpected(r.error());
  return s;
}

}  // namespace

MarketResult<RateSnapshot> market_rate_snapshot_read(Db& db, std::string_view account_hash) {
  return snapshot_read(db, nullptr, account_hash);
}

MarketResult<RateSnapshot> market_store_rate_snapshot(MarketStore& store, std::string_view account_hash) {
  return snapshot_read(store.db, &store, account_hash);
}

MarketResult<std::vector<RateSnapshot>> market_rate_accounts_list(MarketStore& store) {
  auto hashes = store.db.query_rows(
      "SELECT account_hash FROM market_cooldowns UNION SELECT account_hash FROM market_rate_holds LIMIT 257", {},
      [](const base::Stmt& s) { return s.text(0); });
  if (!hashes || hashes->size() > kRateAccountsMax) return market_storage_fail();
  std::vector<RateSnapshot> out;
  out.reserve(hashes->size());
  for (const auto& h : *hashes) {
    auto s = market_rate_snapshot_read(store.db, h);
    if (!s) return std::unexpected(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

MarketStatus market_rate_record(MarketStore& store, const RateSnapshot& snapshot) {
  if (auto r = rate_snapshot_check(snapshot); !r) return r;
  auto tx = market_store_begin(store.db);
  if (!tx) return std::unexpected(tx.error());
  auto stored = market_rate_snapshot_read(store.db, snapshot.account_hash);
  if (!stored) return std::unexpected(stored.error());
  auto merged = market_rate_holds_apply(*stored, snapshot);
  if (!merged) return std::unexpected(merged.error());
  if (merged->known_until) {
    if (auto r = market_store_exec(store.db,
                                   "INSERT INTO market_cooldowns VALUES(?,?,?) ON CONFLICT(account_hash) DO UPDATE SET "
                                   "until_epoch=max(until_epoch,excluded.until_epoch),strikes=max(strikes,excluded."
                                   "strikes)",
                                   {merged->account_hash, *merged->known_until, merged->strikes});
        !r)
      return std::unexpected(r.error());
  }
  if (merged->indefinite) {
    if (auto r = market_store_exec(store.db,
                                   "INSERT INTO market_rate_holds VALUES(?,'indefinite',NULL) ON CONFLICT(account_hash) "
                                   "DO UPDATE SET kind='indefinite',recheck_at=NULL",
                                   {merged->account_hash});
        !r)
      return std::unexpected(r.error());
  } else if (merged->unknown_recheck_at) {
    if (auto r = market_store_exec(store.db,
                                   "INSERT INTO market_rate_holds VALUES(?,'unknown',?) ON CONFLICT(account_hash) DO "
                                   "UPDATE SET recheck_at=CASE WHEN kind='indefinite' THEN NULL ELSE "
                                   "max(recheck_at,excluded.recheck_at) END",
                                   {merged->account_hash, *merged->unknown_recheck_at});
        !r)
      return std::unexpected(r.error());
  }
  return market_store_commit(*tx);
}

RateDecision market_rate_decide(const RateSnapshot& s, std::int64_t now, std::int64_t temporary_hold) {
  RateDecision d;
  if (!s.indefinite && !s.unknown_recheck_at) {
    if (!s.known_until || *s.known_until <= now) {
      d.store_clear = true;
      if (now < temporary_hold) {
        d.code = std::string(kTemporaryHold);
        d.until = temporary_hold;
      } else {
        d.until = now;
        d.clear = true;
      }
    } else {
      d.code = std::string(kRateLimited);
      d.until = std::max(*s.known_until, temporary_hold);
    }
    return d;
  }
  d.code = std::string(s.indefinite ? kRateLimitIndefinite : kRateLimitUnproven);
  d.until = s.indefinite ? kRateForever : std::max(*s.unknown_recheck_at, s.known_until.value_or(0));
  return d;
}

namespace {

MarketResult<RateDecision> hold_check(Db& db, MarketStore* store, const MarketScope& scope, std::int64_t now,
                                      const std::optional<MarketScope>& bound, std::int64_t temporary_hold) {
  if (auto r = market_scope_check(scope); !r) return std::unexpected(r.error());
  if (!bound || *bound != scope) return market_fail(kScopeMismatch);
  if (now < 0) return market_fail(kInvalidData);
  auto s = snapshot_read(db, store, scope.account_hash);
  if (!s) return std::unexpected(s.error());
  return market_rate_decide(*s, now, temporary_hold);
}

}  // namespace

MarketResult<RateDecision> market_rate_hold_check(Db& db, const MarketScope& scope, std::int64_t now,
                                                  const std::optional<MarketScope>& bound,
                                                  std::int64_t temporary_hold) {
  return hold_check(db, nullptr, scope, now, bound, temporary_hold);
}

MarketResult<RateDecision> market_store_rate_hold_check(MarketStore& store, const MarketScope& scope,
                                                        std::int64_t now, const std::optional<MarketScope>& bound,
                                                        std::int64_t temporary_hold) {
  return hold_check(store.db, &store, scope, now, bound, temporary_hold);
}

MarketResult<RateDecision> market_rate_gate_check(MarketStore& store, const MarketScope& scope, std::int64_t now) {
  return market_store_rate_hold_check(store, scope, now, store.bound, store.temporary_hold(scope.account_hash));
}

MarketStatus market_rate_decision_status(const RateDecision& decision) {
  if (decision.clear) return {};
  return market_fail(decision.code ? std::string_view(*decision.code) : kWriteBlocked);
}

MarketResult<bool> market_rate_proceed(Db& db, std::string_view account_hash, std::int64_t now, bool explicit_recheck) {
  if (!account_hash_ok(account_hash) || now < 0) return market_fail(kInvalidData);
  auto until = db.query_one("SELECT until_epoch FROM market_cooldowns WHERE account_hash=?", {account_hash},
                            [](const base::Stmt& s) { return s.i64(0); });
  if (!until) return market_storage_fail();
  if (now < until->value_or(0)) return false;
  struct Hold {
    std::optional<std::string> kind;
    std::optional<std::int64_t> recheck_at;
  };
  auto hold = db.query_one("SELECT kind,recheck_at FROM market_rate_holds WHERE account_hash=?", {account_hash},
                           [](const base::Stmt& s) -> base::Result<Hold> {
                             auto k = s.text_opt(0);
                             if (!k) return std::unexpected(k.error());
                             auto r = s.i64_opt(1);
                             if (!r) return std::unexpected(r.error());
                             return Hold{*k, *r};
                           });
  if (!hold) return market_storage_fail();
  if (!*hold) return true;
  const Hold& h = **hold;
  return explicit_recheck && h.kind == "unknown" && h.recheck_at && *h.recheck_at <= now;
}

MarketResult<bool> market_rate_proceed_scoped(MarketStore& store, const MarketScope& scope, std::int64_t now,
                                              bool explicit_recheck) {
  if (auto r = market_scope_check(scope); !r) return std::unexpected(r.error());
  if (!store.bound || *store.bound != scope) return market_fail(kScopeMismatch);
  return market_rate_proceed(store.db, scope.account_hash, now, explicit_recheck);
}

}  // namespace nivra::market
