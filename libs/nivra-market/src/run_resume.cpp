#include "nivra-market/run_resume.hpp"

#include <algorithm>
#include <map>

#include "nivra-base/ids.hpp"
#include "nivra-market/commit_gate.hpp"
#include "nivra-market/market_runs.hpp"
#include "nivra-market/run_pages.hpp"
#include "nivra-market/run_verify.hpp"
#include "run_rows.hpp"
#include "store_query.hpp"

namespace nivra::market {

using detail::store_exec;
using detail::store_query_one;
using detail::store_query_rows;

namespace {

bool skipped(const std::vector<std::string>& skip, std::string_view category) {
  return std::find(skip.begin(), skip.end(), category) != skip.end();
}

using CandidateRow = detail::StoredRunRow;

MarketResult<std::int64_t> activity_read(MarketStore& store, std::string_view key, std::string_view run_id) {
  auto at = store_query_one(store, "SELECT activity_at FROM market_run_activity WHERE scope_key=? AND run_id=?",
                            {key, run_id}, [](const base::Stmt& s) { return s.i64(0); });
  if (!at) return std::unexpected(at.error());
  return at->value_or(0);
}

// The adoption inside its transaction; none declines it.
MarketResult<std::optional<RunAdoption>> adopt(MarketStore& store, const MarketScope& scope, const std::string& key,
                                               std::int64_t now, const std::vector<std::string>& tasks) {
  using None = std::optional<RunAdoption>;
  auto rows = store_query_rows(
      store,
      "SELECT run_id,scope,task,started_at FROM market_runs WHERE scope_key=? AND phase='collecting' AND "
      "page_contract_version=? ORDER BY started_at DESC,run_id",
      {key, kPageContractVersion}, detail::stored_run_row_read);
  if (!rows) return std::unexpected(rows.error());

  // Groups of one start time, newest first; the first whose runs are one per task.
  std::vector<const CandidateRow*> group;
  for (std::size_t i = 0; i < rows->size();) {
    std::size_t j = i;
    while (j < rows->size() && (*rows)[j].started_at == (*rows)[i].started_at) ++j;
    bool fits = j - i == tasks.size();
    for (const auto& task : tasks)
      fits = fits && std::count_if(rows->begin() + i, rows->begin() + j,
                                   [&](const CandidateRow& r) { return r.task == task; }) == 1;
    if (fits) {
      for (std::size_t k = i; k < j; ++k) group.push_back(&(*rows)[k]);
      break;
    }
    i = j;
  }
  if (group.empty()) return None{};
  const std::int64_t started = group.front()->started_at;
  if (started < 1 || started > now || now - started > kResumeStartMaxAge) return None{};

  std::vector<ResumeMaterial> materials;
  std::size_t entries = 0;
  std::int64_t latest = 0;
  for (const auto& task : tasks) {
    auto row = std::find_if(group.begin(), group.end(), [&](const CandidateRow* r) { return r->task == task; });
    if (row == group.end()) return market_fail(kCheckpointConflict);
    auto stored_scope = market_scope_parse((*row)->scope);
    if (!stored_scope) return market_fail(kInvalidData);
    auto stored_key = market_scope_key(*stored_scope);
    if (!stored_key || *stored_key != key || stored_scope->workspace != scope.workspace) return None{};
    MarketRunRecord record{*stored_scope, (*row)->run_id, task, started, kPageContractVersion};
    auto material = market_run_resume_material_load(store, key, record, {});
    if (!material) return std::unexpected(material.error());
    if (!*material) return None{};
    auto activity = activity_read(store, key, record.run_id);
    if (!activity) return std::unexpected(activity.error());
    entries += (*material)->entries.size();
    latest = std::max({latest, (*material)->latest_saved_at, *activity});
    materials.push_back(std::move(**material));
  }
  if (entries < 1 || latest > now || now - latest > kResumeIdleMax) return None{};

  RunAdoption out;
  for (const auto& material : materials) {
    auto fresh = market_run_copy_forward(store, key, scope, material, {});
    if (!fresh) return std::unexpected(fresh.error());
    for (const auto& entry : material.entries) {
      auto page = market_stored_page_check(entry.page, entry.typed);
      if (!page) return std::unexpected(page.error());
      out.traversal.push_back(std::move(*page));
    }
    if (auto deleted = market_run_delete(store, key, material.run.run_id); !deleted)
      return std::unexpected(deleted.error());
    out.runs.push_back(std::move(*fresh));
  }
  return out;
}

}  // namespace

MarketResult<MarketRunRecord> market_run_copy_forward(MarketStore& store, std::string_view scope_key,
                                                      const MarketScope& scope, const ResumeMaterial& material,
                                                      const std::vector<std::string>& skip_categories) {
  auto run_id = base::uuid_v4_text();
  if (!run_id) return market_storage_fail();
  MarketRunRecord fresh{scope, std::move(*run_id), material.run.task, material.run.started_at, kPageContractVersion};
  const std::string& old_id = material.run.run_id;
  if (auto r = store_exec(store,
                          "INSERT INTO market_runs(scope_key,run_id,scope,task,phase,started_at,verified_at,"
                          "page_contract_version,pages_evidence_digest) VALUES(?,?,?,?,'collecting',?,NULL,2,NULL)",
                          {scope_key, fresh.run_id, market_scope_serialize(scope), fresh.task, fresh.started_at});
      !r)
    return std::unexpected(r.error());

  std::size_t copied = 0;
  for (const auto& entry : material.entries) {
    const PageResponse& page = entry.page;
    if (skipped(skip_categories, page.category)) continue;
    if (!entry.typed.resume) return market_fail(kCheckpointConflict);
    auto receipt = receipt_body_rebuild(entry.pair.receipt, scope_key, fresh, page);
    if (!receipt) return std::unexpected(receipt.error());
    auto receipt_text = receipt_body_serialize(receipt->receipt);
    if (!receipt_text) return std::unexpected(receipt_text.error());
    const PageResumeEvidence& resume = *entry.typed.resume;
    auto exec = [&](std::string_view sql, std::initializer_list<base::Param> params) -> MarketStatus {
      if (auto r = store_exec(store, sql, params); !r) return std::unexpected(r.error());
      return {};
    };
    if (auto r = exec("INSERT INTO market_pages SELECT scope_key,?,category,page,body,digest FROM market_pages WHERE "
                      "scope_key=? AND run_id=? AND category=? AND page=?",
                      {fresh.run_id, scope_key, old_id, page.category, page.page});
        !r)
      return std::unexpected(r.error());
    if (auto r = exec("INSERT INTO market_typed_pages VALUES(?,?,?,?,?,?,?)",
                      {scope_key, fresh.run_id, page.category, page.page, entry.typed.body, entry.typed.digest,
                       static_cast<std::int64_t>(entry.typed.body.size())});
        !r)
      return std::unexpected(r.error());
    if (auto r = exec("INSERT INTO market_typed_receipts VALUES(?,?,?,?,?,?)",
                      {scope_key, fresh.run_id, page.category, page.page, *receipt_text, receipt->digest});
        !r)
      return std::unexpected(r.error());
    if (auto r = exec("INSERT INTO market_page_resume VALUES(?,?,?,?,?,?,?,?)",
                      {scope_key, fresh.run_id, page.category, page.page, resume.list_digest, resume.details_digest,
                       resume.traversal_material, resume.evidence_bytes});
        !r)
      return std::unexpected(r.error());
    ++copied;
  }
  for (const auto& [category, checkpoint] : material.cursors) {
    if (skipped(skip_categories, category)) continue;
    if (auto r = store_exec(store, "INSERT INTO market_cursors VALUES(?,?,?,?)",
                            {scope_key, fresh.run_id, category, page_checkpoint_serialize(checkpoint)});
        !r)
      return std::unexpected(r.error());
  }
  if (auto r = store_exec(store,
                          "INSERT INTO market_run_activity(scope_key,run_id,activity_at) SELECT scope_key,?,activity_at "
                          "FROM market_run_activity WHERE scope_key=? AND run_id=?",
                          {fresh.run_id, scope_key, old_id});
      !r)
    return std::unexpected(r.error());

  auto pages = market_run_pages_load(store, scope, fresh);
  if (!pages) return std::unexpected(pages.error());
  if (pages->size() != copied) return market_fail(kCheckpointConflict);
  for (const auto& page : *pages) {
    auto pair = market_typed_page_pair_check(store, scope_key, fresh, page);
    if (!pair) return std::unexpected(pair.error());
    if (!*pair) return market_fail(kTradeEvidenceMissing);
  }
  return fresh;
}

MarketResult<std::optional<RunAdoption>> market_run_resume_tx(MarketStore& store, const MarketScope& scope,
                                                              std::int64_t now, const std::vector<std::string>& tasks) {
  if (auto ok = market_store_write_gate(store, scope, now); !ok) return std::unexpected(ok.error());
  auto key = market_scope_key(scope);
  if (!key) return std::unexpected(key.error());
  auto tx = market_store_begin(store.db);
  if (!tx) return std::unexpected(tx.error());
  auto adopted = adopt(store, scope, *key, now, tasks);
  if (!adopted || !*adopted) return adopted;  // the transaction rolls back
  if (auto ok = market_store_commit(*tx); !ok) return std::unexpected(ok.error());
  return adopted;
}

MarketResult<RunRestart> market_run_page_resume_tx(MarketStore& store, const MarketScope& scope,
                                                   const std::vector<MarketRunRecord>& runs,
                                                   const std::vector<std::string>& restart_categories,
                                                   std::int64_t now) {
  if (auto ok = market_store_write_gate(store, scope, now); !ok) return std::unexpected(ok.error());
  auto key = market_scope_key(scope);
  if (!key) return std::unexpected(key.error());
  if (runs.empty()) return market_fail(kScopeMismatch);
  for (const auto& run : runs)
    if (run.scope != scope) return market_fail(kScopeMismatch);
  auto tx = market_store_begin(store.db);
  if (!tx) return std::unexpected(tx.error());
  RunRestart out;
  for (const auto& run : runs) {
    auto phase = store_query_one(store, "SELECT phase FROM market_runs WHERE scope_key=? AND run_id=?",
                                 {*key, run.run_id}, [](const base::Stmt& s) { return s.text(0); });
    if (!phase) return std::unexpected(phase.error());
    if (!*phase) return market_fail(kCheckpointConflict);
    if (**phase != kRunPhaseCollecting) return market_fail(kCollectionIncomplete);
    auto material = market_run_resume_material_load(store, *key, run, restart_categories);
    if (!material) return std::unexpected(material.error());
    if (!*material) return market_fail(kRestartResumeMissing);
    auto fresh = market_run_copy_forward(store, *key, scope, **material, restart_categories);
    if (!fresh) return std::unexpected(fresh.error());
    for (const auto& entry : (*material)->entries)
      if (!skipped(restart_categories, entry.page.category) && !entry.page.rows.empty())
        out.pages.emplace_back(entry.page.category, entry.page.page);
    if (auto deleted = market_run_delete(store, *key, run.run_id); !deleted) return std::unexpected(deleted.error());
    out.runs.push_back(std::move(*fresh));
  }
  if (auto ok = market_store_commit(*tx); !ok) return std::unexpected(ok.error());
  return out;
}

MarketResult<ContinuationPoint> market_traversal_resume_check(MarketStore& store, const MarketScope& scope,
                                                              const MarketRunRecord& run, std::string_view category,
                                                              std::uint32_t page, std::int64_t now) {
  if (auto ok = market_scope_bound_check(store.bound, scope); !ok) return std::unexpected(ok.error());
  auto key = market_scope_key(scope);
  if (!key) return std::unexpected(key.error());
  auto run_key = market_scope_key(run.scope);
  if (!run_key || *run_key != *key) return market_fail(kScopeMismatch);
  if (now < run.started_at) return market_fail(kCollectionClockInvalid);
  if (now - run.started_at > kContinueRunMaxAge) return market_fail(kWorkshopExpired);
  auto tx = market_store_begin(store.db, base::TxMode::kDeferred);
  if (!tx) return std::unexpected(tx.error());
  auto pages = market_run_pages_load(store, run.scope, run);
  if (!pages) return std::unexpected(pages.error());
  auto found = std::find_if(pages->begin(), pages->end(),
                            [&](const PageResponse& p) { return p.category == category && p.page == page; });
  if (found == pages->end()) return market_fail(kCheckpointConflict);
  if (now < found->observed_at) return market_fail(kCollectionClockInvalid);
  auto pair = market_typed_page_pair_check(store, *key, run, *found);
  if (!pair) return std::unexpected(pair.error());
  if (*pair && now < (*pair)->receipt.saved_at) return market_fail(kCollectionClockInvalid);
  if (auto ok = market_store_commit(*tx); !ok) return std::unexpected(ok.error());
  return ContinuationPoint{std::move(*found), std::move(*pair)};
}

}  // namespace nivra::market
