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
