#pragma once
// The status history of one marketplace trade as the overlay compaction keeps it: one
// span per (kind, status) with its first and last observation time, and the distinct
// sale prices, fees and payouts seen while the trade was settled.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "nivra-legacy/ledger_json.hpp"

namespace nivra::legacy {

// Three lists of signed integers, written as an array of exactly three arrays (no
// object form): fewer elements fail as a short array, a fourth as trailing content.
struct I64ListTriple {
  std::array<std::vector<std::int64_t>, 3> lists;
  friend bool operator==(const I64ListTriple&, const I64ListTriple&) = default;
};
template <>
struct LedgerValue<I64ListTriple> {
  static base::JsonStatus read(base::JsonReader& reader, I64ListTriple& out);
  static void write(base::JsonWriter& writer, const I64ListTriple& value);
};

struct HistorySpan {
  std::string kind;
  std::string status;
  std::int64_t first = 0;
  std::int64_t last = 0;
  friend bool operator==(const HistorySpan&, const HistorySpan&) = default;
};

struct HistoryAcc {
  std::vector<HistorySpan> spans;
  I64ListTriple settled;  // sale prices, fees, payouts
  friend bool operator==(const HistoryAcc&, const HistoryAcc&) = default;
};

NIVRA_LEDGER_RECORD(HistorySpan);
NIVRA_LEDGER_RECORD(HistoryAcc);

// Spans strictly ascending by kind then status (bytes), each with 1 <= first <= last;
// each settled list at most two values, ascending when two.
bool history_acc_is_valid(const HistoryAcc& history);

}  // namespace nivra::legacy
