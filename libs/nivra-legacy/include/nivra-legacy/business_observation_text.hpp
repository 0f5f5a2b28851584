#pragma once
// The list text of business observations that the overlay digests: a compact JSON
// array of each observation's stored text, in list order (never sorted), written
// through the bounded ledger body.
#include <vector>

#include "nivra-legacy/ledger_json.hpp"
#include "nivra-market/business_observation.hpp"

namespace nivra::legacy {

// Appends the array to `body`. LIMIT_EXCEEDED when a piece would take the body past
// its cap (the pieces before it stay), INVALID_DATA for any other failure.
LedgerStatus business_observation_list_write_bounded(BoundedLedgerBody& body,
                                                     const std::vector<market::BusinessObservation>& list);

}  // namespace nivra::legacy
