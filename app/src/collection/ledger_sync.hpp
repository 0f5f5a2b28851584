#pragma once
// Ledger sync: the typed rows a collection run saved in the market store, handed to the
// sales ledger in legacy.sqlite3. Each saved page becomes one overlay batch whose batch
// id is the page's receipt id, so a page sent again is replayed from its stored receipt
// and never applied twice, and a changed page under the same id is a conflict. Also the
// pieces the engine's whole-listing receipt is built from: the row conversion, the
// key-ordered row list, the order check, the compaction step and the error mapping
// (collection_ledger_error, declared with the engine).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nivra-base/error.hpp"
#include "nivra-legacy/overlay_compaction.hpp"
#include "nivra-legacy/overlay_records.hpp"
#include "nivra-legacy/repository.hpp"
#include "nivra-market/business_observation.hpp"
#include "nivra-market/market_records.hpp"
#include "nivra-market/stored_trade.hpp"
#include "nivra-market/trade_evidence.hpp"

namespace nivra::app {

class CollectionConnection;

// ---- rows ----

// One stored trade row as the ledger's observed row, member by member; the page's row
// index, page index, category, detail read time, list signature and listed ask stay
// behind.
legacy::LedgerObservation ledger_sync_typed_row(const market::TradeEvidenceRow& row);
// Every row of a page, same order.
std::vector<legacy::LedgerObservation> ledger_sync_typed_rows(std::span<const market::TradeEvidenceRow> rows);

// The converted rows of a whole run keyed by (kind, externalId); std::string compares
// bytewise, so the map's order is the byte order the whole-listing receipt wants.
using LedgerSyncRowMap = std::map<std::pair<std::string, std::string>, legacy::LedgerObservation>;
std::vector<legacy::LedgerObservation> ledger_sync_rows_prepare(const LedgerSyncRowMap& rows);
// True when some neighbouring pair is not strictly ascending by (kind, externalId),
// compared bytewise; fewer than two observations are in order.
bool ledger_sync_rows_out_of_order(std::span<const market::BusinessObservation> observations);

// ---- page batches ----

// The overlay batch of one saved page: batch and page receipt ids are the receipt's
// stable id; the expected revision and base digest are those of the view read before.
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

// The commit guard of a collection run's ledger writes: COMMIT runs under the
// connection lock only while the run still owns the connection (else the transaction
// is rolled back with COLLECTION_CANCELLED); a failed COMMIT is
// COLLECTION_STORAGE_UNCERTAIN. Without a connection it commits plainly.
legacy::LedgerCommitGuard collection_ledger_guard(CollectionConnection* connection);

// Where a page sync writes: the market store file (legacy.sqlite3 lies beside it), the
// connection's current session generation, and the run's commit guard. With `ledger`
// the sync writes through that open handle (its guard replaced by `guard`) instead of
// opening the file for the one page: a run keeps one handle for all its pages, so the
// ledger's verification of its open and of each apply is not repeated from scratch.
struct LedgerSyncTarget {
  std::filesystem::path market_store_path;
  std::uint64_t connection_generation = 0;
  legacy::LedgerCommitGuard guard;
  legacy::LegacyStore* ledger = nullptr;
};

// Hands one saved typed page to the ledger: COLLECTION_CANCELLED (before any store is
// opened) when the market run's scope is not the run scope or the run scope's
// generation is not the connection's; none for a page without rows (no store opened);
// else opens the ledger, runs the compaction step, reads the scope's view and applies
// the page's batch at its revision, answering the batch's receipt (`replayed` for a
// page already applied). Ledger failures map as collection_ledger_error says.
base::Result<std::optional<legacy::LedgerOverlayReceipt>> collection_ledger_sync_run(
    const LedgerSyncTarget& target, const market::MarketScope& run_scope, const market::MarketRunRecord& run,
    const market::VerifiedTypedPair& page);

// ---- compaction ----

// The memo of compaction attempts that did not reduce the overlay: keys of (run id,
// the newline-joined runs in flight). At most 256 keys; an insert into a full memo
// empties it first.
class LedgerCompactionMemo {
 public:
  static constexpr std::size_t kMostKeys = 256;
  using Key = std::pair<std::string, std::string>;
  bool contains(const Key& key) const { return keys_.contains(key); }
  void insert(Key key);
  std::size_t size() const { return keys_.size(); }

 private:
  std::set<Key> keys_;
};

// The compaction step before a page batch or a whole-listing receipt (mode automatic)
// and after a whole-listing receipt (mode eager, its result ignored by the caller):
// the runs in flight are read from the market store (read-only; when it cannot be
// read, nothing is compacted), the given run added, and the scope's overlay compacted
// keeping their batches. Answers COLLECTION_CANCELLED when the compaction was refused
// for the connection; every other failure is absorbed. In automatic mode a key that
// did not compact (a failure, or a full store the compaction did not reduce) goes into
// the process-wide memo, and a key already there skips the step.
base::Status collection_ledger_compact(legacy::LegacyStore& ledger, const std::filesystem::path& market_store_path,
                                       const legacy::LegacyScope& scope, std::string_view run_id,
                                       legacy::CompactionMode mode);

// The market runs in flight (phase collecting, validated or applied, every scope),
// sorted; none when the store cannot be opened or read within 500 ms.
std::optional<std::set<std::string>> ledger_sync_runs_in_flight(const std::filesystem::path& market_store_path);

}  // namespace nivra::app
