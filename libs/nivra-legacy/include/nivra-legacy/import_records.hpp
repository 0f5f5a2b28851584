#pragma once
// The records of one ledger import: its request, its result with the reconciliation of
// source and stored data, and the summary of a snapshot they compare.
#include <cstdint>
#include <map>
#include <string>

#include "nivra-legacy/ledger_json.hpp"
#include "nivra-legacy/scope.hpp"

namespace nivra::legacy {

// The sum of the amounts that were present (decimal text) and how many were absent.
struct AmountTotal {
  std::string known = "0";
  std::uint64_t unknown = 0;
  friend bool operator==(const AmountTotal&, const AmountTotal&) = default;
};

// A count map: text keys in byte order, unsigned counts.
using CountMap = std::map<std::string, std::uint64_t, std::less<>>;

struct LegacySummary {
  CountMap table_counts;
  CountMap unit_statuses;
  AmountTotal purchase_cost;
  AmountTotal sale_price;
  AmountTotal payout;
  AmountTotal fee;
  std::uint64_t orphan_count = 0;
  std::uint64_t open_review_count = 0;
  std::uint64_t unknown_sale_dates = 0;
  std::uint64_t deleted_units = 0;
  std::uint64_t current_inventory = 0;
  friend bool operator==(const LegacySummary&, const LegacySummary&) = default;
};

struct ApplyRequest {
  LegacyScope scope;
  std::string command_id;
  std::int64_t expected_revision = 0;
  std::string expected_fingerprint;
  friend bool operator==(const ApplyRequest&, const ApplyRequest&) = default;
};

struct Reconciliation {
  LegacySummary source_summary;
  LegacySummary target_summary;
  std::string source_digest;
  std::string target_digest;
  std::uint64_t difference_count = 0;
  friend bool operator==(const Reconciliation&, const Reconciliation&) = default;
};

struct ApplyResult {
  std::int64_t revision = 0;
  std::string fingerprint;
  std::string data_digest;
  Reconciliation reconciliation;
  bool replayed = false;
  friend bool operator==(const ApplyResult&, const ApplyResult&) = default;
};

template <> struct LedgerRecord<AmountTotal> { static const base::RecordSpec<AmountTotal>& spec(); };
template <> struct LedgerRecord<LegacySummary> { static const base::RecordSpec<LegacySummary>& spec(); };
template <> struct LedgerRecord<ApplyRequest> { static const base::RecordSpec<ApplyRequest>& spec(); };
template <> struct LedgerRecord<Reconciliation> { static const base::RecordSpec<Reconciliation>& spec(); };
template <> struct LedgerRecord<ApplyResult> { static const base::RecordSpec<ApplyResult>& spec(); };

// The request hash: lowercase hex SHA-256 of the request's compact text.
LedgerResult<std::string> legacy_apply_request_digest(const ApplyRequest& request);

// A result as the ledger records it: no differences, and one digest and one summary on
// both sides.
bool apply_result_clean(const ApplyResult& result);

}  // namespace nivra::legacy
