#pragma once
// A saved page's typed rows as the ledger's observed rows, and the page as one overlay
// batch of the ledger.
#include <cstdint>
#include <optional>
#include <string>

#include "nivra-base/error.hpp"
#include "nivra-legacy/overlay_records.hpp"
#include "nivra-legacy/repository.hpp"
#include "nivra-market/market_records.hpp"
#include "nivra-market/stored_trade.hpp"
#include "nivra-market/trade_evidence.hpp"

namespace nivra::app {

legacy::LedgerObservation ledger_sync_typed_row(const market::TradeEvidenceRow& row);

// The overlay batch of one saved page: batch and page receipt ids are the receipt's
// stable id; the expected revision and base digest are the view read before the batches.
legacy::LedgerOverlayBatch collection_page_batch(const market::MarketScope& scope, const market::MarketRunRecord& run,
                                                 const market::VerifiedTypedPair& pair,
                                                 const std::string& binding_digest, std::int64_t expected_revision,
                                                 const std::optional<std::string>& expected_base);

// Applies a page batch once: the stored result when the same batch id was applied with
// the same request (the ledger's revision does not move), else the apply. A batch id
// stored for a different request is COLLECTION_LEDGER_CONFLICT; other ledger codes map
// as collection_ledger_error says.
base::Result<legacy::LedgerOverlayReceipt> collection_page_batch_apply(legacy::LegacyStore& ledger,
                                                                       const legacy::LedgerOverlayBatch& batch);

}  // namespace nivra::app
