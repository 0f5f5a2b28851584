#include "collection/ledger_sync.hpp"

#include <array>
#include <tuple>

#include "collection/collection_engine.hpp"
#include "collection/collection_failure_codes.hpp"
#include "nivra-base/guarded.hpp"
#include "nivra-base/sqlite.hpp"
#include "nivra-legacy/overlay_batch_apply.hpp"
#include "nivra-legacy/ledger_json.hpp"
#include "nivra-legacy/ledger_rows.hpp"
#include "nivra-legacy/overlay_scope.hpp"
#include "nivra-legacy/scope.hpp"

namespace nivra::app {

namespace {

// The ledger's names of the reference roles, by the normalization's role number.
constexpr std::array<std::string_view, 6> kRoleNames = {"ask", "order", "oid", "storage_ref", "storage_id",
                                                         "inventory_id"};

std::optional<legacy::LedgerDateEvidence> date_of(const std::optional<market::Date>& date) {
  if (!date) return std::nullopt;
  return legacy::LedgerDateEvidence{date->source, date->original, date->business_day};
}

std::optional<legacy::LedgerCycleEvidence> cycle_of(const std::optional<market::Cycle>& cycle) {
  if (!cycle) return std::nullopt;
  return legacy::LedgerCycleEvidence{cycle->original, cycle->absolute};
}

}  // namespace

legacy::LedgerObservation ledger_sync_typed_row(const market::TradeEvidenceRow& t) {
  legacy::LedgerObservation o;
  const auto& b = t.row;
  o.kind = b.kind;
  o.external_id = b.external_id;
  o.product_id = b.product_id.value_or("");
  o.product_name = b.product_name.value_or("");
  o.model_code = b.model_code.value_or("");
  o.size = b.size.value_or("");
  o.status = b.status;
  o.cancel_reason = b.cancel_reason;
  o.sale_price = b.sale_price;
  o.fee = b.fee;
  o.payout = b.payout;
  o.sale_date = b.sale_date;
  o.settled_date = b.settled_date;
  o.observed_at = b.observed_at;
  for (const auto& r : t.references)
    o.references.push_back(legacy::LedgerReference{
        std::string(r.role < kRoleNames.size() ? kRoleNames[r.role] : std::string_view("other")), r.value, r.source,
        r.origin == 0 ? "list" : "detail"});
  o.list_cycle = cycle_of(t.list_cycle);
  o.detail_cycle = cycle_of(t.detail_cycle);
  o.list_trade_date = date_of(t.list_trade_date);
  o.detail_trade_date = date_of(t.detail_trade_date);
  o.list_settled_date = date_of(t.list_settled_date);
  o.detail_settled_date = date_of(t.detail_settled_date);
  o.list_observed_at = t.list_observed_at_seconds;
  o.detail_observed_at = t.detail_observed_at_seconds;
  o.business_digest = t.business_material_digest;
  o.evidence_digest = t.evidence_digest;
  o.ship_deadline = t.ship_deadline;
  return o;
}

std::vector<legacy::LedgerObservation> ledger_sync_typed_rows(std::span<const market::TradeEvidenceRow> rows) {
  std::vector<legacy::LedgerObservation> out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back(ledger_sync_typed_row(row));
  return out;
}

std::vector<legacy::LedgerObservation> ledger_sync_rows_prepare(const LedgerSyncRowMap& rows) {
  std::vector<legacy::LedgerObservation> out;
  out.reserve(rows.size());
  for (const auto& [key, row] : rows) out.push_back(row);
  return out;
}

bool ledger_sync_rows_out_of_order(std::span<const market::BusinessObservation> observations) {
  for (std::size_t i = 1; i < observations.size(); ++i) {
    const auto& a = observations[i - 1];
    const auto& b = observations[i];
    if (std::tie(a.kind, a.external_id) >= std::tie(b.kind, b.external_id)) return true;
  }
  return false;
}

legacy::LedgerOverlayBatch collection_page_batch(const market::MarketScope& scope, const market::MarketRunRecord& run,
                                                 const market::VerifiedTypedPair& pair,
                                                 const std::string& binding_digest, std::int64_t expected_revision,
                                                 const std::optional<std::string>& expected_base) {
  legacy::LedgerOverlayBatch batch;
  batch.scope = legacy::LegacyScope{scope.workspace, scope.owner_hash, scope.account_hash};
  batch.batch_id = pair.receipt.stable_id;
  batch.page_receipt_id = pair.receipt.stable_id;
  batch.run_id = run.run_id;
  batch.page_receipt_digest = pair.receipt_digest;
  batch.native_binding_digest = binding_digest;
  batch.expected_overlay_revision = expected_revision;
  batch.expected_base_digest = expected_base;
  batch.rows = ledger_sync_typed_rows(pair.rows);
  return batch;
}

namespace {
base::Result<std::optional<legacy::LedgerOverlayBatch>> stored_page_request(legacy::LegacyStore& ledger,
                                                                           const legacy::LegacyScope& scope,
                                                                           std::string_view batch_id);
}  // namespace

base::Result<legacy::LedgerOverlayReceipt> collection_page_batch_apply(legacy::LegacyStore& ledger,
                                                                       const legacy::LedgerOverlayBatch& batch) {
  // A page already applied is asked at the revision and base it was applied at, so
  // batches applied since do not make it a conflict. The apply answers a batch id
  // already applied with the same request from its stored receipt (replayed, nothing
  // written) and refuses one stored for another request.
  auto stored = stored_page_request(ledger, batch.scope, batch.batch_id);
  if (!stored) return collection_fail(collection_ledger_error(stored.error().code));
  legacy::LedgerOverlayBatch asked = batch;
  if (*stored) {
    asked.expected_overlay_revision = (*stored)->expected_overlay_revision;
    asked.expected_base_digest = (*stored)->expected_base_digest;
  }
  auto applied = legacy::overlay_batch_apply(ledger, asked);
  if (!applied) return collection_fail(collection_ledger_error(applied.error().code));
  return std::move(*applied);
}

std::string_view collection_ledger_error(std::string_view code) {
  namespace cc = collection_code;
  if (code == "CANCELLED" || code == "AUTH_REQUIRED" || code == cc::kCancelled) return cc::kCancelled;
  if (code == "INVALID_SCOPE" || code == "SCOPE_MISMATCH") return cc::kStale;
  if (code == "LIMIT_EXCEEDED") return cc::kLedgerLimit;
  if (code == "COMMAND_CONFLICT" || code == "REVISION_CONFLICT") return cc::kLedgerConflict;
  return cc::kLedgerUncertain;
}

namespace {

namespace cc = collection_code;

class CollectionLedgerGuard final : public base::CommitGuard {
 public:
  explicit CollectionLedgerGuard(CollectionConnection* connection) : connection_(connection) {}
  base::Status commit(base::Tx& tx) override {
    if (!connection_) {
      if (tx.commit()) return {};
      tx.rollback();
      return base::fail(std::string(cc::kStorageUncertain), "원장 저장을 확인하지 못했습니다.");
    }
    bool committed = false;
    auto held = connection_->commit_under([&]() -> base::Status {
      committed = static_cast<bool>(tx.commit());
      return {};
    });
    if (!held) {
      tx.rollback();
      return base::fail(std::string(cc::kCancelled), "수집 작업의 현재 연결을 확인하지 못했습니다.");
    }
    if (!committed) {
      tx.rollback();
      return base::fail(std::string(cc::kStorageUncertain), "원장 저장을 확인하지 못했습니다.");
    }
    return {};
  }

 private:
  CollectionConnection* connection_;
};

base::Guarded<LedgerCompactionMemo>& compaction_memo() {
  static base::Guarded<LedgerCompactionMemo> memo;
  return memo;
}

std::unexpected<base::Error> ledger_failed(const base::Error& ledger) {
  return collection_fail(collection_ledger_error(ledger.code));
}

constexpr std::uint64_t kMemoPressure = 700;  // per mille

// The request stored for (scope, batch id), none when no batch is stored under it.
base::Result<std::optional<legacy::LedgerOverlayBatch>> stored_page_request(legacy::LegacyStore& ledger,
                                                                           const legacy::LegacyScope& scope,
                                                                           std::string_view batch_id) {
  auto key = legacy::ledger_scope_key_checked(scope);
  if (!key) return std::unexpected(key.error());
  auto stmt = ledger.db().prepare("SELECT request_body FROM ledger_overlay_batches WHERE scope_key=? AND batch_id=?");
  if (!stmt || !stmt->bind({*key, std::string(batch_id)})) return base::fail("STORAGE_ERROR");
  auto row = stmt->step();
  if (!row) return base::fail("STORAGE_ERROR");
  if (!*row) return std::nullopt;
  auto body = stmt->text(0);
  if (!body) return base::fail("STORAGE_ERROR");
  auto request = legacy::ledger_decode<legacy::LedgerOverlayBatch>(*body, "OUTBOX_CORRUPT");
  if (!request) return std::unexpected(request.error());
  return std::optional(std::move(*request));
}

// The two facts of the scope's effective view a page batch is asked at: the overlay
// revision (0 before the first batch) and the migrated base's digest (none without a
// base). Only the scope rows are read; the batch apply reads and checks the whole
// view against them, so a page costs no read of every record.
struct ViewRevision {
  std::int64_t overlay_revision = 0;
  std::optional<std::string> base_digest;
};
base::Result<ViewRevision> view_revision_read(legacy::LegacyStore& ledger, const legacy::LegacyScope& scope) {
  auto key = legacy::ledger_scope_key_checked(scope);
  if (!key) return std::unexpected(key.error());
  const std::initializer_list<base::Param> row = {*key, scope.workspace, scope.owner_hash, scope.account_hash};
  auto base_digest = legacy::ledger_query_text(
      ledger.db(), "SELECT data_digest FROM legacy_scopes WHERE scope_key=? AND workspace=? AND owner_hash=? AND "
                   "account_hash=?", row);
  if (!base_digest) return std::unexpected(base_digest.error());
  auto overlay = legacy::ledger_query_i64(
      ledger.db(), "SELECT revision FROM ledger_overlay_scopes WHERE scope_key=? AND workspace=? AND owner_hash=? AND "
                   "account_hash=?", row);
  if (!overlay) return std::unexpected(overlay.error());
  return ViewRevision{overlay->value_or(0), std::move(*base_digest)};
}

}  // namespace

legacy::LedgerCommitGuard collection_ledger_guard(CollectionConnection* connection) {
  return std::make_shared<CollectionLedgerGuard>(connection);
}

void LedgerCompactionMemo::insert(Key key) {
  if (keys_.size() >= kMostKeys) keys_.clear();
  keys_.insert(std::move(key));
}

std::optional<std::set<std::string>> ledger_sync_runs_in_flight(const std::filesystem::path& market_store_path) {
  auto db = base::Db::open(market_store_path.string(), base::SqliteOpenOptions{base::SqliteOpenMode::kReadOnly});
  if (!db || !db->set_busy_timeout(500)) return std::nullopt;
  auto stmt = db->prepare("SELECT run_id FROM market_runs WHERE phase IN ('collecting','validated','applied')");
  if (!stmt) return std::nullopt;
  std::set<std::string> runs;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::nullopt;
    if (!*row) break;
    auto id = stmt->text(0);
    if (!id) return std::nullopt;
    runs.insert(std::move(*id));
  }
  return runs;
}

base::Status collection_ledger_compact(legacy::LegacyStore& ledger, const std::filesystem::path& market_store_path,
                                       const legacy::LegacyScope& scope, std::string_view run_id,
                                       legacy::CompactionMode mode) {
  auto runs = ledger_sync_runs_in_flight(market_store_path);
  if (!runs) return {};
  runs->insert(std::string(run_id));
  const bool memo_mode = mode == legacy::CompactionMode::kAutomatic;
  LedgerCompactionMemo::Key key;
  if (memo_mode) {
    std::string joined;
    for (const auto& run : *runs) {
      if (!joined.empty()) joined += '\n';
      joined += run;
    }
    key = {std::string(run_id), std::move(joined)};
    if (auto memo = compaction_memo().try_lock(); memo && !memo->poisoned() && (*memo)->contains(key)) return {};
  }
  auto remember = [&] {
    if (!memo_mode) return;
    auto memo = compaction_memo().lock_any();
    if (!memo.poisoned()) memo->insert(std::move(key));
  };
  auto result = legacy::overlay_compaction_run(ledger, scope, *runs, mode);
  if (!result) {
    if (collection_ledger_error(result.error().code) == cc::kCancelled) return collection_fail(cc::kCancelled);
    remember();
    return {};
  }
  const bool reduced = result->pressure_after < result->pressure_before || result->bytes_after < result->bytes_before;
  if (result->pressure_before >= kMemoPressure && (!result->compacted || !reduced)) remember();
  return {};
}

base::Result<std::optional<legacy::LedgerOverlayReceipt>> collection_ledger_sync_run(
    const LedgerSyncTarget& target, const market::MarketScope& run_scope, const market::MarketRunRecord& run,
    const market::VerifiedTypedPair& page) {
  if (run.scope != run_scope || run_scope.generation != target.connection_generation)
    return collection_fail(cc::kCancelled);
  if (page.rows.empty()) return std::nullopt;
  const legacy::LegacyScope scope{run_scope.workspace, run_scope.owner_hash, run_scope.account_hash};
  std::optional<legacy::LegacyStore> opened;
  legacy::LegacyStore* ledger = target.ledger;
  if (ledger) {
    ledger->set_guard(target.guard);
  } else {
    const std::filesystem::path ledger_path = target.market_store_path.parent_path() / "legacy.sqlite3";
    auto open = legacy::legacy_store_open(ledger_path.string(), target.guard);
    if (!open) return ledger_failed(open.error());
    ledger = &opened.emplace(std::move(*open));
  }
  if (auto ok = collection_ledger_compact(*ledger, target.market_store_path, scope, run.run_id,
                                          legacy::CompactionMode::kAutomatic);
      !ok)
    return std::unexpected(ok.error());
  ViewRevision view;
  {
    auto tx = legacy::ledger_tx_begin(*ledger);
    if (!tx) return ledger_failed(tx.error());
    auto read = view_revision_read(*ledger, scope);
    if (!read) return ledger_failed(read.error());
    view = std::move(*read);
    if (auto ok = legacy::ledger_tx_commit(ledger->guard(), *tx); !ok) return ledger_failed(ok.error());
  }
  auto binding_digest = legacy::overlay_native_binding_digest(run_scope);
  if (!binding_digest) return collection_fail(cc::kInternal);
  const auto batch =
      collection_page_batch(run_scope, run, page, *binding_digest, view.overlay_revision, view.base_digest);
  auto receipt = collection_page_batch_apply(*ledger, batch);
  if (!receipt) return std::unexpected(receipt.error());
  return std::optional(std::move(*receipt));
}

}  // namespace nivra::app

