#include "nivra-legacy/observation_check.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "nivra-base/text.hpp"
#include "nivra-base/time_text.hpp"
#include "nivra-legacy/ledger_checks.hpp"

namespace nivra::legacy {

namespace {

constexpr std::array<std::string_view, 18> kStatuses = {
    "bid",          "sale",          "settled",          "unknown",           "received",
    "canceled",     "in_stock",      "receiving",        "inspecting",        "storage_waiting",
    "storage_expired", "warehouse_moving", "return_requested", "inspection_passed", "inspection_failed",
    "shipping_requested", "shipping_completed", "storage_retrieving"};
constexpr std::array<std::string_view, 6> kRoles = {"ask", "oid", "order", "storage_id", "storage_ref",
                                                    "inventory_id"};
constexpr std::int64_t kAmountMax = 9'000'000'000'000;

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& set, std::string_view text) {
  return std::ranges::find(set, text) != set.end();
}

bool filled_text(std::string_view text) { return ledger_text_check(text) && base::non_blank(text); }

bool amount_ok(const OptI64& amount) { return !amount || (*amount >= 0 && *amount <= kAmountMax); }

bool day_ok(const OptText& day) {
  if (!day) return true;
  if (day->size() != 10) return false;
  auto again = ledger_date_text(*day);
  return again && *again == *day;
}

bool cancel_reason_ok(const OptText& reason) {
  if (!reason) return true;
  if (reason->empty() || reason->size() > 40) return false;
  if ((*reason)[0] < 'a' || (*reason)[0] > 'z') return false;
  return std::ranges::all_of(*reason, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

bool cycle_ok(const std::optional<LedgerCycleEvidence>& cycle) {
  if (!cycle) return true;
  if (!ledger_text_check(cycle->original) || !ledger_text_check(cycle->absolute)) return false;
  auto original = base::rfc3339_parse(cycle->original);
  auto absolute = base::rfc3339_parse(cycle->absolute);
  return original && absolute && *original == *absolute;
}

bool date_evidence_ok(const std::optional<LedgerDateEvidence>& evidence) {
  if (!evidence) return true;
  if (!ledger_text_check(evidence->source) || !ledger_text_check(evidence->original)) return false;
  if (!base::non_blank(evidence->source)) return false;
  auto day = ledger_date_text(evidence->original);
  return day && *day == evidence->business_day;
}

bool restricted_status(std::string_view status) {
  return status == "storage_expired" || status == "storage_retrieving";
}

bool check(const LedgerObservation& o) {
  for (const std::string* text : {&o.external_id, &o.product_id, &o.product_name, &o.model_code, &o.size})
    if (!filled_text(*text)) return false;
  if (o.kind != "inventory" && o.kind != "selling") return false;
  if (!one_of(kStatuses, o.status)) return false;
  if (restricted_status(o.status)) {
    if (o.kind != "inventory") return false;
    if (o.sale_price || o.fee || o.payout || o.sale_date || o.settled_date || o.cancel_reason ||
        o.list_trade_date || o.detail_trade_date || o.list_settled_date || o.detail_settled_date)
      return false;
  }
  if (o.observed_at < 1 || o.list_observed_at < 1 || o.list_observed_at > o.observed_at) return false;
  if (o.detail_observed_at && (*o.detail_observed_at < o.list_observed_at || *o.detail_observed_at > o.observed_at))
    return false;
  if (ledger_digest_text_invalid(o.business_digest) || ledger_digest_text_invalid(o.evidence_digest)) return false;
  if (o.references.size() > 24) return false;
  if (o.ship_deadline && !ledger_ship_deadline_valid(*o.ship_deadline)) return false;
  if (!amount_ok(o.sale_price) || !amount_ok(o.fee) || !amount_ok(o.payout)) return false;
  if (!day_ok(o.sale_date) || !day_ok(o.settled_date)) return false;
  if (!cancel_reason_ok(o.cancel_reason)) return false;
  std::map<std::string_view, std::string_view> value_by_role;
  for (const auto& reference : o.references) {
    if (!filled_text(reference.value) || !filled_text(reference.source)) return false;
    if (!one_of(kRoles, reference.role)) return false;
    if (reference.origin != "list" && reference.origin != "detail") return false;
    auto [at, added] = value_by_role.emplace(reference.role, reference.value);
    if (!added && at->second != reference.value) return false;
  }
  const auto ask = value_by_role.find("ask");
  const auto order = value_by_role.find("order");
  if (ask != value_by_role.end() && order != value_by_role.end() && ask->second != order->second) return false;
  if (!cycle_ok(o.list_cycle) || !cycle_ok(o.detail_cycle)) return false;
  if (o.list_cycle && o.detail_cycle && o.list_cycle->absolute != o.detail_cycle->absolute) return false;
  for (const auto* evidence : {&o.list_trade_date, &o.detail_trade_date, &o.list_settled_date, &o.detail_settled_date})
    if (!date_evidence_ok(*evidence)) return false;
  return true;
}

}  // namespace

LedgerStatus ledger_reference_check(const LedgerObservation& row) {
  if (!check(row)) return ledger_fail(kInvalidData);
  return {};
}

bool ledger_ship_deadline_valid(std::string_view text) {
  if (text.size() > 40) return false;
  auto instant = base::rfc3339_parse(text);
  if (!instant || instant->leap_second) return false;
  auto again = base::rfc3339_utc_text(base::UtcInstant{instant->seconds, 0, false}, base::UtcSuffix::z);
  return again && *again == text;
}

bool observation_dates_confirmed(const LedgerObservation& row) {
  const auto& trade = row.detail_trade_date ? row.detail_trade_date : row.list_trade_date;
  if (trade ? row.sale_date != trade->business_day : row.sale_date.has_value()) return false;
  if (row.status != "settled") return true;
  const auto& settled = row.detail_settled_date ? row.detail_settled_date : row.list_settled_date;
  return settled && row.settled_date == settled->business_day;
}

}  // namespace nivra::legacy
