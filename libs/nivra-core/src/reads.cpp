#include "nivra-core/reads.hpp"

#include <chrono>

#include "count_cache.hpp"
#include "nivra-base/json_tree.hpp"
#include "store_internal.hpp"

namespace nivra::core {

using namespace detail;

std::optional<std::int64_t> CountCache::find(const std::string& scope, const std::string& status,
                                             const std::string& query, std::int64_t revision) {
  if (revision < 0 || query.size() > 200) return std::nullopt;
  // Only tried: a busy or broken cache is a miss.
  auto guard = entries_.try_lock();
  if (!guard || guard->poisoned()) return std::nullopt;
  auto& entries = **guard;
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    if (it->scope == scope && it->status == status && it->query == query && it->revision == revision) {
      Entry e = std::move(*it);
      entries.erase(it);
      entries.push_back(std::move(e));
      return entries.back().total;
    }
  }
  return std::nullopt;
}

void CountCache::store(const std::string& scope, const std::string& status, const std::string& query,
                       std::int64_t revision, std::int64_t total) {
  if (revision < 0 || total < 0 || query.size() > 200) return;
  auto guard = entries_.try_lock();
  if (!guard || guard->poisoned()) return;
  auto& entries = **guard;
  std::erase_if(entries, [&](const Entry& e) {
    return e.scope == scope && e.status == status && e.query == query && e.revision == revision;
  });
  if (entries.size() >= 32) entries.pop_front();
  entries.push_back({scope, status, query, revision, total});
}

namespace {
using Clk = std::chrono::steady_clock;
double ms_since(Clk::time_point t) { return std::chrono::duration<double, std::milli>(Clk::now() - t).count(); }
}  // namespace

Result<ListPage> list_page(const CoreStore& store, const ListRequest& req) {
  auto start = Clk::now();
  if (auto c = workspace_check(req.workspace); !c) return std::unexpected(c.error());
  std::int64_t limit = req.limit.value_or(100), offset = req.offset.value_or(0);
  if (limit < 1 || limit > 1000 || offset < 0) return std::unexpected(errors::invalid_input());
  std::string status = req.status.value_or("in_stock");
  if (status != "all" && status != "in_stock" && status != "archived")
    return std::unexpected(errors::invalid_input());
  std::string query(trim_white_space(req.query.value_or("")));
  if (query.size() > 200) return std::unexpected(errors::invalid_input());

  ListPage page;
  auto t = Clk::now();
  auto db = connect(store);
  page.timings.connection_ms = ms_since(t);
  if (!db) return std::unexpected(db.error());
  TxScope scope(*db);
  if (auto b = begin_deferred(*db); !b) return std::unexpected(b.error());
  t = Clk::now();
  auto rev = read_revision(*db, req.workspace);
  page.timings.revision_ms = ms_since(t);
  if (!rev) return std::unexpected(rev.error());
  page.revision = *rev;

  std::string cond = "workspace=?1";
  cond += status != "all" ? " AND status=?2" : " AND ?2='all'";
  cond += !query.empty()
              ? " AND (instr(lower(name),lower(?3))>0 OR instr(lower(sku),lower(?3))>0 OR "
                "instr(lower(store),lower(?3))>0 OR instr(lower(size),lower(?3))>0)"
              : " AND ?3=''";
  t = Clk::now();
  std::string scope_key =
      store.member_key ? "member:" + *store.member_key + ":" + req.workspace : req.workspace;
  auto cached = store.count_cache ? store.count_cache->find(scope_key, status, query, page.revision) : std::nullopt;
  if (cached) {
    page.total = *cached;
  } else {
    Stmt* s = db->cached("SELECT count(*) FROM inventory WHERE " + cond);
    if (!s) return storage_fail();
    if (!s->bind({req.workspace, status, query})) return storage_fail();
    auto row = s->step();
    if (!row || !*row) return storage_fail();
    auto n = s->i64(0);
    if (!n) return storage_fail();
    page.total = *n;
    if (store.count_cache) store.count_cache->store(scope_key, status, query, page.revision, page.total);
  }
  page.timings.count_ms = ms_since(t);

  t = Clk::now();
  Stmt* s = db->cached(std::string("SELECT ") + kItemColumns + " FROM inventory WHERE " + cond +
                       " ORDER BY updated_at DESC,id ASC LIMIT ?4 OFFSET ?5");
  if (!s) return storage_fail();
  if (!s->bind({req.workspace, status, query, limit, offset})) return storage_fail();
  page.items.reserve(static_cast<std::size_t>(std::min<std::int64_t>(limit, 1000)));
  for (;;) {
    auto row = s->step();
    if (!row) return storage_fail();
    if (!*row) break;
    auto item = read_item_row(*s);
    if (!item) return storage_fail();
    page.items.push_back(std::move(*item));
  }
  page.timings.select_ms = ms_since(t);
  if (auto c = commit(store, *db); !c) return std::unexpected(c.error());
  page.timings.core_ms = ms_since(start);
  return page;
}

Result<InventorySummary> summary(const CoreStore& store, std::string_view workspace) {
  if (auto c = workspace_check(workspace); !c) return std::unexpected(c.error());
  auto db = connect(store);
  if (!db) return std::unexpected(db.error());
  auto s = db->prepare("SELECT status,quantity,buy_price FROM inventory WHERE workspace=?1");
  if (!s) return storage_fail();
  if (!s->bind({workspace})) return storage_fail();
  InventorySummary out;
  std::int64_t cost = 0;
  for (;;) {
    auto row = s->step();
    if (!row) return storage_fail();
    if (!*row) break;
    auto status = s->text(0);
    auto quantity = s->i64(1);
    if (!status || !quantity) return storage_fail();
    auto read_price = s->i64_opt(2);
    if (!read_price) return storage_fail();
    const std::optional<std::int64_t>& price = *read_price;
    bool overflow = false;
    if (*status == "archived") {
      overflow = __builtin_add_overflow(out.archived_rows, 1, &out.archived_rows);
    } else {
      overflow = __builtin_add_overflow(out.active_rows, 1, &out.active_rows) ||
                 __builtin_add_overflow(out.active_units, *quantity, &out.active_units);
      if (price) {
        std::int64_t product = 0;
        overflow = overflow || __builtin_mul_overflow(*quantity, *price, &product) ||
                   __builtin_add_overflow(cost, product, &cost);
      } else {
        overflow = overflow || __builtin_add_overflow(out.unknown_cost_units, *quantity, &out.unknown_cost_units);
      }
    }
    if (overflow) return storage_fail();
  }
  out.known_cost = std::to_string(cost);
  return out;
}

Result<CommandReceipt> command_receipt(const CoreStore& store, std::string_view workspace,
                                       std::string_view command_id) {
  if (auto c = workspace_check(workspace); !c) return std::unexpected(c.error());
  if (auto c = record_id_check(command_id); !c) return std::unexpected(c.error());
  auto db = connect(store);
  if (!db) return std::unexpected(db.error());
  Stmt* s = db->cached("SELECT kind,digest,result FROM command_journal WHERE workspace=?1 AND command_id=?2");
  if (!s) return storage_fail();
  if (!s->bind({workspace, command_id})) return storage_fail();
  auto row = s->step();
  if (!row) return storage_fail();
  CommandReceipt out;
  if (!*row) return out;
  out.found = true;
  auto request_hash = s->text(1);
  if (!request_hash) return storage_fail();
  out.request_hash = std::move(*request_hash);
  auto kind = s->text_opt(0);
  if (!kind) return storage_fail();
  if (!*kind) return out;
  out.kind = std::move(*kind);
  auto result = s->text(2);
  if (!result) return storage_fail();
  auto tree = base::json_tree_parse(*result);
  if (!tree) return storage_fail();
  out.result_json = base::json_tree_compact(*tree);
  if (out.result_json->empty()) return storage_fail();
  return out;
}

}  // namespace nivra::core
