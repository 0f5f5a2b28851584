#include "nivra-market/page_checkpoints.hpp"

#include <algorithm>
#include <set>
#include <string_view>
#include <utility>

#include "nivra-base/hex.hpp"
#include "nivra-base/ids.hpp"
#include "nivra-market/kream_read.hpp"
#include "nivra-market/market_runs.hpp"
#include "nivra-market/stored_trade.hpp"

namespace nivra::market {

namespace {

// 1 to 256 bytes of digits, ASCII letters, ".", "_" and "-".
bool cursor_text_ok(std::string_view text) {
  if (text.empty() || text.size() > 256) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '_' ||
           c == '-';
  });
}

bool checked_add(std::uint64_t a, std::uint64_t b, std::uint64_t& out) { return !__builtin_add_overflow(a, b, &out); }

MarketResult<std::vector<std::string>> task_category_names(const MarketRunRecord& run) {
  std::vector<std::string> names;
  for (auto c : market_category_statuses(run.task)) names.emplace_back(market_category_name(c));
  if (names.empty()) return market_fail(kInvalidData);
  return names;
}

}  // namespace

MarketResult<CheckpointReplay> CheckpointReplay::start(const MarketRunRecord& run) {
  if (run.page_contract_version != kPageContractVersion) return market_fail(kCheckpointConflict);
  auto categories = task_category_names(run);
  if (!categories) return std::unexpected(categories.error());
  CheckpointReplay replay;
  replay.run_ = run;
  replay.categories_ = std::move(*categories);
  return replay;
}

MarketStatus CheckpointReplay::add(const PageResponse& page) {
  const MarketRunRecord& run = run_;
  const std::vector<std::string>& categories = categories_;
  CheckpointMap& checkpoints = checkpoints_;
  CategorySeen& seen = seen_[page.category];
  auto conflict = [] { return market_fail(kCheckpointConflict); };
  auto invalid = [] { return market_fail(kInvalidData); };
  if (page.page_contract_version != kPageContractVersion) return conflict();
  if (std::find(categories.begin(), categories.end(), page.category) == categories.end()) return conflict();

  const std::size_t entries = page.rows.size() + page.unresolved.size();
  if (page.page < 1 || page.page > kCheckpointPageMax || entries > kCheckpointPageEntriesMax ||
      page.raw_count < entries || page.raw_count > kCheckpointRawCountMax || !page.normalization_complete ||
      (page.total && *page.total > kCheckpointRawCountMax) || (!page.total && page.total_basis != TotalBasis::kUnknown) ||
      page.observed_at < run.started_at || (page.page == kCheckpointPageMax && page.next_cursor))
    return conflict();
  if ((page.cursor && !cursor_text_ok(*page.cursor)) || (page.next_cursor && !cursor_text_ok(*page.next_cursor)))
    return invalid();

  auto previous = checkpoints.find(page.category);
  if (previous != checkpoints.end()) {
    const PageCheckpoint& p = previous->second;
    if (p.closed || page.page != p.page + 1 || page.cursor != p.next_cursor || page.total != p.total ||
        page.total_basis != p.total_basis)
      return conflict();
  } else if (page.page != 1 || page.cursor) {
    return conflict();
  }

  if (page.cursor && !seen.cursors.insert(*page.cursor).second) return conflict();
  if (page.next_cursor && seen.cursors.contains(*page.next_cursor)) return conflict();

  if (!page.unresolved.empty() && (page.category == "selling_bidding" || page.category == "selling_pending"))
    return invalid();
  for (const auto& ask : page.unresolved) {
    if (ask.ask_id.size() > 20 || !base::decimal_id_u64(ask.ask_id) || !base::is_lower_hex(ask.list_digest, 64) ||
        ask.page_index >= entries || !seen.unresolved.insert(ask.ask_id).second)
      return invalid();
  }

  const bool selling_category = page.category.starts_with("selling_");
  for (const auto& row : page.rows) {
    if (auto ok = market_business_observation_check(row); !ok) return ok;
    if (row.observed_at < run.started_at || row.observed_at > page.observed_at ||
        (row.kind == "selling") != selling_category || !seen.rows.emplace(row.kind, row.external_id).second)
      return invalid();
  }

  std::uint64_t saved_rows = page.rows.size();
  std::uint64_t saved_raw = page.raw_count;
  if (previous != checkpoints.end()) {
    if (!checked_add(previous->second.saved_rows, saved_rows, saved_rows) ||
        !checked_add(previous->second.saved_raw_count, saved_raw, saved_raw))
      return invalid();
  }
  if (saved_raw > kCheckpointSavedRawMax) return invalid();

  if (page.total && page.total_basis != TotalBasis::kUnknown) {
    const std::uint64_t counted = page.total_basis == TotalBasis::kBusiness ? saved_rows : saved_raw;
    if (*page.total < counted || (!page.next_cursor && *page.total != counted)) return conflict();
  }

  checkpoints.insert_or_assign(page.category,
                               PageCheckpoint{kPageContractVersion, page.page, page.next_cursor, !page.next_cursor,
                                              page.total, page.total_basis, saved_rows, saved_raw});
  return {};
}


MarketResult<CheckpointReplay> market_checkpoint_replay_state(const MarketRunRecord& run,
                                                              const std::vector<PageResponse>& pages) {
  auto replay = CheckpointReplay::start(run);
  if (!replay) return std::unexpected(replay.error());

  std::vector<const PageResponse*> order;
  order.reserve(pages.size());
  for (const auto& p : pages) order.push_back(&p);
  std::stable_sort(order.begin(), order.end(), [](const PageResponse* a, const PageResponse* b) {
    if (int c = a->category.compare(b->category); c != 0) return c < 0;
    return a->page < b->page;
  });

  for (const PageResponse* page : order)
    if (auto ok = replay->add(*page); !ok) return std::unexpected(ok.error());
  return replay;
}

MarketResult<CheckpointMap> market_checkpoint_replay(const MarketRunRecord& run,
                                                     const std::vector<PageResponse>& pages) {
  auto replay = market_checkpoint_replay_state(run, pages);
  if (!replay) return std::unexpected(replay.error());
  return replay->checkpoints();
}

MarketStatus market_trade_workroom_check(const MarketRunRecord& run, const std::vector<PageResponse>& pages) {
  auto checkpoints = market_checkpoint_replay(run, pages);
  if (!checkpoints) return std::unexpected(checkpoints.error());
  std::uint64_t rows = 0;
  for (const auto& p : pages) rows += p.rows.size();
  if (pages.size() > kWorkroomPagesMax || rows > kWorkroomRowsMax) return market_fail(kTradeWorkroomLimit);
  for (auto c : market_category_statuses(run.task)) {
    auto it = checkpoints->find(market_category_name(c));
    if (it == checkpoints->end() || !it->second.closed) return market_fail(kCollectionIncomplete);
  }
  return {};
}

MarketResult<ObservationTotals> market_observation_check(const MarketRunRecord& run,
                                                         const std::vector<PageResponse>& pages) {
  auto checkpoints = market_checkpoint_replay(run, pages);
  if (!checkpoints) return std::unexpected(checkpoints.error());
  ObservationTotals totals;
  for (auto c : market_category_statuses(run.task)) {
    auto it = checkpoints->find(market_category_name(c));
    if (it == checkpoints->end() || !it->second.closed || !it->second.total ||
        it->second.total_basis == TotalBasis::kUnknown)
      return market_fail(kCollectionIncomplete);
    if (!checked_add(totals.saved_rows, it->second.saved_rows, totals.saved_rows) ||
        !checked_add(totals.saved_raw_count, it->second.saved_raw_count, totals.saved_raw_count))
      return market_fail(kInvalidData);
  }
  return totals;
}

}  // namespace nivra::market
