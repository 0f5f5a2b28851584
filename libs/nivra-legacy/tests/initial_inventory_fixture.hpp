#pragma once
// Shared pieces of the initial-inventory tests: a scripted random source, a scope and
// market states that the plan can prefill from.
#include <cstdint>
#include <span>
#include <string>

#include "nivra-base/ids.hpp"
#include "nivra-legacy/initial_inventory_rules.hpp"

namespace nivra::legacy::testing {

// Repeatable random bytes (splitmix64 from a fixed seed).
class CountingRandom final : public base::RandomSource {
 public:
  bool fill(std::span<std::uint8_t> out) override {
    for (auto& byte : out) {
      if (left_ == 0) {
        std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        word_ = z ^ (z >> 31);
        left_ = 8;
      }
      byte = static_cast<std::uint8_t>(word_ >> (8 * --left_));
    }
    return true;
  }

 private:
  std::uint64_t state_ = 1;
  std::uint64_t word_ = 0;
  int left_ = 0;
};

inline LegacyScope initial_scope(char owner = 'a') {
  return LegacyScope{"main", std::string(64, owner), std::string(64, 'b')};
}

// An open inventory trade at `status` (or a selling bid) that the plan may prefill.
inline MarketState open_trade(std::string kind, std::string external_id, std::string status) {
  MarketState s;
  s.kind = std::move(kind);
  s.external_id = std::move(external_id);
  s.active = true;
  s.event_type = std::move(status);
  s.last_event_id = "ev-" + s.external_id;
  s.observed_at = "2026-01-05T09:30:00Z";
  s.product_name = "Shoe " + s.external_id;
  s.model_code = "M-" + s.external_id;
  s.size = "270";
  s.product_id = "p-" + s.external_id;
  return s;
}

}  // namespace nivra::legacy::testing

#include "nivra-legacy/initial_inventory_sessions.hpp"
#include "nivra-legacy/ledger_digest.hpp"
#include "nivra-legacy/ledger_rows.hpp"
#include "test_support.hpp"

namespace nivra::legacy::testing {

inline constexpr const char* kFileSha = "1111111111111111111111111111111111111111111111111111111111111111";

// A fresh ledger file opened for verified writing, with scripted ids.
struct InitialStore {
  TempDir dir;
  std::string path = dir.file("legacy.sqlite3");
  LegacyStore store = [this] {
    (void)legacy_store_open_create(path).value();
    return legacy_store_open(path, nullptr).value();
  }();
  CountingRandom random;
  InitialInventoryServices services = [this] {
    auto s = initial_inventory_services_default();
    s.random = &random;
    return s;
  }();

  IssueInput input(std::string request_id, bool prefill = false, LegacyScope scope = initial_scope()) const {
    return IssueInput{std::move(scope), std::move(request_id), 500, prefill, "/home/seller/out/t.xlsx",
                      "2026-01-05T09:30:00Z"};
  }
  std::string new_id() { return base::uuid_v4_text(random).value(); }
  std::int64_t live_revision(const LegacyScope& scope = initial_scope()) {
    return overlay_scope_revision_row(store, ledger_scope_key(scope).value()).value().value_or(0);
  }
  // An overlay market state of the scope (the overlay scope row made when missing).
  void put_market_state(const MarketState& state, const LegacyScope& scope = initial_scope()) {
    const std::string key = ledger_scope_key(scope).value();
    ledger_exec(store.db(), "INSERT OR IGNORE INTO ledger_overlay_scopes VALUES(?,?,?,?,0)",
                {key, scope.workspace, scope.owner_hash, scope.account_hash})
        .value();
    const std::string body = ledger_encode_plain(state).value();
    ledger_exec(store.db(), "INSERT OR REPLACE INTO ledger_overlay_records VALUES(?,?,?,?,?)",
                {key, "marketStates", ledger_string_pair_encode(state.kind, state.external_id), body,
                 ledger_digest_hex(body)})
        .value();
  }
};

}  // namespace nivra::legacy::testing
