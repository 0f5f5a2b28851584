#include "nivra-legacy/snapshot.hpp"

#include <algorithm>

#include "nivra-legacy/ledger_checks.hpp"
#include "nivra-legacy/ledger_rows.hpp"

namespace nivra::legacy {

namespace {

std::unexpected<LedgerError> err(const LedgerError& e) { return std::unexpected(e); }

template <class T>
LedgerResult<std::vector<T>> decode_bodies(const std::vector<std::string>& bodies) {
  std::vector<T> out;
  out.reserve(bodies.size());
  // Each body is read straight into its place in the list (the large lists hold
  // records of many texts, where moving them through the intermediate results costs).
  for (const auto& body : bodies) {
    T& record = out.emplace_back();
    auto ok = base::json_read_whole(body, ledger_read_policy(),
                                    [&](base::JsonReader& reader) { return ledger_read_value(reader, record); });
    if (!ok) return ledger_fail(kInvalidData);
  }
  return out;
}

// Texts compare as unsigned bytes, a prefix first: std::string's own order.
template <class T>
void sort_by_trade(std::vector<T>& list) {
  std::stable_sort(list.begin(), list.end(), [](const T& a, const T& b) {
    return std::tie(a.kind, a.external_id) < std::tie(b.kind, b.external_id);
  });
}

LedgerResult<std::int64_t> revision_or_zero(LegacyStore& store, std::string_view sql, const std::string& key) {
  auto revision = ledger_query_i64(store.db(), sql, {key});
  if (!revision) return err(revision.error());
  return revision->value_or(0);
}

// The effective sales once the scope has an overlay: overlay rows, then initial-inventory
// rows without an overlay row of the same key, then migrated rows without either.
constexpr std::string_view kEffectiveSales =
    "SELECT record_key,body,body_digest FROM ledger_overlay_records WHERE scope_key=?1 AND kind=?2 UNION ALL "
    "SELECT i.record_key,i.body,i.body_digest FROM initial_inventory_records i WHERE i.scope_key=?1 AND i.kind=?2 "
    "AND NOT EXISTS(SELECT 1 FROM ledger_overlay_records o WHERE o.scope_key=i.scope_key AND o.kind=i.kind AND "
    "o.record_key=i.record_key) UNION ALL SELECT b.record_key,b.body,NULL FROM legacy_records b WHERE "
    "b.scope_key=?1 AND b.kind=?2 AND NOT EXISTS(SELECT 1 FROM ledger_overlay_records o WHERE "
    "o.scope_key=b.scope_key AND o.kind=b.kind AND o.record_key=b.record_key) AND NOT EXISTS(SELECT 1 FROM "
    "initial_inventory_records i WHERE i.scope_key=b.scope_key AND i.kind=b.kind AND i.record_key=b.record_key)";

}  // namespace

std::string_view overlay_merged_records_sql() { return kEffectiveSales; }

template <class T>
LedgerResult<std::vector<T>> legacy_records_read(LegacyStore& store, const std::string& scope_key,
                                                 std::string_view kind) {
  // Each body is decoded as its row is read, so the bodies are never held all at once;
  // a body that does not decode is reported only once every row has been read, as a
  // failure to read the rows comes first.
  std::vector<T> out;
  bool undecodable = false;
  auto rows = ledger_query_rows(
      store.db(), "SELECT body FROM legacy_records WHERE scope_key=? AND kind=? ORDER BY record_key",
      {scope_key, kind}, [&](const base::Stmt& s) -> base::Result<bool> {
        auto body = s.text(0);
        if (!body) return std::unexpected(body.error());
        if (undecodable) return true;
        T& record = out.emplace_back();
        auto ok = base::json_read_whole(*body, ledger_read_policy(),
                                        [&](base::JsonReader& reader) { return ledger_read_value(reader, record); });
        if (!ok) undecodable = true;
        return true;
      });
  if (!rows) return err(rows.error());
  if (undecodable) return ledger_fail(kInvalidData);
  return out;
}

template LedgerResult<std::vector<PhysicalUnit>> legacy_records_read(LegacyStore&, const std::string&, std::string_view);
template LedgerResult<std::vector<ExternalRef>> legacy_records_read(LegacyStore&, const std::string&, std::string_view);
template LedgerResult<std::vector<Sale>> legacy_records_read(LegacyStore&, const std::string&, std::string_view);
template LedgerResult<std::vector<Observation>> legacy_records_read(LegacyStore&, const std::string&, std::string_view);
template LedgerResult<std::vector<Review>> legacy_records_read(LegacyStore&, const std::string&, std::string_view);
template LedgerResult<std::vector<MarketState>> legacy_records_read(LegacyStore&, const std::string&, std::string_view);
template LedgerResult<std::vector<Candidate>> legacy_records_read(LegacyStore&, const std::string&, std::string_view);
template LedgerResult<std::vector<RequestRecord>> legacy_records_read(LegacyStore&, const std::string&, std::string_view);
template LedgerResult<std::vector<ImportRow>> legacy_records_read(LegacyStore&, const std::string&, std::string_view);
template LedgerResult<std::vector<RestockRequest>> legacy_records_read(LegacyStore&, const std::string&, std::string_view);
template LedgerResult<std::vector<TemplateRow>> legacy_records_read(LegacyStore&, const std::string&, std::string_view);

LedgerResult<std::optional<LegacySnapshot>> legacy_snapshot_read(LegacyStore& store, const LegacyScope& scope) {
  auto key = ledger_scope_key_checked(scope);
  if (!key) return err(key.error());
  auto schema = ledger_query_text(
      store.db(),
      "SELECT schema_name FROM legacy_scopes WHERE scope_key=? AND workspace=? AND owner_hash=? AND account_hash=?",
      {*key, scope.workspace, scope.owner_hash, scope.account_hash});
  if (!schema) return err(schema.error());
  if (!*schema) return std::optional<LegacySnapshot>{};
  LegacySnapshot snapshot;
  snapshot.scope = scope;
  snapshot.schema = std::move(**schema);
  bool failed = false;
  LedgerError failure;
  auto read = [&]<class T>(std::vector<T>& out, std::string_view kind) {
    if (failed) return;
    auto records = legacy_records_read<T>(store, *key, kind);
    if (!records) {
      failed = true;
      failure = records.error();
      return;
    }
    out = std::move(*records);
  };
  read(snapshot.units, "units");
  read(snapshot.external_refs, "externalRefs");
  read(snapshot.sales, "sales");
  read(snapshot.observations, "observations");
  read(snapshot.reviews, "reviews");
  read(snapshot.market_states, "marketStates");
  read(snapshot.candidates, "candidates");
  read(snapshot.requests, "requests");
  read(snapshot.import_rows, "importRows");
  read(snapshot.restock_requests, "restockRequests");
  read(snapshot.template_rows, "templateRows");
  if (failed) return err(failure);
  sort_by_trade(snapshot.external_refs);
  sort_by_trade(snapshot.sales);
  sort_by_trade(snapshot.market_states);
  sort_by_trade(snapshot.candidates);
  std::stable_sort(snapshot.import_rows.begin(), snapshot.import_rows.end(), [](const ImportRow& a, const ImportRow& b) {
    return std::tie(a.file_hash, a.sheet_name, a.row_number) < std::tie(b.file_hash, b.sheet_name, b.row_number);
  });
  return std::optional<LegacySnapshot>(std::move(snapshot));
}

LedgerResult<std::int64_t> legacy_scope_revision(LegacyStore& store, const LegacyScope& scope) {
  auto key = ledger_scope_key_checked(scope);
  if (!key) return err(key.error());
  return revision_or_zero(store, "SELECT revision FROM legacy_scopes WHERE scope_key=?", *key);
}

LedgerResult<std::int64_t> overlay_scope_revision(LegacyStore& store, const LegacyScope& scope) {
  auto key = ledger_scope_key_checked(scope);
  if (!key) return err(key.error());
  auto revision = ledger_query_i64(
      store.db(),
      "SELECT revision FROM ledger_overlay_scopes WHERE scope_key=? AND workspace=? AND owner_hash=? AND account_hash=?",
      {*key, scope.workspace, scope.owner_hash, scope.account_hash});
  if (!revision) return err(revision.error());
  if (revision->value_or(0) < 0) return ledger_fail(kReconciliationFailed);
  return revision->value_or(0);
}

LedgerResult<LegacySalesPage> legacy_sales_view(LegacyStore& store, const LegacyScope& scope, std::uint64_t offset,
                                                std::uint64_t limit, const UnresolvedTradesRead& unresolved) {
  auto overlay_revision = overlay_scope_revision(store, scope);
  if (!overlay_revision) return err(overlay_revision.error());
  if (limit < 1 || limit > kSalesViewMaxLimit || offset > kSalesViewMaxOffset) return ledger_fail(kLimitExceeded);
  auto key = ledger_scope_key_checked(scope);
  if (!key) return err(key.error());
  auto tx = ledger_storage(base::Tx::begin(store.db(), base::TxMode::kDeferred));
  if (!tx) return err(tx.error());
  base::Db& db = store.db();
  const auto page_limit = static_cast<std::int64_t>(limit);
  const auto page_offset = static_cast<std::int64_t>(offset);
  LegacySalesPage page;
  std::set<TradeKey> masked;
  if (*overlay_revision == 0) {
    auto total = ledger_query_i64(db, "SELECT count(*) FROM legacy_records WHERE scope_key=? AND kind=?", {*key, "sales"});
    if (!total) return err(total.error());
    page.total = total->value_or(0);
    auto bodies = ledger_query_rows(
        db, "SELECT body FROM legacy_records WHERE scope_key=? AND kind=? ORDER BY record_key LIMIT ? OFFSET ?",
        {*key, "sales", page_limit, page_offset}, [](const base::Stmt& s) { return s.text(0); });
    if (!bodies) return err(bodies.error());
    auto sales = decode_bodies<Sale>(*bodies);
    if (!sales) return err(sales.error());
    page.items = std::move(*sales);
    auto revision = revision_or_zero(store, "SELECT revision FROM legacy_scopes WHERE scope_key=?", *key);
    if (!revision) return err(revision.error());
    page.revision = *revision;
  } else {
    const std::string effective(kEffectiveSales);
    auto total = ledger_query_i64(db, "SELECT count(*) FROM (" + effective + ")", {*key, "sales"});
    if (!total) return err(total.error());
    page.total = total->value_or(0);
    auto rows = ledger_query_rows(
        db, "SELECT body,body_digest FROM (" + effective + ") ORDER BY record_key LIMIT ?3 OFFSET ?4",
        {*key, "sales", page_limit, page_offset},
        [](const base::Stmt& s) -> base::Result<std::pair<std::string, std::optional<std::string>>> {
          auto body = s.text(0);
          if (!body) return std::unexpected(body.error());
          auto digest = s.text_opt(1);
          if (!digest) return std::unexpected(digest.error());
          return std::pair{std::move(*body), std::move(*digest)};
        });
    if (!rows) return err(rows.error());
    for (const auto& [body, digest] : *rows) {
      if (digest && ledger_digest_hex(body) != *digest) return ledger_fail(kReconciliationFailed);
      auto sale = ledger_decode<Sale>(body, kInvalidData);
      if (!sale) return err(sale.error());
      page.items.push_back(std::move(*sale));
    }
    auto legacy_revision = revision_or_zero(store, "SELECT revision FROM legacy_scopes WHERE scope_key=?", *key);
    if (!legacy_revision) return err(legacy_revision.error());
    auto overlay = revision_or_zero(store, "SELECT revision FROM ledger_overlay_scopes WHERE scope_key=?", *key);
    if (!overlay) return err(overlay.error());
    if (__builtin_add_overflow(*legacy_revision, *overlay, &page.revision)) return ledger_fail(kLimitExceeded);
    auto trades = unresolved(store, scope);
    if (!trades) return err(trades.error());
    masked = std::move(*trades);
  }
  if (auto ok = ledger_tx_commit(store.guard(), *tx); !ok) return err(ok.error());
  for (auto& sale : page.items) {
    if (!masked.contains(TradeKey{sale.kind, sale.external_id})) continue;
    sale.sale_price.reset();
    sale.payout.reset();
    sale.fee.reset();
    sale.sale_date.reset();
    sale.settled_date.reset();
    sale.detail_unconfirmed = true;
  }
  return page;
}

}  // namespace nivra::legacy
