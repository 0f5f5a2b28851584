#pragma once
// Registering the selected rows of a returned template: one transaction that checks the
// request, answers a repeat of a stored command id from the store (COMMAND_CONFLICT for
// other content), checks the scope's live revision and ledger digest, builds the units
// and references, writes them with the request and import-row records, links each bound
// trade's market state to its unit, raises the live revision by one and stores the
// registration with its receipt and creation proof, read back and proved before the
// commit. Beside it, the three reads of registrations.
#include <optional>
#include <string_view>
#include <vector>

#include "nivra-legacy/initial_inventory_proof.hpp"
#include "nivra-legacy/initial_inventory_store.hpp"

namespace nivra::legacy {

// The receipt of the registration; a repeat of a stored request answers its stored
// receipt with `replayed` true.
LedgerResult<StoredReceipt> initial_inventory_store_register(
    LegacyStore& store, const StoredRequest& request,
    const InitialInventoryServices& services = initial_inventory_services_default());

LedgerResult<std::optional<StoredReceipt>> initial_inventory_receipt_tx(
    LegacyStore& store, const LegacyScope& scope, std::string_view command_id,
    const InitialInventoryServices& services = initial_inventory_services_default());
LedgerResult<std::vector<StoredReceipt>> initial_inventory_registrations_tx(
    LegacyStore& store, const LegacyScope& scope,
    const InitialInventoryServices& services = initial_inventory_services_default());
LedgerResult<std::vector<std::string>> initial_inventory_registered_rows_tx(
    LegacyStore& store, const LegacyScope& scope, std::string_view session_id,
    const InitialInventoryServices& services = initial_inventory_services_default());

}  // namespace nivra::legacy
