#include "nivra-market/published_reads.hpp"

#include <algorithm>
#include <charconv>
#include <set>

#include "nivra-base/text.hpp"
#include "nivra-market/commit_gate.hpp"
#include "nivra-market/kream_material.hpp"
#include "nivra-market/market_runs.hpp"
#include "nivra-market/page_checkpoints.hpp"
#include "nivra-market/run_pages.hpp"
#include "nivra-market/run_resume.hpp"
#include "nivra-market/typed_pages.hpp"
#include "run_rows.hpp"
#include "store_query.hpp"

namespace nivra::market {

using detail::store_query_rows;

namespace {

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::string> first_ask_reference(const TradeEvidenceRow& row) {
  for (const auto& r : row.references)
    if (r.role == 0) return r.value;
  return std::nullopt;
}

std::int64_t detail_time(const TradeEvidenceRow& row) {
  return row.detail_read_at.value_or(row.detail_observed_at_seconds.value_or(0));
}

enum class AskRead { kCurrent, kStorage };

MarketResult<std::vector<TradeEvidenceRow>> ask_read(MarketStore& store, const MarketScope& scope,
                                                     const MarketRunRecord& run, std::int64_t now, AskRead which) {
  if (auto ok = market_scope_bound_check(store.bound, scope); !ok) return std::unexpected(ok.error());
  auto key = market_scope_key(scope);
  if (!key) return std::unexpected(key.error());
  auto tx = market_store_begin(store.db, base::TxMode::kDeferred);
  if (!tx) return std::unexpected(tx.error());
  auto phase = market_run_page_contract(store, scope, run);
  if (!phase) return std::unexpected(phase.error());
  if (*phase != kRunPhasePublished || run.task != "active") return market_fail(kCollectionIncomplete);
  if (now < run.started_at) return market_fail(kCollectionClockInvalid);
  if (now - run.started_at > kPublishedRunMaxAge) return market_fail(kWorkshopExpired);
  auto pages = market_run_pages_load(store, scope, run);
  if (!pages) return std::unexpected(pages.error());
  if (auto ok = market_trade_workroom_check(run, *pages); !ok) return std::unexpected(ok.error());

  const std::string_view category = which == AskRead::kCurrent ? "selling_bidding" : "inventory_in_stock";
  std::vector<TradeEvidenceRow> accepted;
  std::set<std::string> seen;
  bool unproven = false;
  for (const auto& page : *pages) {
    if (now < page.observed_at) return market_fail(kCollectionClockInvalid);
    if (page.category != category) continue;
    auto pair = market_typed_page_pair_check(store, *key, run, page);
    if (!pair) return std::unexpected(pair.error());
    if (!*pair) return market_fail(kTradeEvidenceMissing);
    if (now < (*pair)->receipt.saved_at) return market_fail(kCollectionClockInvalid);
    for (const auto& row : (*pair)->rows) {
      const BusinessObservation& o = row.row;
      std::optional<std::string> ask_id = first_ask_reference(row);
      if (which == AskRead::kCurrent) {
        if (o.kind != "selling" || o.status != "bid" || !ask_id) return market_fail(kInvalidData);
      } else {
        if (o.kind != "inventory" || o.status != "bid") continue;
        if (!ask_id) ask_id = row.listed_ask;
        if (!ask_id) {
          unproven = true;
          continue;
        }
      }
      if (!o.size) return market_fail(kInvalidData);
      auto product = o.product_id ? parse_u64(*o.product_id) : std::nullopt;
      const bool size_ok = base::non_blank(*o.size) && (which == AskRead::kCurrent || base::clean_text(*o.size, 128));
      if (!market_ask_id_text(*ask_id) || !product || *product == 0 || !size_ok || !o.sale_price || *o.sale_price < 1 ||
          *o.sale_price > 100'000'000 || !seen.insert(*ask_id).second)
        return market_fail(kInvalidData);
      accepted.push_back(row);
    }
  }
  if (which == AskRead::kStorage && accepted.empty() && unproven) return market_fail(kStorageAskUnproven);
  if (auto ok = market_store_commit(*tx); !ok) return std::unexpected(ok.error());
  return accepted;
}

using HistoryRow = detail::StoredRunRow;

MarketResult<std::vector<HistoryRow>> published_history_runs(MarketStore& store, std::string_view key,
                                                             std::int64_t limit) {
  return store_query_rows(
      store,
      "SELECT run_id,scope,task,started_at FROM market_runs WHERE scope_key=?1 AND phase='published' AND "
      "task='history' AND page_contract_version=?2 ORDER BY started_at DESC,run_id LIMIT ?3",
      {key, kPageContractVersion, limit}, detail::stored_run_row_read);
}

// The run of a published history row, or none when its scope is under another key.
MarketResult<std::optional<MarketRunRecord>> published_run_record(std::string_view key, const HistoryRow& row) {
  auto scope = market_scope_parse(row.scope);
  if (!scope) return market_fail(kInvalidData);
  auto row_key = market_scope_key(*scope);
  if (!row_key) return std::unexpected(row_key.error());
  if (*row_key != key) return std::optional<MarketRunRecord>{};
  return MarketRunRecord{*scope, row.run_id, row.task, row.started_at, kPageContractVersion};
}

bool history_category(std::string_view category) {
  return category == "selling_finished" || category == "inventory_payout_completed";
}

}  // namespace

bool market_ask_id_text(std::string_view text) {
  auto value = parse_u64(text);
  return value && *value != 0 && std::to_string(*value) == text;
}

MarketResult<std::vector<TradeEvidenceRow>> market_published_read(MarketStore& store, const MarketScope& scope,
                                                                  const MarketRunRecord& run, std::int64_t now) {
  return ask_read(store, scope, run, now, AskRead::kCurrent);
}

MarketResult<std::vector<TradeEvidenceRow>> market_storage_asks_read(MarketStore& store, const MarketScope& scope,
                                                                     const MarketRunRecord& run, std::int64_t now) {
  return ask_read(store, scope, run, now, AskRead::kStorage);
}

MarketResult<std::optional<std::int64_t>> market_latest_run_state(MarketStore& store, const MarketScope& scope,
                                                                  std::int64_t now) {
  using None = std::optional<std::int64_t>;
  auto key = market_scope_key(scope);
  if (!key) return std::unexpected(key.error());
  auto tx = market_store_begin(store.db, base::TxMode::kDeferred);
  if (!tx) return std::unexpected(tx.error());
  auto rows = published_history_runs(store, *key, 1);
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return None{};
  auto run = published_run_record(*key, rows->front());
  if (!run) return std::unexpected(run.error());
  if (!*run) return None{};
  auto pages = market_run_pages_load(store, (*run)->scope, **run);
  if (!pages) return std::unexpected(pages.error());
  std::optional<std::int64_t> earliest_detail;
  bool settled_for_good = false;
  for (const auto& page : *pages) {
    if (!history_category(page.category)) continue;
    auto pair = market_typed_page_pair_check(store, *key, **run, page);
    if (!pair) return std::unexpected(pair.error());
    if (!*pair) continue;
    for (const auto& row : (*pair)->rows) {
      if (normalized_row_long_settled(row, now)) {
        settled_for_good = true;
      } else if (row.detail_observed_at_seconds) {
        earliest_detail = std::min(earliest_detail.value_or(detail_time(row)), detail_time(row));
      }
    }
  }
  if (auto ok = market_store_commit(*tx); !ok) return std::unexpected(ok.error());
  if (earliest_detail) return earliest_detail;
  if (!settled_for_good) return None{(*run)->started_at};
  return None{};
}

MarketResult<FinishedTrades> market_scope_history_state(MarketStore& store, const MarketScope& scope,
                                                        std::int64_t now) {
  if (auto ok = market_scope_bound_check(store.bound, scope); !ok) return std::unexpected(ok.error());
  auto key = market_scope_key(scope);
  if (!key) return std::unexpected(key.error());
  auto tx = market_store_begin(store.db, base::TxMode::kDeferred);
  if (!tx) return std::unexpected(tx.error());
  auto rows = published_history_runs(store, *key, -1);
  if (!rows) return std::unexpected(rows.error());
  FinishedTrades out;
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& row : *rows) {
    auto run = published_run_record(*key, row);
    if (!run || !*run || (*run)->started_at > now) continue;
    auto pages = market_run_pages_load(store, (*run)->scope, **run);
    if (!pages) continue;
    for (const auto& page : *pages) {
      if (!history_category(page.category)) continue;
      auto pair = market_typed_page_pair_check(store, *key, **run, page);
      if (!pair || !*pair || (*pair)->receipt.saved_at > now) continue;
      for (const auto& u : (*pair)->unresolved) seen.emplace(page.category, u.ask_id);
      for (const auto& trade : (*pair)->rows) {
        auto ask_id = first_ask_reference(trade);
        if (!ask_id) continue;
        std::pair<std::string, std::string> k{page.category, *ask_id};
        if (!seen.insert(k).second || !trade.detail_observed_at_seconds) continue;
        const std::int64_t at = detail_time(trade);
        const bool fresh = at <= now && (now - at <= kPublishedRunMaxAge || normalized_row_long_settled(trade, now));
        if (fresh && (trade.row.status == "canceled" || trade.row.status == "settled")) out.try_emplace(k, trade);
      }
    }
  }
  if (auto ok = market_store_commit(*tx); !ok) return std::unexpected(ok.error());
  return out;
}

}  // namespace nivra::market
