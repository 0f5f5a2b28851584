#pragma once
// The one check every observed row passes on its way into or out of the overlay: known
// kinds and statuses, the members a status excludes, times, amounts, dates, digests,
// references, and the agreement of the date and cycle evidence. Pure; the only failure
// is INVALID_DATA.
#include <string_view>

#include "nivra-legacy/ledger_error.hpp"
#include "nivra-legacy/overlay_records.hpp"

namespace nivra::legacy {

// Nothing when the row is well formed; INVALID_DATA at the first rule it breaks.
LedgerStatus ledger_reference_check(const LedgerObservation& row);

// A ship deadline: at most 40 bytes, an RFC 3339 time with no leap second in years
// 0000-9999, written exactly as its UTC instant renders with whole seconds and "Z"
// (so "+00:00", a fraction and a lower-case "t" are refused).
bool ledger_ship_deadline_valid(std::string_view text);

// Whether the row's dates agree with its date evidence (the detail reading before the
// list reading): with trade-date evidence the sale date equals its business day, without
// it there is no sale date; a "settled" row also needs settlement evidence and a settled
// date equal to its business day.
bool observation_dates_confirmed(const LedgerObservation& row);

}  // namespace nivra::legacy
