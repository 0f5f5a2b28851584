#include "nivra-market/run_pages.hpp"

#include <algorithm>
#include <utility>

#include "nivra-market/commit_gate.hpp"
#include "nivra-market/market_runs.hpp"
#include "store_query.hpp"

namespace nivra::market {

namespace {

using detail::store_exec;
using detail::store_query_one;
using detail::store_query_rows;

struct StoredRun {
  std::string scope;
  std::string task;
  std::int64_t started_at = 0;
  std::uint32_t page_contract_version = 0;
};

struct StoredPage {
  std::string category;
  std::uint32_t page = 0;
  std::string body;
  std::string digest;
};

bool storage_status(std::string_view status) { return status == "storage_retrieving" || status == "storage_expired"; }

}  // namespace

MarketStatus market_page_storage_status_check(const PageResponse& page) {
  const bool in_stock = page.category == "inventory_in_stock";
  for (const auto& row : page.rows)
    if (storage_status(row.status) && (!in_stock || row.kind != "inventory")) return market_fail(kInvalidData);
  return {};
}

MarketResult<RunPages> market_run_pages_and_cursors_load(MarketStore& store, const MarketScope& scope,
                                                         const MarketRunRecord& run) {
  auto key = market_scope_key(scope);
  if (!key) return std::unexpected(key.error());
  auto stored = store_query_one(
      store, "SELECT scope,task,started_at,page_contract_version FROM market_runs WHERE scope_key=? AND run_id=?",
      {*key, run.run_id}, [](const base::Stmt& s) -> base::Result<StoredRun> {
        auto sc = s.text(0);
        if (!sc) return std::unexpected(sc.error());
        auto task = s.text(1);
        if (!task) return std::unexpected(task.error());
        auto started = s.i64(2);
        if (!started) return std::unexpected(started.error());
        auto contract = s.u32(3);
        if (!contract) return std::unexpected(contract.error());
        return StoredRun{std::move(*sc), std::move(*task), *started, *contract};
      });
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return market_storage_fail();
  const StoredRun& row = **stored;
  if (run.scope != scope) return market_fail(kCheckpointConflict);
  auto stored_scope = market_scope_parse(row.scope);
  if (!stored_scope) return market_fail(kInvalidData);
  if (*stored_scope != scope || row.task != run.task || row.page_contract_version != kPageContractVersion ||
      row.started_at != run.started_at || run.page_contract_version != kPageContractVersion)
    return market_fail(kCheckpointConflict);

  auto rows = store_query_rows(
      store, "SELECT category,page,body,digest FROM market_pages WHERE scope_key=? AND run_id=? ORDER BY category,page",
      {*key, run.run_id}, [](const base::Stmt& s) -> base::Result<StoredPage> {
        auto category = s.text(0);
        if (!category) return std::unexpected(category.error());
        auto page = s.u32(1);
        if (!page) return std::unexpected(page.error());
        auto body = s.text(2);
        if (!body) return std::unexpected(body.error());
        auto digest = s.text(3);
        if (!digest) return std::unexpected(digest.error());
        return StoredPage{std::move(*category), *page, std::move(*body), std::move(*digest)};
      });
  if (!rows) return std::unexpected(rows.error());

  RunPages out;
  out.pages.reserve(rows->size());
  for (const auto& r : *rows) {
    auto page = page_response_parse(r.body);
    if (!page) return market_fail(kInvalidData);
    if (page->category != r.category || page->page != r.page) return market_fail(kCheckpointConflict);
    // The digest of the re-serialized page: a body that is not the canonical text of the
    // page it reads as is refused even when its digest column matches its own bytes.
    if (page_response_digest(*page) != r.digest) return market_fail(kCheckpointConflict);
    if (auto ok = market_page_storage_status_check(*page); !ok) return std::unexpected(ok.error());
    out.pages.push_back(std::move(*page));
  }

  auto derived = market_checkpoint_replay(run, out.pages);
  if (!derived) return std::unexpected(derived.error());

  auto cursors = store_query_rows(store, "SELECT category,body FROM market_cursors WHERE scope_key=? AND run_id=?",
                                  {*key, run.run_id}, [](const base::Stmt& s) -> base::Result<std::pair<std::string, std::string>> {
                                    auto category = s.text(0);
                                    if (!category) return std::unexpected(category.error());
                                    auto body = s.text(1);
                                    if (!body) return std::unexpected(body.error());
                                    return std::pair{std::move(*category), std::move(*body)};
                                  });
  if (!cursors) return std::unexpected(cursors.error());
  for (auto& [category, body] : *cursors) {
    auto checkpoint = page_checkpoint_parse(body);
    if (!checkpoint) return market_fail(kInvalidData);
    out.cursors.insert_or_assign(std::move(category), std::move(*checkpoint));
  }
  if (out.cursors != *derived) return market_fail(kCheckpointConflict);
  return out;
}

MarketResult<std::vector<PageResponse>> market_run_pages_load(MarketStore& store, const MarketScope& scope,
                                                              const MarketRunRecord& run) {
  auto loaded = market_run_pages_and_cursors_load(store, scope, run);
  if (!loaded) return std::unexpected(loaded.error());
  return std::move(loaded->pages);
}

MarketResult<RunPages> market_run_pages_load_guarded(MarketStore& store, const MarketScope& scope,
                                                     const MarketRunRecord& run) {
  if (auto phase = market_run_page_contract(store, scope, run); !phase) return std::unexpected(phase.error());
  return market_run_pages_and_cursors_load(store, scope, run);
}

MarketResult<std::shared_ptr<MarketRunMemo>> market_run_memo_take(MarketStore& store,
                                                                  std::shared_ptr<MarketRunMemo> memo,
                                                                  std::string_view scope_key, const MarketScope& scope,
                                                                  const MarketRunRecord& run) {
  if (!memo || memo->scope_key != scope_key || memo->scope != scope || memo->run != run)
    return std::shared_ptr<MarketRunMemo>{};
  auto mark = market_store_mark(store);
  if (!mark) return std::unexpected(mark.error());
  if (*mark != memo->mark) return std::shared_ptr<MarketRunMemo>{};
  return memo;
}

MarketStatus market_run_page_save(MarketStore& store, const MarketScope& scope, const MarketRunRecord& run,
                                  const PageResponse& page, std::int64_t now, std::optional<std::int64_t>& clock) {
  // Held here from the start, so every refusal and failure below leaves the handle without one.
  std::shared_ptr<MarketRunMemo> held = std::exchange(store.run_memo, nullptr);
  if (auto ok = market_page_storage_status_check(page); !ok) return ok;
  auto phase = market_run_page_contract(store, scope, run);
  if (!phase) return std::unexpected(phase.error());
  if (*phase != kRunPhaseCollecting) return market_fail(kCollectionIncomplete);
  auto key = market_scope_key(scope);
  if (!key) return std::unexpected(key.error());
  MarketCommitContext gate{now, &clock, store.bound, store.temporary_hold(scope.account_hash), scope, &store};

  auto tx = market_store_begin(store.db);
  if (!tx) return std::unexpected(tx.error());
  // The phase check above read the run row outside this transaction; the memo's mark is
  // read inside it, under the write lock, so it speaks for the state this save changes.
  auto memo = market_run_memo_take(store, std::move(held), *key, scope, run);
  if (!memo) return std::unexpected(memo.error());
  if (*memo) {
    // Only a page after every stored page of its category: it is last in its category
    // in a full replay too, so adding it to the memo's state is that replay. Any other
    // page (a repeat or a conflict) goes the full way.
    const auto& checkpoints = (*memo)->replay.checkpoints();
    auto last = checkpoints.find(page.category);
    if (last != checkpoints.end() && page.page <= last->second.page) memo->reset();
  }
  if (!*memo) {
    auto loaded = market_run_pages_load(store, scope, run);
    if (!loaded) return std::unexpected(loaded.error());
    auto same = std::find_if(loaded->begin(), loaded->end(), [&](const PageResponse& p) {
      return p.category == page.category && p.page == page.page;
    });
    if (same != loaded->end()) {
      // A replay of a stored page is accepted as long as nothing in it differs.
      if (*same != page) return market_fail(kCheckpointConflict);
      return market_commit_gate(*tx, gate);
    }
    auto replay = market_checkpoint_replay_state(run, *loaded);
    if (!replay) return std::unexpected(replay.error());
    *memo = std::make_shared<MarketRunMemo>(MarketRunMemo{{}, *key, scope, run, std::move(*replay), std::nullopt});
  }
  MarketRunMemo& state = **memo;
  if (auto ok = state.replay.add(page); !ok) return ok;
  auto checkpoint = state.replay.checkpoints().find(page.category);
  if (checkpoint == state.replay.checkpoints().end()) return market_fail(kCheckpointConflict);

  const std::string body = page_response_serialize(page);
  const std::string digest = market_digest_hex(body);
  if (auto r = store_exec(store, "INSERT INTO market_pages VALUES(?,?,?,?,?,?)",
                          {*key, run.run_id, page.category, page.page, body, digest});
      !r)
    return std::unexpected(r.error());
  if (auto r = store_exec(store,
                          "INSERT INTO market_cursors VALUES(?,?,?,?) ON CONFLICT(scope_key,run_id,category) DO "
                          "UPDATE SET body=excluded.body",
                          {*key, run.run_id, page.category, page_checkpoint_serialize(checkpoint->second)});
      !r)
    return std::unexpected(r.error());
  auto mark = market_store_mark(store);
  if (!mark) return std::unexpected(mark.error());
  state.mark = *mark;
  if (auto ok = market_commit_gate(*tx, gate); !ok) return ok;
  store.run_memo = std::move(*memo);
  return {};
}

}  // namespace nivra::market
