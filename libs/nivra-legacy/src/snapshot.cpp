#include "nivra-legacy/snapshot.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <type_traits>

#include "nivra-base/json_canonical.hpp"
#include "nivra-legacy/ledger_checks.hpp"
#include "nivra-legacy/ledger_rows.hpp"

namespace nivra::legacy {

namespace {

std::unexpected<LedgerError> err(const LedgerError& e) { return std::unexpected(e); }

template <class T>
bool decode_into(std::string_view body, T& record) {
  return base::json_read_whole(body, ledger_read_policy(),
                               [&](base::JsonReader& reader) { return ledger_read_value(reader, record); })
      .has_value();
}

template <class T>
LedgerResult<std::vector<T>> decode_bodies(const std::vector<std::string>& bodies) {
  std::vector<T> out;
  out.reserve(bodies.size());
  // Each body is read straight into its place in the list (the large lists hold
  // records of many texts, where moving them through the intermediate results costs).
  for (const auto& body : bodies)
    if (!decode_into(body, out.emplace_back())) return ledger_fail(kInvalidData);
  return out;
}

// Texts compare as unsigned bytes, a prefix first: std::string's own order.
template <class T>
void sort_by_trade(std::vector<T>& list) {
  std::stable_sort(list.begin(), list.end(), [](const T& a, const T& b) {
    return std::tie(a.kind, a.external_id) < std::tie(b.kind, b.external_id);
  });
}

// Whether snapshot_list_order may reorder a list of T.
template <class T>
constexpr bool kListReordered = std::is_same_v<T, ExternalRef> || std::is_same_v<T, Sale> ||
                                std::is_same_v<T, MarketState> || std::is_same_v<T, Candidate> ||
                                std::is_same_v<T, ImportRow>;

// The snapshot's order of each list read in record_key order: trade records by kind and
// external id, import rows by file, sheet and row number; the rest as read.
template <class T>
void snapshot_list_order(std::vector<T>& list) {
  if constexpr (kListReordered<T> && !std::is_same_v<T, ImportRow>)
    sort_by_trade(list);
  else if constexpr (std::is_same_v<T, ImportRow>)
    std::stable_sort(list.begin(), list.end(), [](const ImportRow& a, const ImportRow& b) {
      return std::tie(a.file_hash, a.sheet_name, a.row_number) < std::tie(b.file_hash, b.sheet_name, b.row_number);
    });
}

// Calls `visit(list, kind)` for each record list of `snapshot`, in the snapshot's order.
template <class Snapshot, class Visit>
void for_each_record_list(Snapshot& snapshot, Visit&& visit) {
  visit(snapshot.units, "units");
  visit(snapshot.external_refs, "externalRefs");
  visit(snapshot.sales, "sales");
  visit(snapshot.observations, "observations");
  visit(snapshot.reviews, "reviews");
  visit(snapshot.market_states, "marketStates");
  visit(snapshot.candidates, "candidates");
  visit(snapshot.requests, "requests");
  visit(snapshot.import_rows, "importRows");
  visit(snapshot.restock_requests, "restockRequests");
  visit(snapshot.template_rows, "templateRows");
}

// The schema name of the scope's legacy_scopes row; none without a row for this exact
// scope.
LedgerResult<std::optional<std::string>> scope_schema(LegacyStore& store, const std::string& key,
                                                      const LegacyScope& scope) {
  return ledger_query_text(
      store.db(),
      "SELECT schema_name FROM legacy_scopes WHERE scope_key=? AND workspace=? AND owner_hash=? AND account_hash=?",
      {key, scope.workspace, scope.owner_hash, scope.account_hash});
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

constexpr std::string_view kRecordsOfKind =
    "SELECT body FROM legacy_records WHERE scope_key=? AND kind=? ORDER BY record_key";

}  // namespace

void ledger_large_list_prepare([[maybe_unused]] void* data, [[maybe_unused]] std::size_t bytes) {
#ifdef MADV_HUGEPAGE
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  if (bytes < 2 * kHuge) return;
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(kHuge - 1);
  if (end > begin) (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#endif
}

std::string_view overlay_merged_records_sql() { return kEffectiveSales; }

template <class T>
LedgerResult<std::vector<T>> legacy_records_read(LegacyStore& store, const std::string& scope_key,
                                                 std::string_view kind) {
  // Each body is decoded as it is read, so the bodies are never all held at once. A
  // body that does not decode is reported only after the whole read succeeded: a
  // storage failure anywhere in the read is the answer first.
  auto stmt = ledger_storage(store.db().prepare(kRecordsOfKind));
  if (!stmt) return err(stmt.error());
  if (!stmt->bind({scope_key, kind})) return err(ledger_error_storage());
  // The list is sized once from the row count: growing it record by record moves the
  // large lists (100,000 units) over and over.
  auto count = ledger_query_i64(store.db(), "SELECT count(*) FROM legacy_records WHERE scope_key=? AND kind=?",
                                {scope_key, kind});
  if (!count) return err(ledger_error_storage());
  std::vector<T> out;
  ledger_list_reserve(out, static_cast<std::size_t>(std::max<std::int64_t>(0, count->value_or(0))));
  bool decoded = true;
  for (;;) {
    auto row = stmt->step();
    if (!row) return err(ledger_error_storage());
    if (!*row) break;
    auto body = stmt->text(0);
    if (!body) return err(ledger_error_storage());
    if (decoded && !decode_into(*body, out.emplace_back())) decoded = false;
  }
  if (!decoded) return ledger_fail(kInvalidData);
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
  auto schema = scope_schema(store, *key, scope);
  if (!schema) return err(schema.error());
  if (!*schema) return std::optional<LegacySnapshot>{};
  LegacySnapshot snapshot;
  snapshot.scope = scope;
  snapshot.schema = std::move(**schema);
  std::optional<LedgerError> failure;
  for_each_record_list(snapshot, [&]<class T>(std::vector<T>& out, std::string_view kind) {
    if (failure) return;
    auto records = legacy_records_read<T>(store, *key, kind);
    if (!records) {
      failure = records.error();
      return;
    }
    out = std::move(*records);
    snapshot_list_order(out);
  });
  if (failure) return err(*failure);
  return std::optional<LegacySnapshot>(std::move(snapshot));
}

namespace {

// Whether the stored list of `kind` equals `want`, with the outcomes of reading it with
// legacy_records_read and ordering it as legacy_snapshot_read does. A list kept in
// record_key order is compared row by row as it is read, holding one stored record at
// a time; a list the snapshot reorders is read whole first.
template <class T>
LedgerResult<bool> stored_list_matches(LegacyStore& store, const std::string& key, std::string_view kind,
                                       const std::vector<T>& want) {
  if constexpr (kListReordered<T>) {
    auto records = legacy_records_read<T>(store, key, kind);
    if (!records) return err(records.error());
    snapshot_list_order(*records);
    return *records == want;
  } else {
    auto stmt = ledger_storage(store.db().prepare(kRecordsOfKind));
    if (!stmt) return err(stmt.error());
    if (!stmt->bind({key, kind})) return err(ledger_error_storage());
    bool decoded = true;
    bool same = true;
    std::size_t read = 0;
    for (;; ++read) {
      auto row = stmt->step();
      if (!row) return err(ledger_error_storage());
      if (!*row) break;
      auto body = stmt->text(0);
      if (!body) return err(ledger_error_storage());
      if (!decoded) continue;
      // A body that holds exactly the writer's bytes of the wanted record reads back as
      // that record, so it needs no decoding; any other body is decoded and compared.
      if (same && read < want.size()) {
        base::ComparingSink written(*body);
        if (ledger_write_into(written, want[read]) && written.equal()) continue;
      }
      T record{};
      if (!decode_into(*body, record))
        decoded = false;
      else
        same = same && read < want.size() && record == want[read];
    }
    if (!decoded) return ledger_fail(kInvalidData);
    return same && read == want.size();
  }
}

}  // namespace

LedgerResult<std::optional<bool>> legacy_snapshot_matches(LegacyStore& store, const LegacySnapshot& expected) {
  const LegacyScope& scope = expected.scope;
  auto key = ledger_scope_key_checked(scope);
  if (!key) return err(key.error());
  auto schema = scope_schema(store, *key, scope);
  if (!schema) return err(schema.error());
  if (!*schema) return std::optional<bool>{};
  bool same = **schema == expected.schema;
  std::optional<LedgerError> failure;
  // One stored list at a time; after a difference the rest is still read, so that a
  // list that does not read answers as it does in legacy_snapshot_read.
  for_each_record_list(expected, [&]<class T>(const std::vector<T>& want, std::string_view kind) {
    if (failure) return;
    auto matches = stored_list_matches(store, *key, kind, want);
    if (!matches) {
      failure = matches.error();
      return;
    }
    same = same && *matches;
  });
  if (failure) return err(*failure);
  return std::optional<bool>(same);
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
