#include "nivra-legacy/kream_holdings.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

#include "nivra-legacy/compaction_records.hpp"
#include "nivra-legacy/ledger_checks.hpp"
#include "nivra-legacy/ledger_json.hpp"
#include "nivra-legacy/ledger_predicates.hpp"
#include "nivra-legacy/whole_listing_records.hpp"
#include "nivra-legacy/effective_view.hpp"
#include "nivra-legacy/ledger_rows.hpp"
#include "nivra-legacy/overlay_classify.hpp"
#include "nivra-legacy/unconfirmed_trades.hpp"

namespace nivra::legacy {

LedgerResult<std::string> ledger_epoch_text(std::int64_t seconds) {
  auto text = overlay_time_text(seconds);
  if (!text) return ledger_fail(kReconciliationFailed);
  return std::move(*text);
}

LedgerResult<std::optional<std::int64_t>> overlay_whole_max_observed_at(LegacyStore& store,
                                                                        std::string_view scope_key) {
  auto summary = overlay_compaction_scope_summary(store.db(), scope_key);
  if (!summary) return std::unexpected(summary.error());
  auto stored = ledger_query_one(
      store.db(),
      "SELECT max(json_extract(j.value,'$.observedAt')) FROM ledger_overlay_whole_receipts w, "
      "json_each(w.request_body,'$.rows') j WHERE w.scope_key=?1",
      {scope_key}, [](const base::Stmt& s) { return s.i64_opt(0); });
  if (!stored) return std::unexpected(stored.error());
  std::optional<std::int64_t> newest = summary->whole_max_observed_at;
  if (*stored && **stored && (!newest || ***stored > *newest)) newest = ***stored;
  return newest;
}

LedgerResult<std::optional<std::string>> kream_whole_synced_at(LegacyStore& store, const LegacyScope& scope) {
  auto table = overlay_whole_table_exists(store);
  if (!table) return std::unexpected(table.error());
  if (!*table) return std::optional<std::string>{};
  auto key = ledger_scope_key_checked(scope);
  if (!key) return std::unexpected(key.error());
  auto stored = ledger_query_i64(store.db(), "SELECT count(*) FROM ledger_overlay_whole_receipts WHERE scope_key=?1",
                                 {*key});
  if (!stored) return std::unexpected(stored.error());
  auto summary = overlay_compaction_scope_summary(store.db(), *key);
  if (!summary) return std::unexpected(summary.error());
  const std::int64_t u = stored->value_or(0);
  if (summary->whole_receipts > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return ledger_fail(kReconciliationFailed);
  std::int64_t total = 0;
  if (__builtin_add_overflow(u, static_cast<std::int64_t>(summary->whole_receipts), &total))
    return ledger_fail(kReconciliationFailed);
  auto active_only = ledger_query_i64(store.db(),
                                      "SELECT EXISTS(SELECT 1 FROM ledger_overlay_whole_receipts WHERE scope_key=?1 "
                                      "AND instr(request_body,'\"activeOnly\":true')>0)",
                                      {*key});
  if (!active_only) return std::unexpected(active_only.error());
  if (total < 2 && active_only->value_or(0) == 0) return std::optional<std::string>{};
  auto newest = overlay_whole_max_observed_at(store, *key);
  if (!newest) return std::unexpected(newest.error());
  auto text = ledger_epoch_text(newest->value_or(0));
  if (!text) return std::unexpected(text.error());
  return std::optional<std::string>(std::move(*text));
}

namespace {

constexpr std::size_t kReceiptBodyCap = 64'000'000;

void raise(std::optional<std::int64_t>& best, std::optional<std::int64_t> candidate) {
  if (candidate && (!best || *candidate > *best)) best = candidate;
}

bool canonical_u64(std::string_view text) {
  if (text.empty() || text[0] == '0') return false;
  std::uint64_t value = 0;
  const auto* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  return ec == std::errc{} && ptr == end &&
         std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

struct StoredReceipt {
  std::string request_body;
  std::string request_digest;
  std::string result;
  std::string result_digest;
};

LedgerResult<KreamHoldingRow> holding_row(const LedgerObservation& o, std::string_view group, bool unconfirmed) {
  auto observed = ledger_epoch_text(o.observed_at);
  if (!observed) return std::unexpected(observed.error());
  KreamHoldingRow row;
  row.key = o.kind + ":" + o.external_id;
  row.group = std::string(group);
  row.product_name = o.product_name;
  row.model_code = o.model_code;
  row.option = o.size;
  if (!unconfirmed && o.sale_price && o.status != "storage_expired" && o.status != "storage_retrieving")
    row.price = std::to_string(*o.sale_price);
  row.status = o.status;
  row.observed_at = std::move(*observed);
  row.ask_id = kream_holding_ask_id(o);
  row.product_id = kream_holding_product_id(o);
  return row;
}

void sort_by_key(std::vector<KreamHoldingRow>& rows) {
  std::ranges::stable_sort(rows, {}, &KreamHoldingRow::key);
}

}  // namespace

LedgerResult<std::optional<std::int64_t>> overlay_observed_at_upto(LegacyStore& store, std::string_view scope_key,
                                                                   std::int64_t revision) {
  auto whole = overlay_whole_max_observed_at(store, scope_key);
  if (!whole) return std::unexpected(whole.error());
  auto batches = ledger_query_one(
      store.db(),
      "SELECT max(json_extract(j.value,'$.observedAt')) FROM ledger_overlay_batches b, "
      "json_each(b.request_body,'$.rows') j WHERE b.scope_key=?1 AND json_extract(b.result,'$.overlayRevision')<=?2",
      {scope_key, revision}, [](const base::Stmt& s) { return s.i64_opt(0); });
  if (!batches) return std::unexpected(batches.error());
  std::optional<std::int64_t> best = *whole;
  if (*batches) raise(best, **batches);
  return best;
}

LedgerResult<std::optional<WholeListingEvidence>> kream_whole_listing_evidence(LegacyStore& store,
                                                                               const LegacyScope& scope) {
  using Answer = std::optional<WholeListingEvidence>;
  auto table = overlay_whole_table_exists(store);
  if (!table) return std::unexpected(table.error());
  if (!*table) return Answer{};
  auto key = ledger_scope_key_checked(scope);
  if (!key) return std::unexpected(key.error());
  auto stored = ledger_query_rows(
      store.db(),
      "SELECT request_body,request_digest,result,result_digest FROM ledger_overlay_whole_receipts "
      "WHERE scope_key=?1 ORDER BY rowid DESC LIMIT ?2",
      {*key, std::int64_t{2}}, [](const base::Stmt& s) -> base::Result<StoredReceipt> {
        StoredReceipt r;
        auto a = s.text(0);
        if (!a) return std::unexpected(a.error());
        auto b = s.text(1);
        if (!b) return std::unexpected(b.error());
        auto c = s.text(2);
        if (!c) return std::unexpected(c.error());
        auto d = s.text(3);
        if (!d) return std::unexpected(d.error());
        return StoredReceipt{std::move(*a), std::move(*b), std::move(*c), std::move(*d)};
      });
  if (!stored) return std::unexpected(stored.error());
  if (stored->empty()) return Answer{};

  struct Read {
    std::set<TradeKey> keys;
    std::optional<std::int64_t> max;
    bool active_only = false;
    bool has_rows = false;
    std::int64_t overlay_revision = 0;
  };
  std::vector<Read> reads;
  std::set<TradeKey> union_keys;
  std::optional<std::int64_t> union_max;
  for (const auto& receipt : *stored) {
    if (receipt.request_body.size() > kReceiptBodyCap) return ledger_fail(kReconciliationFailed);
    if (ledger_digest_hex(receipt.request_body) != receipt.request_digest) return ledger_fail(kReconciliationFailed);
    auto request = ledger_decode<LedgerWholeRequest>(receipt.request_body, kReconciliationFailed);
    if (!request) return std::unexpected(request.error());
    if (!(request->scope == scope)) return ledger_fail(kReconciliationFailed);
    if (ledger_digest_hex(receipt.result) != receipt.result_digest) return ledger_fail(kReconciliationFailed);
    auto result = ledger_decode<LedgerWholeReceipt>(receipt.result, kReconciliationFailed);
    if (!result) return std::unexpected(result.error());
    Read read;
    read.active_only = request->active_only;
    read.has_rows = !request->rows.empty();
    read.overlay_revision = result->overlay_revision;
    for (const auto& row : request->rows) {
      TradeKey trade{row.kind, row.external_id};
      union_keys.insert(trade);
      read.keys.insert(std::move(trade));
      raise(union_max, row.observed_at);
      raise(read.max, row.observed_at);
    }
    reads.push_back(std::move(read));
  }

  const Read& newest = reads.front();
  WholeListingEvidence evidence;
  if (newest.active_only) {
    evidence.keys = newest.keys;
    evidence.active_only = true;
    if (newest.has_rows) {
      evidence.observed_at = newest.max;
    } else {
      auto upto = overlay_observed_at_upto(store, *key, newest.overlay_revision);
      if (!upto) return std::unexpected(upto.error());
      evidence.observed_at = *upto;
    }
    return Answer(std::move(evidence));
  }
  evidence.keys = std::move(union_keys);
  const bool consecutive = reads.size() == 2 &&
                           reads[1].overlay_revision != std::numeric_limits<std::int64_t>::max() &&
                           reads[1].overlay_revision + 1 == newest.overlay_revision;
  if (consecutive) {
    if (newest.has_rows || reads[1].has_rows) {
      evidence.observed_at = union_max;
    } else {
      auto upto = overlay_observed_at_upto(store, *key, newest.overlay_revision);
      if (!upto) return std::unexpected(upto.error());
      evidence.observed_at = *upto;
    }
  }
  return Answer(std::move(evidence));
}

bool kream_holding_gone(std::string_view status, std::int64_t gone_time, const TradeKey& key,
                        const WholeListingEvidence& evidence) {
  // Only the statuses an active-only listing shows can be missing from it, and only a
  // listing seen no earlier than the trade's latest observation can prove it gone.
  if (evidence.active_only && !ledger_held_status(status)) return false;
  if (!evidence.observed_at || *evidence.observed_at < gone_time) return false;
  return !evidence.keys.contains(key);
}

bool observation_self_referenced(const LedgerObservation& row) {
  if (row.references.empty()) return false;
  if (row.kind == "inventory") {
    return std::ranges::any_of(row.references, [&](const LedgerReference& ref) {
      return (ref.role == "oid" || ref.role == "storage_id" || ref.role == "storage_ref" ||
              ref.role == "inventory_id") &&
             ref.value == row.external_id;
    });
  }
  if (row.kind == "selling") {
    const auto digits = ask_coded_digits(row.external_id);
    return std::ranges::any_of(row.references, [&](const LedgerReference& ref) {
      if (ref.role != "ask" && ref.role != "order") return false;
      return ref.value == row.external_id || (digits && !digits->empty() && *digits == ref.value);
    });
  }
  return false;
}

std::optional<std::string> kream_holding_ask_id(const LedgerObservation& row) {
  if (row.kind != "selling") return std::nullopt;
  const LedgerReference* first = nullptr;
  for (const auto& ref : row.references) {
    if (ref.role != "ask") continue;
    if (!first)
      first = &ref;
    else if (ref.value != first->value)
      return std::nullopt;
  }
  if (!first || !canonical_u64(first->value)) return std::nullopt;
  LedgerObservation alone = row;
  alone.references = {*first};
  if (!observation_self_referenced(alone)) return std::nullopt;
  return first->value;
}

std::optional<std::string> kream_holding_product_id(const LedgerObservation& row) {
  if (!canonical_u64(row.product_id)) return std::nullopt;
  return row.product_id;
}

std::optional<std::string_view> kream_holding_group(std::string_view status) {
  static constexpr std::string_view kPending[] = {
      "sale",           "unknown",          "received",          "receiving",         "inspecting",
      "storage_waiting", "warehouse_moving", "return_requested", "inspection_passed", "inspection_failed",
      "shipping_requested", "shipping_completed"};
  if (status == "bid") return "bidding";
  if (status == "in_stock" || status == "storage_expired" || status == "storage_retrieving") return "inStock";
  if (std::ranges::find(kPending, status) != std::end(kPending)) return "pending";
  if (status == "settled" || status == "canceled") return std::string_view{};
  return std::nullopt;
}

LedgerResult<KreamHoldings> kream_holdings_read(LegacyStore& store, const LegacyScope& scope,
                                                const EffectiveViewServices& services) {
  auto tx = ledger_storage(base::Tx::begin(store.db(), base::TxMode::kDeferred));
  if (!tx) return std::unexpected(tx.error());
  // Leaving early drops `tx`, whose destructor rolls back (a failed rollback is dropped).
  KreamHoldings out;
  auto synced = kream_whole_synced_at(store, scope);
  if (!synced) return std::unexpected(synced.error());
  std::optional<WholeListingEvidence> evidence;
  if (*synced) {
    auto read = kream_whole_listing_evidence(store, scope);
    if (!read) return std::unexpected(read.error());
    evidence = std::move(*read);
  }
  auto built = overlay_effective_view_build(store, scope, services);
  if (!built) return std::unexpected(built.error());
  if (*built) {
    const EffectiveView& view = **built;
    out.revision = view.view.revision;
    if (view.latest_observed_at) {
      auto text = ledger_epoch_text(*view.latest_observed_at);
      if (!text) return std::unexpected(text.error());
      out.last_observed_at = std::move(*text);
    }
    for (const auto& state : view.view.snapshot.market_states) {
      TradeKey trade{state.kind, state.external_id};
      if (view.base_only_market_states.contains(trade)) continue;
      auto support = view.market_support.find(trade);
      if (support == view.market_support.end()) return ledger_fail(kReconciliationFailed);
      const LedgerObservation& o = support->second;
      auto group = kream_holding_group(o.status);
      if (!group) return ledger_fail(kReconciliationFailed);
      if (group->empty()) continue;
      if (kream_unresolved_ref_find(o, view.unresolved_asks)) {
        auto row = holding_row(o, *group, true);
        if (!row) return std::unexpected(row.error());
        out.unconfirmed_rows.push_back(std::move(*row));
        continue;
      }
      std::int64_t gone_time = o.observed_at;
      if (auto latest = view.trade_latest.find(trade); latest != view.trade_latest.end())
        gone_time = std::max(gone_time, latest->second.observed_at);
      const bool gone = evidence && kream_holding_gone(o.status, gone_time, trade, *evidence);
      auto row = holding_row(o, *group, false);
      if (!row) return std::unexpected(row.error());
      if (gone) {
        out.gone_rows.push_back(std::move(*row));
        continue;
      }
      if (*group == "bidding")
        ++out.counts.bidding;
      else if (*group == "inStock")
        ++out.counts.in_stock;
      else
        ++out.counts.pending;
      out.rows.push_back(std::move(*row));
    }
    sort_by_key(out.rows);
    sort_by_key(out.gone_rows);
    sort_by_key(out.unconfirmed_rows);
  }
  out.whole_synced_at = std::move(*synced);
  if (auto ok = ledger_tx_commit(store.guard(), *tx); !ok) return std::unexpected(ok.error());
  return out;
}

}  // namespace nivra::legacy
