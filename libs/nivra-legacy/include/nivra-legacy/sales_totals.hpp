#pragma once
// Money totals of the sales overview, held as decimal text so a total never passes
// through a floating-point value, and the handling-stage test of a sold item's status.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "nivra-legacy/ledger_json.hpp"

namespace nivra::legacy {

struct SalesMoneyTotal {
  std::string known = "0";      // sum of the amounts added, signed 64-bit decimal text
  std::uint64_t known_count = 0;  // amounts added into `known`
  std::uint64_t unknown = 0;      // amounts that were missing
  friend bool operator==(const SalesMoneyTotal&, const SalesMoneyTotal&) = default;
};
template <>
struct LedgerRecord<SalesMoneyTotal> {
  static const base::RecordSpec<SalesMoneyTotal>& spec();
};

// Adds one amount, or counts a missing one. INVALID_DATA when `known` is not an optional
// sign and digits within the signed 64-bit range; LIMIT_EXCEEDED when the sum leaves
// that range. A failure leaves the total unchanged; a success leaves `known` canonical.
LedgerStatus sales_money_total_add(SalesMoneyTotal& total, std::optional<std::int64_t> amount);

// True for the six handling stages of a sold item: "received", "receiving",
// "inspecting", "inspection_passed", "shipping_requested", "shipping_completed".
bool observation_in_handling_stage(std::string_view status);

}  // namespace nivra::legacy
