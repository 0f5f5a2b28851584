// The store side of the collection engine: a page saved with its cursor, typed page,
// resume point and receipt in one transaction whose COMMIT runs only while the run
// still owns the connection, and the restart of categories in the store.
#include <algorithm>
#include <map>

#include "collection/collection_engine.hpp"
#include "collection/ledger_sync.hpp"
#include "nivra-legacy/repository.hpp"
#include "nivra-market/commit_gate.hpp"
#include "nivra-market/market_digests.hpp"
#include "nivra-market/market_runs.hpp"
#include "nivra-market/run_pages.hpp"
#include "nivra-market/run_resume.hpp"
#include "nivra-market/run_steps.hpp"
#include "nivra-market/typed_pages.hpp"

namespace nivra::app {

namespace cc = collection_code;
namespace nm = market;

std::string_view collection_save_error(std::string_view code) {
  if (code == "RATE_LIMITED" || code == "TEMPORARY_HOLD" || code == "RATE_LIMIT_UNPROVEN" ||
      code == "RATE_LIMIT_INDEFINITE")
    return cc::kRateLimited;
  if (code == "STORAGE_ERROR") return cc::kStorageUncertain;
  if (code == "SCOPE_MISMATCH") return cc::kStale;
  if (code == "WORKSHOP_EXPIRED") return cc::kIdleExpired;
  if (code == cc::kCancelled) return cc::kCancelled;
  if (code == "TRADE_WORKROOM_LIMIT") return cc::kPageLimit;
  if (code == cc::kClockInvalid) return cc::kClockInvalid;
  if (code == "COLLECTION_INCOMPLETE") return cc::kIncomplete;
  return cc::kCheckpointConflict;
}

namespace {

base::Status save_failed(EngineWindowContext& context, const base::Error& market) {
  context.market_error = market.code;
  return collection_fail(collection_save_error(market.code));
}

}  // namespace

nm::RunStepDriver collection_step_driver(EngineWindowContext& context) {
  nm::RunStepDriver driver;
  const base::WallClock* wall = context.wall;
  driver.now = [wall]() -> nm::MarketResult<std::int64_t> {
    const std::int64_t now = base::epoch_seconds_saturating(*wall);
    if (now < 0) return nm::market_fail(nm::kCollectionClockInvalid);
    return now;
  };
  if (CollectionConnection* connection = context.connection) {
    driver.guard = [connection](const std::function<nm::MarketStatus()>& routine) -> nm::MarketStatus {
      nm::MarketStatus inner;
      auto held = connection->commit_under([&]() -> base::Status {
        inner = routine();
        return {};
      });
      if (!held) return nm::market_fail(cc::kCancelled);
      return inner;
    };
  }
  driver.step_clock = &context.commit_clock;
  return driver;
}

namespace {

const nm::MarketRunRecord* run_of_category(const EngineWindowContext& context, std::string_view category) {
  const std::string_view task =
      (category == "selling_finished" || category == "inventory_payout_completed") ? "history" : "active";
  auto it = std::find_if(context.runs.begin(), context.runs.end(),
                         [&](const nm::MarketRunRecord& r) { return r.task == task; });
  return it == context.runs.end() ? nullptr : &*it;
}

}  // namespace

base::Status collection_saved_page_sync(EngineWindowContext& context, const nm::MarketRunRecord& run,
                                        const nm::PageResponse& page) {
  auto key = nm::market_scope_key(context.scope);
  if (!key) return collection_fail(cc::kLedgerUncertain);
  auto pair = nm::market_typed_page_pair_check(*context.store, *key, run, page);
  if (!pair || !*pair) return collection_fail(cc::kLedgerUncertain);
  // The run scope's generation is the connection's exactly while the connection still
  // belongs to the run.
  if (context.connection)
    if (auto ok = context.connection->holds(); !ok) return collection_fail(cc::kCancelled);
  auto ledger = collection_run_ledger(context);
  if (!ledger) return collection_fail(collection_ledger_error(ledger.error().code));
  const LedgerSyncTarget target{context.ledger_path.parent_path() / nm::kMarketStoreFileName, context.scope.generation,
                                collection_ledger_guard(context.connection), ledger->get()};
  auto synced = collection_ledger_sync_run(target, context.scope, run, **pair);
  if (!synced) {
    context.ledger.reset();
    return std::unexpected(synced.error());
  }
  context.synced_pages.emplace(page.category, page.page);
  return {};
}

namespace {

// Steps of the save up to its commit (or the accepted retry of a stored page).
base::Status page_save_commit(EngineWindowContext& context, const nm::MarketRunRecord& run,
                              const nm::PageResponse& page, const nm::TypedPage& typed) {
  nm::MarketStore& store = *context.store;
  const nm::MarketScope& scope = context.scope;
  // The library's page save memo describes the run as its own saves left it; this save
  // writes past it, so take it out and keep it only while it still holds.
  std::shared_ptr<nm::MarketRunMemo> held = std::exchange(store.run_memo, nullptr);

  if (auto ok = nm::market_page_storage_status_check(page); !ok) return save_failed(context, ok.error());
  if (auto ok = nm::trade_evidence_digest_check(typed, page); !ok) return save_failed(context, ok.error());
  auto phase = nm::market_run_page_contract(store, scope, run);
  if (!phase) return save_failed(context, phase.error());
  if (*phase != "collecting") return save_failed(context, base::Error{"COLLECTION_INCOMPLETE", {}});
  auto key = nm::market_scope_key(scope);
  if (!key) return save_failed(context, key.error());

  auto tx = nm::market_store_begin(store.db);
  if (!tx) return save_failed(context, tx.error());
  auto memo = nm::market_run_memo_take(store, std::move(held), *key, scope, run);
  if (!memo) return save_failed(context, memo.error());
  if (*memo) {
    const auto& checkpoints = (*memo)->replay.checkpoints();
    auto last = checkpoints.find(page.category);
    if (last != checkpoints.end() && page.page <= last->second.page) memo->reset();
  }
  const nm::MarketBoundState bound = nm::market_store_bound_state(store, scope);
  const nm::RunStepDriver driver = collection_step_driver(context);
  if (!*memo) {
    auto loaded = nm::market_run_pages_load(store, scope, run);
    if (!loaded) return save_failed(context, loaded.error());
    auto same = std::find_if(loaded->begin(), loaded->end(), [&](const nm::PageResponse& p) {
      return p.category == page.category && p.page == page.page;
    });
    if (same != loaded->end()) {
      // A retried save: everything stored must be exactly this page and its typed page.
      if (*same != page) return save_failed(context, base::Error{"CHECKPOINT_CONFLICT", {}});
      auto pair = nm::market_typed_page_pair_check(store, *key, run, page);
      if (!pair) return save_failed(context, pair.error());
      if (!*pair) return save_failed(context, base::Error{"TRADE_EVIDENCE_MISSING", {}});
      auto stmt = store.statement(
          "SELECT digest, encoded_bytes FROM market_typed_pages WHERE scope_key=? AND run_id=? AND category=? AND "
          "page=?");
      if (!stmt) return save_failed(context, base::Error{"STORAGE_ERROR", {}});
      if (!(*stmt)->bind({*key, run.run_id, page.category, static_cast<std::int64_t>(page.page)}))
        return save_failed(context, base::Error{"STORAGE_ERROR", {}});
      auto row = (*stmt)->step();
      if (!row || !*row) return save_failed(context, base::Error{"STORAGE_ERROR", {}});
      auto digest = (*stmt)->text(0);
      auto bytes = (*stmt)->i64(1);
      if (!digest || !bytes) return save_failed(context, base::Error{"STORAGE_ERROR", {}});
      if (*digest != typed.digest || *bytes != static_cast<std::int64_t>(typed.body.size()))
        return save_failed(context, base::Error{"CHECKPOINT_CONFLICT", {}});
      auto closed =
          nm::market_page_replay_close(*tx, driver, scope, bound, nm::ReceiptWithDigest{(*pair)->receipt, (*pair)->receipt_digest});
      if (!closed) return save_failed(context, closed.error());
      return {};
    }
    auto replay = nm::market_checkpoint_replay_state(run, *loaded);
    if (!replay) return save_failed(context, replay.error());
    *memo = std::make_shared<nm::MarketRunMemo>(nm::MarketRunMemo{{}, *key, scope, run, std::move(*replay), std::nullopt});
  }
  nm::MarketRunMemo& state = **memo;
  if (auto ok = state.replay.add(page); !ok) return save_failed(context, ok.error());
  auto checkpoint = state.replay.checkpoints().find(page.category);
  if (checkpoint == state.replay.checkpoints().end())
    return save_failed(context, base::Error{"CHECKPOINT_CONFLICT", {}});
  const auto body_bytes = static_cast<std::int64_t>(typed.body.size());
  if (auto ok = nm::market_typed_pages_workroom_check(store, *key, run.run_id, body_bytes); !ok)
    return save_failed(context, ok.error());
  const std::string page_text = nm::page_response_serialize(page);
  if (auto r = nm::market_store_exec(store.db, "INSERT INTO market_pages VALUES(?,?,?,?,?,?)",
                                     {*key, run.run_id, page.category, static_cast<std::int64_t>(page.page), page_text,
                                      nm::market_digest_hex(page_text)});
      !r)
    return save_failed(context, r.error());
  if (auto r = nm::market_store_exec(
          store.db,
          "INSERT INTO market_cursors VALUES(?,?,?,?) ON CONFLICT(scope_key,run_id,category) DO UPDATE SET "
          "body=excluded.body",
          {*key, run.run_id, page.category, nm::page_checkpoint_serialize(checkpoint->second)});
      !r)
    return save_failed(context, r.error());
  if (auto r = nm::market_store_exec(store.db, "INSERT INTO market_typed_pages VALUES(?,?,?,?,?,?,?)",
                                     {*key, run.run_id, page.category, static_cast<std::int64_t>(page.page),
                                      typed.body, typed.digest, body_bytes});
      !r)
    return save_failed(context, r.error());
  if (typed.resume) {
    const auto& resume = *typed.resume;
    if (auto r = nm::market_store_exec(store.db, "INSERT INTO market_page_resume VALUES(?,?,?,?,?,?,?,?)",
                                       {*key, run.run_id, page.category, static_cast<std::int64_t>(page.page),
                                        resume.list_digest, resume.details_digest, resume.traversal_material,
                                        static_cast<std::int64_t>(resume.evidence_bytes)});
        !r)
      return save_failed(context, r.error());
  }
  auto receipt = nm::market_typed_receipt_save(*tx, store, driver, scope, bound, run, page, typed);
  if (!receipt) return save_failed(context, receipt.error());
  // The memo speaks for the file as this commit left it.
  if (auto mark = nm::market_store_mark(store)) {
    state.mark = *mark;
    state.typed.reset();
    store.run_memo = std::move(*memo);
  }
  return {};
}

}  // namespace

base::Status collection_page_save(EngineWindowContext& context, const nm::PageResponse& page,
                                  const nm::TypedPage& typed, bool recheck) {
  context.stage = "save";
  if (auto now = collection_boundary_check(context); !now) return std::unexpected(now.error());
  if (recheck && context.connection)
    if (auto ok = context.connection->member_recheck(); !ok) return ok;
  const nm::MarketRunRecord* found = run_of_category(context, page.category);
  if (!found || !context.store) return collection_fail(cc::kInternal);
  const nm::MarketRunRecord run = *found;
  if (auto ok = page_save_commit(context, run, page, typed); !ok) return ok;
  if (!recheck) return {};
  // The page goes to the ledger right after its commit. The save stands whatever the
  // hand-over answers: a failure waits as the sticky error for the next boundary check.
  if (auto now = collection_boundary_check(context); !now) {
    context.sticky_error = now.error().code;
    return {};
  }
  if (auto ok = collection_saved_page_sync(context, run, page); !ok) context.sticky_error = ok.error().code;
  return {};
}

base::Status collection_store_restart_categories(EngineWindowContext& context,
                                                 const std::vector<std::string>& categories) {
  if (!context.store) return collection_fail(cc::kInternal);
  context.store->run_memo.reset();
  const std::int64_t now = base::epoch_seconds_saturating(*context.wall);
  auto restarted = nm::market_run_page_resume_tx(*context.store, context.scope, context.runs, categories, now);
  if (!restarted) {
    context.market_error = restarted.error().code;
    return collection_fail(collection_save_error(restarted.error().code));
  }
  context.runs = std::move(restarted->runs);
  // The restarted categories' pages left the ledger's view of the run with their old
  // runs; the pages that stand moved to the new runs and go to the ledger again (in a
  // quiet run only those that had reached it before).
  std::erase_if(context.synced_pages, [&](const auto& entry) {
    return std::find(categories.begin(), categories.end(), entry.first) != categories.end();
  });
  std::vector<std::pair<std::string, std::uint32_t>> again;
  for (const auto& entry : restarted->pages)
    if (!context.quiet || context.synced_pages.contains(entry)) again.push_back(entry);
  if (again.empty()) return {};
  auto resync = [&]() -> base::Status {
    if (context.connection)
      if (auto ok = context.connection->member_recheck(); !ok) return ok;
    if (auto checked = collection_boundary_check(context); !checked) return std::unexpected(checked.error());
    std::map<std::string, std::vector<nm::PageResponse>> loaded;  // by run id
    for (const auto& [category, number] : again) {
      const nm::MarketRunRecord* run = run_of_category(context, category);
      if (!run) return collection_fail(cc::kInternal);
      auto pages = loaded.find(run->run_id);
      if (pages == loaded.end()) {
        auto read = nm::market_run_pages_load(*context.store, context.scope, *run);
        if (!read) return collection_fail(cc::kLedgerUncertain);
        pages = loaded.emplace(run->run_id, std::move(*read)).first;
      }
      auto page = std::find_if(pages->second.begin(), pages->second.end(), [&](const nm::PageResponse& p) {
        return p.category == category && p.page == number;
      });
      if (page == pages->second.end()) return collection_fail(cc::kLedgerUncertain);
      if (auto ok = collection_saved_page_sync(context, *run, *page); !ok) return ok;
    }
    return {};
  };
  if (auto ok = resync(); !ok) context.sticky_error = ok.error().code;
  return {};
}

}  // namespace nivra::app
