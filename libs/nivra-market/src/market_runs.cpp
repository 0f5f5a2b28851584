#include "nivra-market/market_runs.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include "nivra-base/ids.hpp"
#include "nivra-market/kream_read.hpp"
#include "nivra-market/rate_state.hpp"
#include "store_query.hpp"

namespace nivra::market {

namespace {

using detail::store_exec;
using detail::store_query_one;
using detail::store_query_rows;

MarketResult<std::optional<std::string>> stored_phase(MarketStore& store, std::string_view scope_key,
                                                      std::string_view run_id) {
  return store_query_one(store, "SELECT phase FROM market_runs WHERE scope_key=? AND run_id=?", {scope_key, run_id},
                         [](const base::Stmt& s) { return s.text(0); });
}

// One new "collecting" run row with a fresh version-4 run id.
MarketResult<MarketRunRecord> run_row_insert(MarketStore& store, const std::string& key, const MarketScope& scope,
                                             std::string_view task, std::int64_t started_at) {
  auto run_id = base::uuid_v4_text();
  if (!run_id) return market_storage_fail();
  auto inserted = store_exec(store,
                             "INSERT INTO market_runs(scope_key,run_id,scope,task,phase,started_at,verified_at,"
                             "page_contract_version,pages_evidence_digest) VALUES(?,?,?,?,?,?,NULL,2,NULL)",
                             {key, *run_id, market_scope_serialize(scope), task, kRunPhaseCollecting, started_at});
  if (!inserted) return std::unexpected(inserted.error());
  return MarketRunRecord{scope, std::move(*run_id), std::string(task), started_at, kPageContractVersion};
}

}  // namespace

MarketStatus market_store_write_gate(MarketStore& store, const MarketScope& scope, std::int64_t now) {
  auto decision = market_rate_gate_check(store, scope, now);
  if (!decision) return std::unexpected(decision.error());
  return market_rate_decision_status(*decision);
}

MarketResult<MarketRunRecord> market_run_insert(MarketStore& store, const MarketScope& scope, std::string_view task,
                                                std::int64_t started_at) {
  if (auto r = market_store_write_gate(store, scope, started_at); !r) return std::unexpected(r.error());
  if (market_category_statuses(task).empty()) return market_fail(kInvalidData);
  auto key = market_scope_key(scope);
  if (!key) return std::unexpected(key.error());
  return run_row_insert(store, *key, scope, task, started_at);
}

MarketResult<std::vector<MarketRunRecord>> market_runs_open_next(MarketStore& store, const MarketScope& scope,
                                                                 const std::vector<std::string>& tasks,
                                                                 std::int64_t started_at) {
  if (auto r = market_store_write_gate(store, scope, started_at); !r) return std::unexpected(r.error());
  for (const auto& task : tasks)
    if (market_category_statuses(task).empty()) return market_fail(kInvalidData);
  auto key = market_scope_key(scope);
  if (!key) return std::unexpected(key.error());
  auto tx = market_store_begin(store.db);
  if (!tx) return std::unexpected(tx.error());
  struct Row {
    std::string run_id, task;
  };
  auto rows = store_query_rows(store,
                               "SELECT run_id,task FROM market_runs r WHERE scope_key=? AND phase='collecting' AND "
                               "NOT EXISTS(SELECT 1 FROM market_pages p WHERE p.scope_key=r.scope_key AND "
                               "p.run_id=r.run_id)",
                               {*key}, [](const base::Stmt& s) -> base::Result<Row> {
                                 auto id = s.text(0);
                                 if (!id) return std::unexpected(id.error());
                                 auto task = s.text(1);
                                 if (!task) return std::unexpected(task.error());
                                 return Row{std::move(*id), std::move(*task)};
                               });
  if (!rows) return std::unexpected(rows.error());
  for (const auto& row : *rows) {
    if (std::find(tasks.begin(), tasks.end(), row.task) == tasks.end()) continue;
    if (auto removed = market_run_delete(store, *key, row.run_id); !removed) return std::unexpected(removed.error());
  }
  std::vector<MarketRunRecord> runs;
  for (const auto& task : tasks) {
    auto run = run_row_insert(store, *key, scope, task, started_at);
    if (!run) return std::unexpected(run.error());
    runs.push_back(std::move(*run));
  }
  if (auto r = market_store_commit(*tx); !r) return std::unexpected(r.error());
  return runs;
}

MarketBoundState market_store_bound_state(const MarketStore& store, const MarketScope& scope) {
  return MarketBoundState{store.bound, store.temporary_hold(scope.account_hash)};
}

MarketStatus market_run_activity_touch(MarketStore& store, const MarketScope& scope,
                                       std::span<const MarketRunRecord> runs, std::int64_t activity_at) {
  if (auto r = market_scope_bound_check(store.bound, scope); !r) return r;
  if (activity_at < 0) return market_fail(kInvalidData);
  auto key = market_scope_key(scope);
  if (!key) return std::unexpected(key.error());
  auto tx = market_store_begin(store.db);
  if (!tx) return std::unexpected(tx.error());
  for (const auto& run : runs) {
    if (run.scope != scope) return market_fail(kScopeMismatch);
    auto phase = stored_phase(store, *key, run.run_id);
    if (!phase) return std::unexpected(phase.error());
    if (!*phase || **phase != kRunPhaseCollecting) return market_fail(kCheckpointConflict);
    auto touched = store_exec(store,
                              "INSERT INTO market_run_activity(scope_key,run_id,activity_at) VALUES(?,?,?) "
                              "ON CONFLICT(scope_key,run_id) DO UPDATE SET activity_at=MAX(activity_at,"
                              "excluded.activity_at)",
                              {*key, run.run_id, activity_at});
    if (!touched) return std::unexpected(touched.error());
  }
  return market_store_commit(*tx);
}

MarketResult<std::optional<MarketRunRow>> market_run_row_read(MarketStore& store, std::string_view scope_key,
                                                              std::string_view run_id) {
  return store_query_one(store, "SELECT scope,task,phase,started_at FROM market_runs WHERE scope_key=? AND run_id=?",
                         {scope_key, run_id}, [](const base::Stmt& s) -> base::Result<MarketRunRow> {
                           auto scope = s.text(0);
                           if (!scope) return std::unexpected(scope.error());
                           auto task = s.text(1);
                           if (!task) return std::unexpected(task.error());
                           auto phase = s.text(2);
                           if (!phase) return std::unexpected(phase.error());
                           auto started = s.i64(3);
                           if (!started) return std::unexpected(started.error());
                           return MarketRunRow{std::move(*scope), std::move(*task), std::move(*phase), *started};
                         });
}

MarketResult<std::string> market_run_page_contract(MarketStore& store, const MarketScope& scope,
                                                   const MarketRunRecord& run) {
  if (auto r = market_scope_bound_check(store.bound, scope); !r) return std::unexpected(r.error());
  if (run.scope != scope) return market_fail(kScopeMismatch);
  if (run.page_contract_version != kPageContractVersion) return market_fail(kCheckpointConflict);
  auto key = market_scope_key(scope);
  if (!key) return std::unexpected(key.error());
  auto contract = store_query_one(store, "SELECT page_contract_version FROM market_runs WHERE scope_key=? AND run_id=?",
                                  {*key, run.run_id}, [](const base::Stmt& s) { return s.u32(0); });
  if (!contract) return std::unexpected(contract.error());
  if (!*contract || **contract != kPageContractVersion) return market_fail(kCheckpointConflict);
  auto row = market_run_row_read(store, *key, run.run_id);
  if (!row) return std::unexpected(row.error());
  if (!*row) return market_fail(kCheckpointConflict);
  auto stored = market_scope_parse((*row)->scope);
  if (!stored) return market_fail(kInvalidData);
  if (*stored != scope || (*row)->task != run.task || (*row)->started_at != run.started_at)
    return market_fail(kCheckpointConflict);
  return std::move((*row)->phase);
}

MarketResult<std::int64_t> market_runs_discard_unfinished(MarketStore& store, std::span<const MarketRunRecord> runs) {
  auto tx = market_store_begin(store.db);
  if (!tx) return std::unexpected(tx.error());
  std::int64_t pages = 0;
  for (const auto& run : runs) {
    auto key = market_scope_key(run.scope);
    if (!key) return std::unexpected(key.error());
    auto phase = stored_phase(store, *key, run.run_id);
    if (!phase) return std::unexpected(phase.error());
    if (!*phase || **phase != kRunPhaseCollecting) continue;
    auto removed = market_run_delete(store, *key, run.run_id);
    if (!removed) return removed;
    pages += *removed;
  }
  if (auto r = market_store_commit(*tx); !r) return std::unexpected(r.error());
  return pages;
}

MarketResult<std::int64_t> market_runs_prune(MarketStore& store, const MarketScope& scope,
                                             std::span<const MarketRunRecord> keep, bool include_published,
                                             const std::optional<std::vector<std::string>>& tasks) {
  if (auto r = market_scope_bound_check(store.bound, scope); !r) return std::unexpected(r.error());
  auto key = market_scope_key(scope);
  if (!key) return std::unexpected(key.error());
  std::set<std::pair<std::string, std::string>> kept;
  for (const auto& run : keep) {
    auto run_key = market_scope_key(run.scope);
    if (!run_key) return std::unexpected(run_key.error());
    kept.emplace(std::move(*run_key), run.run_id);
  }

  auto tx = market_store_begin(store.db);
  if (!tx) return std::unexpected(tx.error());
  struct Row {
    std::string scope_key, run_id, scope, phase, task;
  };
  auto rows = store_query_rows(store, "SELECT scope_key,run_id,scope,phase,task FROM market_runs", {},
                               [](const base::Stmt& s) -> base::Result<Row> {
                                 Row r;
                                 for (auto [col, out] : {std::pair{0, &r.scope_key}, {1, &r.run_id}, {2, &r.scope},
                                                         {3, &r.phase}, {4, &r.task}}) {
                                   auto t = s.text(col);
                                   if (!t) return std::unexpected(t.error());
                                   *out = std::move(*t);
                                 }
                                 return r;
                               });
  if (!rows) return std::unexpected(rows.error());
  std::int64_t pages = 0;
  for (const auto& row : *rows) {
    if (kept.contains({row.scope_key, row.run_id})) continue;
    auto stored = market_scope_parse(row.scope);
    if (stored && stored->workspace != scope.workspace) continue;
    // The scope key leaves out driver, credential and generation; a run stored under
    // another of those is another scope's run and goes in any phase.
    const bool own = row.scope_key == *key && (!stored || *stored == scope);
    if (own && tasks && std::find(tasks->begin(), tasks->end(), row.task) == tasks->end()) continue;
    if (own && row.phase == kRunPhasePublished && !include_published) continue;
    auto removed = market_run_delete(store, row.scope_key, row.run_id);
    if (!removed) return removed;
    pages += *removed;
  }
  if (auto r = market_store_commit(*tx); !r) return std::unexpected(r.error());
  return pages;
}

MarketResult<std::int64_t> market_runs_prune_all_tasks(MarketStore& store, const MarketScope& scope,
                                                       std::span<const MarketRunRecord> keep, bool include_published) {
  return market_runs_prune(store, scope, keep, include_published, std::nullopt);
}

MarketResult<PendingHoldClear> market_store_clear_rate_hold(MarketStore& store, const MarketScope& scope,
                                                            const MarketBinding& binding,
                                                            const std::optional<RateSnapshot>& expected) {
  return market_rate_hold_release(store, scope, binding, expected);
}

}  // namespace nivra::market
