#include "nivra-legacy/overlay_batch_apply.hpp"

#include <algorithm>
#include <initializer_list>
#include <limits>
#include <vector>

#include "nivra-legacy/effective_view_reads.hpp"
#include "nivra-legacy/ledger_checks.hpp"
#include "nivra-legacy/ledger_rows.hpp"
#include "nivra-legacy/ledger_schema.hpp"
#include "nivra-legacy/overlay_batch_records.hpp"
#include "nivra-legacy/overlay_classify.hpp"
#include "nivra-legacy/overlay_snapshot_text.hpp"
#include "nivra-legacy/overlay_tables.hpp"

namespace nivra::legacy {

// The store-wide overlay totals: records, stored batches, stored whole-listing
// receipts and stored overlay bytes.
struct OverlayTotals {
  std::int64_t records = 0;
  std::int64_t batches = 0;
  std::int64_t receipts = 0;
  std::int64_t bytes = 0;
};

// The scope view as this handle's last apply left it, with the store mark read inside
// that write just before its COMMIT: PRAGMA data_version (moves when another
// connection commits), PRAGMA schema_version, and the connection's total change count
// (moves with any write through this handle, even one rolled back). While the mark is
// unchanged the file holds exactly what the apply wrote after its full read, so the
// next apply may start from this view instead of reading and checking every record of
// the scope again, and the store checks that apply ran still hold.
struct OverlayApplyMemo {
  struct Mark {
    std::int64_t data_version = 0;
    std::int64_t schema_version = 0;
    std::int64_t total_changes = 0;
    friend bool operator==(const Mark&, const Mark&) = default;
  };
  Mark mark;
  LegacyScope scope;
  std::optional<ScopeBase> base;
  std::int64_t overlay_revision = 0;
  LegacySnapshot snapshot;  // canonical order
  OverlaySnapshotText text;  // of `snapshot`, element by element
  // Upper bounds of the store's content totals and overlay totals at the mark: what the
  // last full count measured, raised since by all that later applies wrote (counting
  // every write as an added row). While the bounds stay within the limits, so do the
  // totals, and the counts that read every row of the store need not run again.
  LedgerContentTotals content;
  OverlayTotals overlay;
};

namespace {

LedgerResult<OverlayApplyMemo::Mark> store_mark(base::Db& db) {
  OverlayApplyMemo::Mark mark;
  for (auto [sql, out] : {std::pair{std::string_view("PRAGMA data_version"), &mark.data_version},
                          {std::string_view("PRAGMA schema_version"), &mark.schema_version}}) {
    auto v = ledger_query_i64(db, sql);
    if (!v) return std::unexpected(v.error());
    if (!*v) return std::unexpected(ledger_error_storage());
    *out = **v;
  }
  mark.total_changes = db.total_changes();
  return mark;
}

template <class T>
std::unexpected<LedgerError> err(const T& e) {
  return std::unexpected(e);
}

constexpr std::string_view kBatchRowRead =
    "SELECT request_digest,request_body,result,result_digest FROM ledger_overlay_batches WHERE scope_key=? AND "
    "batch_id=?";
constexpr std::string_view kTotals =
    "SELECT (SELECT count(*) FROM ledger_overlay_records),(SELECT count(*) FROM ledger_overlay_batches),(SELECT "
    "count(*) FROM ledger_overlay_whole_receipts),(SELECT COALESCE(sum(length(CAST(body AS BLOB))),0) FROM "
    "ledger_overlay_records)+(SELECT COALESCE(sum(length(CAST(request_body AS BLOB))+length(CAST(result AS BLOB))),0) "
    "FROM ledger_overlay_batches)+(SELECT COALESCE(sum(length(CAST(request_body AS BLOB))+length(CAST(result AS "
    "BLOB))),0) FROM ledger_overlay_whole_receipts)";

LedgerResult<std::optional<StoredBatchRow>> stored_batch_row(base::StmtCache& statements, std::string_view scope_key,
                                                             std::string_view batch_id) {
  auto stmt = statements.get(kBatchRowRead);
  if (!stmt) return err(ledger_error_storage());
  if (!(*stmt)->bind({scope_key, batch_id})) return err(ledger_error_storage());
  auto step = (*stmt)->step();
  if (!step) return err(ledger_error_storage());
  if (!*step) return std::optional<StoredBatchRow>{};
  auto digest = (*stmt)->text(0);
  auto body = (*stmt)->text(1);
  auto result = (*stmt)->text(2);
  auto result_digest = (*stmt)->text(3);
  if (!digest || !body || !result || !result_digest) return err(ledger_error_storage());
  return std::optional<StoredBatchRow>(StoredBatchRow{*digest, *body, *result, *result_digest});
}

// A stored row whose bodies no longer match their digests is corrupt whatever request
// names its id, so this runs before any comparison with the request.
bool stored_row_intact(const StoredBatchRow& row) {
  return row.request_body.size() <= kLedgerBodyLimit &&
         ledger_digest_hex(row.request_body) == row.request_digest && ledger_digest_hex(row.result) == row.result_digest;
}

}  // namespace

LedgerResult<std::optional<LedgerOverlayReceipt>> overlay_batch_row_read(base::StmtCache& statements,
                                                                         const LegacyScope& scope,
                                                                         std::string_view batch_id,
                                                                         std::string_view expected_request_digest) {
  auto key = ledger_scope_key_checked(scope);
  if (!key) return err(key.error());
  auto row = stored_batch_row(statements, *key, batch_id);
  if (!row) return err(row.error());
  if (!*row) return std::optional<LedgerOverlayReceipt>{};
  if (!stored_row_intact(**row)) return ledger_fail(kOutboxCorrupt);
  auto verified = overlay_batch_row_verify(scope, batch_id, expected_request_digest, **row);
  if (!verified) return err(verified.error());
  return std::optional<LedgerOverlayReceipt>(std::move(verified->receipt));
}

namespace {

LedgerResult<OverlayTotals> overlay_totals_read(base::StmtCache& statements) {
  auto stmt = statements.get(kTotals);
  if (!stmt) return err(ledger_error_storage());
  if (!(*stmt)->bind({})) return err(ledger_error_storage());
  auto step = (*stmt)->step();
  if (!step || !*step) return err(ledger_error_storage());
  auto records = (*stmt)->i64(0);
  auto batches = (*stmt)->i64(1);
  auto receipts = (*stmt)->i64(2);
  auto bytes = (*stmt)->i64(3);
  if (!records || !batches || !receipts || !bytes) return err(ledger_error_storage());
  return OverlayTotals{*records, *batches, *receipts, *bytes};
}

bool overlay_totals_within(const OverlayTotals& t) {
  return t.records <= kOverlayRecordLimit && t.batches <= kOverlayBatchLimit &&
         t.receipts <= kOverlayWholeReceiptLimit && t.bytes <= kOverlayStoredByteLimit;
}

bool content_totals_within(const LedgerContentTotals& t) {
  return t.rows <= kLedgerRowLimit && t.bytes <= kLedgerByteLimit;
}

// Saturating, so that a bound never wraps below a limit.
std::int64_t bound_add(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::int64_t>::max() : sum;
}

std::int64_t text_bytes(std::initializer_list<std::string_view> texts) {
  std::int64_t total = 0;
  for (auto text : texts) total = bound_add(total, static_cast<std::int64_t>(text.size()));
  return total;
}

}  // namespace

LedgerStatus overlay_totals_check(base::StmtCache& statements) {
  auto totals = overlay_totals_read(statements);
  if (!totals) return err(totals.error());
  if (!overlay_totals_within(*totals)) return ledger_fail(kLimitExceeded);
  return {};
}

LedgerStatus overlay_plain_store_check(base::Db& db, base::StmtCache& statements) {
  if (auto ok = overlay_totals_check(statements); !ok) return ok;
  if (auto ok = ledger_store_manual_schema_probe(db); !ok) return ok;
  if (auto totals = ledger_fixed_tables_verify(db); !totals) return err(totals.error());
  return {};
}

LedgerResult<std::optional<OverlayScopeView>> overlay_view_with_manual_links(LegacyStore& store,
                                                                            const LegacyScope& scope,
                                                                            std::span<const ExternalRef> links) {
  auto read = overlay_effective_view_get(store, scope);
  if (!read) return err(read.error());
  if (!*read) return std::optional<OverlayScopeView>{};
  OverlayScopeView view = std::move(**read);
  auto& refs = view.snapshot.external_refs;
  for (const auto& link : links) {
    auto same = std::ranges::find_if(
        refs, [&](const ExternalRef& r) { return r.kind == link.kind && r.external_id == link.external_id; });
    if (same == refs.end())
      refs.push_back(link);
    else if (same->unit_id != link.unit_id)
      return ledger_fail(kReconciliationFailed);
  }
  std::ranges::stable_sort(refs, [](const ExternalRef& a, const ExternalRef& b) {
    return std::tie(a.kind, a.external_id) < std::tie(b.kind, b.external_id);
  });
  auto digest = legacy_snapshot_digest(view.snapshot);
  if (!digest) return err(digest.error());
  view.unit_set_digest = std::move(*digest);
  return std::optional<OverlayScopeView>(std::move(view));
}

LedgerResult<LedgerOverlayReceipt> overlay_batch_apply(LegacyStore& store, const LedgerOverlayBatch& batch,
                                                       ManualOverlayLayer& manual) {
  if (auto ok = overlay_batch_validate(batch); !ok) return err(ok.error());
  auto key = ledger_scope_key_checked(batch.scope);
  if (!key) return err(key.error());
  auto request_body = overlay_batch_request_text(batch);
  if (!request_body) return err(request_body.error());
  const std::string request_digest = ledger_digest_hex(*request_body);

  // Taken off the handle: every path that does not reach a successful commit leaves
  // the handle without a memo.
  std::shared_ptr<OverlayApplyMemo> memo = std::move(store.overlay_memo());
  store.overlay_memo().reset();
  auto tx = ledger_tx_begin(store);
  if (!tx) return err(tx.error());
  base::Db& db = store.db();
  base::StmtCache statements(db);

  auto stored = overlay_batch_row_read(statements, batch.scope, batch.batch_id, request_digest);
  if (!stored) return err(stored.error());
  if (*stored) {
    LedgerOverlayReceipt receipt = std::move(**stored);
    receipt.replayed = true;
    statements.clear();
    if (auto ok = ledger_tx_commit(store.guard(), *tx); !ok) return err(ok.error());
    return receipt;
  }

  const bool verify = store.manual_layer();
  // The layer without manual entries answers from the store alone, so its answers are
  // as the last apply's checks left them while the store mark holds; another layer is
  // asked every time.
  const bool plain_layer = !verify || &manual == &manual_overlay_layer_none();
  bool remembered = false;
  if (plain_layer && memo && memo->scope == batch.scope) {
    auto mark = store_mark(db);
    if (!mark) return err(mark.error());
    remembered = *mark == memo->mark;
  }
  if (!remembered) memo.reset();
  ManualOverlayState manual_state;
  if (verify && !remembered) {
    auto state = manual.batch_check(db, batch.scope);
    if (!state) return err(state.error());
    manual_state = std::move(*state);
  }
  bool full_view = true;
  bool from_memo = false;
  std::optional<OverlayScopeView> view;
  bool governed = false;
  if (!manual_state.empty() && manual_state.row_check) {
    for (const auto& row : batch.rows) {
      std::vector<std::string> values;
      for (const auto& ref : row.references) values.push_back(ref.value);
      governed = governed || ledger_manual_row_governed(manual_state, row.kind, row.external_id, values);
    }
  }
  if (!manual_state.empty() && manual_state.row_check && !governed) {
    auto linked = overlay_view_with_manual_links(store, batch.scope, manual_state.links);
    if (!linked) return err(linked.error());
    view = std::move(*linked);
    full_view = false;
  } else if (memo) {
    from_memo = true;
    OverlayScopeView kept;
    kept.scope = batch.scope;
    kept.base = memo->base;
    kept.overlay_revision = memo->overlay_revision;
    kept.snapshot = std::move(memo->snapshot);
    view = std::move(kept);
  } else {
    auto read = overlay_effective_view_get(store, batch.scope);
    if (!read) return err(read.error());
    view = std::move(*read);
  }
  if (!view && !manual_state.empty() && manual_state.view_required) return ledger_fail(kBackupInvalid);
  const std::int64_t current = view ? view->overlay_revision : 0;
  const std::optional<ScopeBase> base = view ? view->base : std::nullopt;
  const OptText base_digest = base ? OptText(base->data_digest) : std::nullopt;
  if (batch.expected_overlay_revision != current || batch.expected_base_digest != base_digest)
    return ledger_fail(kRevisionConflict);

  LegacySnapshot snapshot = view ? std::move(view->snapshot) : overlay_snapshot_empty(batch.scope);
  // The remembered snapshot comes with its text; the batch re-encodes only what it
  // changes or adds.
  OverlaySnapshotText text;
  OverlaySnapshotEdits edits;
  if (from_memo) {
    text = std::move(memo->text);
    edits.sorted_from(snapshot);
  }
  const std::int64_t base_revision = base ? base->revision : 0;
  view.reset();
  if (auto ok = ledger_exec(db, "INSERT OR IGNORE INTO ledger_overlay_scopes VALUES(?1,?2,?3,?4,0)",
                            {*key, batch.scope.workspace, batch.scope.owner_hash, batch.scope.account_hash});
      !ok)
    return err(ok.error());

  LedgerOverlayReceipt receipt;
  receipt.outcomes.reserve(batch.rows.size());
  OverlayWriteTally written;
  {
    OverlayWriteTallyScope tally(written);
    for (const auto& row : batch.rows) {
      auto outcome = overlay_row_outcome_classify(statements, *key, snapshot, row, from_memo ? &edits : nullptr);
      if (!outcome) return err(outcome.error());
      receipt.outcomes.push_back(std::move(*outcome));
    }
  }
  // Sorts the snapshot into canonical order and brings its text up to date.
  if (auto ok = from_memo ? text.update(snapshot, edits) : text.rebuild(snapshot); !ok) return err(ok.error());
  if (text.size() > kLedgerBodyLimit) return ledger_fail(kLimitExceeded);
  if (current == std::numeric_limits<std::int64_t>::max()) return ledger_fail(kLimitExceeded);
  const std::int64_t next = current + 1;
  std::int64_t effective = 0;
  if (__builtin_add_overflow(base_revision, next, &effective)) return ledger_fail(kLimitExceeded);

  receipt.scope = batch.scope;
  receipt.batch_id = batch.batch_id;
  receipt.request_digest = request_digest;
  receipt.overlay_revision = next;
  receipt.effective_revision = effective;
  receipt.data_digest = text.digest();
  receipt.rows = batch.rows.size();

  if (auto ok = ledger_exec(db, "UPDATE ledger_overlay_scopes SET revision=? WHERE scope_key=?", {next, *key}); !ok)
    return err(ok.error());
  auto result = overlay_receipt_result_text(receipt);
  if (!result) return err(result.error());
  const std::string result_digest = ledger_digest_hex(*result);
  if (auto ok = ledger_exec(db, "INSERT INTO ledger_overlay_batches VALUES(?,?,?,?,?,?)",
                            {*key, batch.batch_id, request_digest, *request_body, *result, result_digest});
      !ok)
    return err(ok.error());

  // The totals after this write, bounded: the remembered bounds plus every row written
  // here counted as added (the scope row with its new revision, the records, the batch).
  OverlayTotals overlay_totals;
  LedgerContentTotals content_totals;
  bool bounded = false;
  if (memo) {
    overlay_totals = memo->overlay;
    overlay_totals.records = bound_add(overlay_totals.records, written.rows);
    overlay_totals.batches = bound_add(overlay_totals.batches, 1);
    overlay_totals.bytes =
        bound_add(overlay_totals.bytes, bound_add(written.body_bytes, text_bytes({*request_body, *result})));
    content_totals = memo->content;
    content_totals.rows = bound_add(content_totals.rows, bound_add(written.rows, 2));
    const std::string revision_text = std::to_string(next);
    content_totals.bytes = bound_add(
        content_totals.bytes,
        bound_add(written.bytes,
                  text_bytes({*key, batch.scope.workspace, batch.scope.owner_hash, batch.scope.account_hash,
                              revision_text, *key, batch.batch_id, request_digest, *request_body, *result,
                              result_digest})));
    bounded = overlay_totals_within(overlay_totals) && content_totals_within(content_totals);
  }
  memo.reset();
  if (bounded) {
    // The counts would pass, and the schema is the one the last checks passed; what
    // remains is the manual layer's own state.
    if (auto ok = ledger_store_manual_schema_probe(db); !ok) return err(ok.error());
    if (verify)
      if (auto ok = manual.apply_check(db, batch.scope, manual_state, snapshot, full_view); !ok)
        return err(ok.error());
  } else if (verify) {
    auto totals = manual.schema_verify(db);
    if (!totals) return err(totals.error());
    content_totals = *totals;
    auto overlay = overlay_totals_read(statements);
    if (!overlay) return err(overlay.error());
    if (!overlay_totals_within(*overlay)) return ledger_fail(kLimitExceeded);
    overlay_totals = *overlay;
    if (auto ok = manual.apply_check(db, batch.scope, manual_state, snapshot, full_view); !ok) return err(ok.error());
  } else {
    auto overlay = overlay_totals_read(statements);
    if (!overlay) return err(overlay.error());
    if (!overlay_totals_within(*overlay)) return ledger_fail(kLimitExceeded);
    overlay_totals = *overlay;
    if (auto ok = ledger_store_manual_schema_probe(db); !ok) return err(ok.error());
    auto totals = ledger_fixed_tables_verify(db);
    if (!totals) return err(totals.error());
    content_totals = *totals;
  }
  statements.clear();
  std::shared_ptr<OverlayApplyMemo> next_memo;
  if (plain_layer) {
    auto mark = store_mark(db);
    if (!mark) return err(mark.error());
    next_memo = std::make_shared<OverlayApplyMemo>(
        OverlayApplyMemo{*mark,          batch.scope,    base,          next, std::move(snapshot),
                         std::move(text), content_totals, overlay_totals});
  }
  if (auto ok = ledger_tx_commit(store.guard(), *tx); !ok) return err(ok.error());
  store.overlay_memo() = std::move(next_memo);
  return receipt;
}

LedgerResult<std::optional<LedgerOverlayReceipt>> overlay_batch_replay(LegacyStore& store,
                                                                       const LedgerOverlayBatch& batch) {
  if (auto ok = overlay_batch_validate(batch); !ok) return err(ok.error());
  auto key = ledger_scope_key_checked(batch.scope);
  if (!key) return err(key.error());
  auto tx = ledger_storage(base::Tx::begin(store.db(), base::TxMode::kDeferred));
  if (!tx) return err(tx.error());
  base::StmtCache statements(store.db());
  auto row = stored_batch_row(statements, *key, batch.batch_id);
  if (!row) return err(row.error());
  std::optional<LedgerOverlayReceipt> out;
  if (*row) {
    if (!stored_row_intact(**row)) return ledger_fail(kOutboxCorrupt);
    auto stored = ledger_decode<LedgerOverlayBatch>((*row)->request_body, kOutboxCorrupt);
    if (!stored) return err(stored.error());
    if (auto ok = overlay_batch_validate(*stored); !ok) return err(ok.error());
    LedgerOverlayBatch asked = batch;
    asked.expected_base_digest = stored->expected_base_digest;
    if (!(asked == *stored)) return ledger_fail(kCommandConflict);
    auto stored_digest = overlay_batch_request_digest(*stored);
    if (!stored_digest) return err(stored_digest.error());
    auto receipt = overlay_batch_row_read(statements, batch.scope, batch.batch_id, *stored_digest);
    if (!receipt) return err(receipt.error());
    if (!*receipt) return ledger_fail(kOutboxCorrupt);
    (*receipt)->replayed = true;
    out = std::move(*receipt);
  }
  statements.clear();
  if (auto ok = ledger_tx_commit(store.guard(), *tx); !ok) return err(ok.error());
  return out;
}

}  // namespace nivra::legacy
