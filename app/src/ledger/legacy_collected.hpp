#pragma once
// The ledger's commands over the marketplace data that collection runs recorded:
// `kream_holdings` (what the marketplace holds of the seller's items) and
// `sales_overview` (a page of the seller's marketplace sales with their totals), and the
// reader through which `inventory_sale_sync` takes the observed sales. All three run in
// one guarded frame: a signed-in caller bound to the requested workspace, the binding
// checked when the request is read, around the blocking work and before the reply, and
// the scope taken in the work compared with the one taken at the request.
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "command/admission.hpp"
#include "command/auth_gate.hpp"
#include "command/command_handler.hpp"
#include "inventory/ledger_reader.hpp"
#include "nivra-legacy/repository.hpp"

namespace nivra::app {

inline constexpr std::string_view kHoldingsStorageCode = "HOLDINGS_STORAGE";
inline constexpr std::string_view kCollectionStatusMessage = "수집 상태를 확인하지 못했습니다.";

// The ledger's commit guard for a bound caller: the binding is checked under the
// connection lock and the COMMIT runs while that lock is held.
legacy::LedgerCommitGuard ledger_commit_admission(const CheckedBinding& binding);

// {workspace, authorityGeneration, source "collectedKream", revision, lastObservedAt,
// wholeSyncedAt, rows, counts, goneRows, unconfirmedRows}. Empty holdings without a
// ledger file; HOLDINGS_STORAGE when the file cannot be opened or read as a ledger.
base::Result<std::string> kream_holdings(const CommandAuth& auth, const LedgerState& ledger,
                                         const std::shared_ptr<ConnectionState>& connection, Admission& admission,
                                         std::string_view payload);

// {workspace, authorityGeneration, source, revision, lastObservedAt, rows, page, totals,
// ledgerComplete, ledgerReady, collection, collectionStateConsistent}. The payload
// {workspace, offset?, limit?, expectedRevision?} (INVALID_INPUT past the paging
// bounds, or for a later page without a revision); the empty page without a ledger file
// (REVISION_CONFLICT for an expected revision other than 0); the ledger's own errors.
base::Result<std::string> sales_overview(const CommandAuth& auth, const LedgerState& ledger,
                                         const std::shared_ptr<ConnectionState>& connection, Admission& admission,
                                         std::string_view payload);

// The sale sync's reader of the ledger: the scope's selling trades that the marketplace
// sold or that fell through, through a read-only open guarded by the binding.
std::shared_ptr<LedgerSaleReader> ledger_sale_reader();

// The handlers of `kream_holdings` and `sales_overview`.
std::span<const CommandHandler> collected_view_handlers();

}  // namespace nivra::app
