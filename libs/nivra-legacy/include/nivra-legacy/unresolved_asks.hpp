#pragma once
// Asks that the newest whole-listing receipts left unresolved and that no later
// observation has named since: the unresolved ask map, and the test of one observation
// against it.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "nivra-base/sqlite.hpp"
#include "nivra-legacy/ledger_error.hpp"
#include "nivra-legacy/overlay_records.hpp"

namespace nivra::legacy {

using AskKey = std::pair<std::string, std::string>;  // (kind, ask number)
// Ask -> the latest reading that listed it as unresolved.
using UnresolvedAskMap = std::map<AskKey, std::int64_t>;

// "selling:" or "inventory:" then 1 to 20 digits, the first not "0".
std::optional<AskKey> unresolved_ask_id_parse(std::string_view text);

// Gathers the asks the receipts of the keep window list as unresolved, then drops each
// one a newer observation in `latest` names by an "order" or "ask" reference. Empty
// without the whole-listing table. In the caller's transaction; RECONCILIATION_FAILED
// for a listing receipt that does not check out, STORAGE_ERROR.
LedgerResult<UnresolvedAskMap> kream_unresolved_asks(base::Db& db, const LegacyScope& scope,
                                                     const std::map<AskKey, LedgerObservation>& latest);

// The first ask of `row` (by an "order" or "ask" reference of its own kind) that the map holds.
std::optional<AskKey> kream_unresolved_ref_find(const LedgerObservation& row, const UnresolvedAskMap& map);

}  // namespace nivra::legacy
