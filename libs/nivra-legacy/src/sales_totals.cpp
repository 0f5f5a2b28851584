#include "nivra-legacy/sales_totals.hpp"

#include <charconv>

namespace nivra::legacy {

namespace {
const base::RecordMember<SalesMoneyTotal> kMembers[] = {
    ledger_field<&SalesMoneyTotal::known>("known"),
    ledger_field<&SalesMoneyTotal::known_count>("knownCount"),
    ledger_field<&SalesMoneyTotal::unknown>("unknown"),
};
const base::RecordSpec<SalesMoneyTotal> kSpec{"SalesMoneyTotal", kMembers, kLedgerRecordPolicy};

// An optional single sign, then one or more digits and nothing else, within range.
std::optional<std::int64_t> parse_decimal(std::string_view text) {
  const bool plus = !text.empty() && text.front() == '+';
  if (plus) text.remove_prefix(1);
  const bool negative = !plus && !text.empty() && text.front() == '-';
  const std::string_view digits = negative ? text.substr(1) : text;
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}
}  // namespace

const base::RecordSpec<SalesMoneyTotal>& LedgerRecord<SalesMoneyTotal>::spec() { return kSpec; }

LedgerStatus sales_money_total_add(SalesMoneyTotal& total, std::optional<std::int64_t> amount) {
  if (!amount) {
    ++total.unknown;
    return {};
  }
  auto known = parse_decimal(total.known);
  if (!known) return ledger_fail(kInvalidData);
  std::int64_t sum = 0;
  if (__builtin_add_overflow(*known, *amount, &sum)) return ledger_fail(kLimitExceeded);
  total.known = std::to_string(sum);
  ++total.known_count;
  return {};
}

bool observation_in_handling_stage(std::string_view status) {
  for (std::string_view stage : {"received", "receiving", "inspecting", "inspection_passed", "shipping_requested",
                                 "shipping_completed"})
    if (status == stage) return true;
  return false;
}

}  // namespace nivra::legacy
