#include "nivra-legacy/overlay_whole_summary.hpp"

#include <limits>

#include "nivra-base/sha256.hpp"
#include "nivra-legacy/ledger_schema.hpp"

namespace nivra::legacy {

namespace {

constexpr std::string_view kScanSql =
    "SELECT receipt_id,result,result_digest,instr(request_body,'\"unresolvedAskIds\"')>0,"
    "instr(request_body,'\"activeOnly\":true')>0 FROM ledger_overlay_whole_receipts WHERE scope_key=?1 ORDER BY "
    "rowid DESC";

// A lowercase hex SHA-256 is 64 characters; a longer stored digest cannot match.
constexpr std::size_t kDigestCap = 64;

std::unexpected<LedgerError> storage() { return std::unexpected(ledger_error_storage()); }

// A capped text column: over the cap is a stored value that cannot be what it should
// (RECONCILIATION_FAILED); any other failure is SQLite's (STORAGE_ERROR).
LedgerResult<std::string> capped_text(const base::Stmt& stmt, int col, std::size_t cap) {
  auto text = stmt.text(col, cap);
  if (text) return std::move(*text);
  if (text.error().message == base::kSqliteTextOverCapMessage) return ledger_fail(kReconciliationFailed);
  return storage();
}

}  // namespace

LedgerResult<std::vector<StoredReceiptSummary>> overlay_whole_receipts_scan(base::Db& db, std::string_view scope_key,
                                                                          const WholeReceiptRevisionReader& read) {
  auto stmt = db.prepare(kScanSql);
  if (!stmt || !stmt->bind({scope_key})) return storage();
  std::vector<StoredReceiptSummary> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return storage();
    if (!*row) return out;
    if (static_cast<std::int64_t>(out.size()) >= kLedgerRowLimit) return ledger_fail(kLimitExceeded);
    StoredReceiptSummary summary;
    auto id = stmt->text(0);
    if (!id) return storage();
    summary.receipt_id = std::move(*id);
    auto result = capped_text(*stmt, 1, kWholeResultCap);
    if (!result) return std::unexpected(result.error());
    auto digest = capped_text(*stmt, 2, kDigestCap);
    if (!digest) return std::unexpected(digest.error());
    auto unresolved = stmt->flag(3);
    auto active = stmt->flag(4);
    if (!unresolved || !active) return storage();
    if (base::sha256_hex(*result) != *digest) return ledger_fail(kReconciliationFailed);
    auto revision = read(*result);
    if (!revision) return ledger_fail(kReconciliationFailed);
    summary.overlay_revision = *revision;
    summary.has_unresolved_ask_ids = *unresolved;
    summary.active_only = *active;
    out.push_back(std::move(summary));
  }
}

std::size_t overlay_whole_keep_window(std::span<const StoredReceiptSummary> summaries) {
  for (std::size_t k = 0; k + 1 < summaries.size(); ++k) {
    const auto& newer = summaries[k];
    const auto& older = summaries[k + 1];
    if (newer.active_only || older.active_only) continue;
    if (older.overlay_revision == std::numeric_limits<std::int64_t>::max()) continue;
    if (older.overlay_revision + 1 == newer.overlay_revision) return k + 2;
  }
  return summaries.size();
}

bool overlay_whole_receipt_unresolved(std::span<const StoredReceiptSummary> summaries, std::string_view receipt_id) {
  for (const auto& summary : summaries)
    if (summary.receipt_id == receipt_id && summary.has_unresolved_ask_ids) return true;
  return false;
}

}  // namespace nivra::legacy
