#include "nivra-core/sale_deduct.hpp"

#include <algorithm>
#include <unordered_map>

#include "nivra-base/json_escape.hpp"
#include "nivra-base/text.hpp"
#include "nivra-core/kst.hpp"
#include "sale_tables.hpp"

namespace nivra::core {

using namespace detail;

namespace {

constexpr const char* kSaleTablesScript =
    "CREATE TABLE IF NOT EXISTS inventory_sale_deals(\n"
    "  workspace TEXT NOT NULL, account TEXT NOT NULL, trade_key TEXT NOT NULL,\n"
    "  state TEXT NOT NULL CHECK(state IN ('deducted','pending','declined','nomatch','restored')),\n"
    "  inventory_id TEXT, model_code TEXT NOT NULL, size TEXT NOT NULL, sold_day TEXT NOT NULL,\n"
    "  first_seen_at TEXT NOT NULL, updated_at TEXT NOT NULL,\n"
    "  PRIMARY KEY(workspace,account,trade_key));\n"
    "CREATE TABLE IF NOT EXISTS inventory_sale_soldout(\n"
    "  workspace TEXT NOT NULL, inventory_id TEXT NOT NULL, revision INTEGER NOT NULL, unlocked INTEGER NOT NULL "
    "DEFAULT 0,\n"
    "  PRIMARY KEY(workspace,inventory_id));\n"
    "CREATE TABLE IF NOT EXISTS inventory_sale_activation(\n"
    "  workspace TEXT NOT NULL, account TEXT NOT NULL, day TEXT NOT NULL, set_at TEXT NOT NULL,\n"
    "  PRIMARY KEY(workspace,account));";

constexpr std::size_t kMaxDeals = 200000;

bool account_ok(std::string_view a) {
  if (a.empty() || a.size() > 128) return false;
  for (char c : a)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == ':' ||
          c == '_'))
      return false;
  return true;
}
bool trade_key_ok(std::string_view k, std::size_t min) {
  return k.size() >= min && k.size() <= 512 && k.starts_with("selling:");
}
bool state_ok(std::string_view s) {
  return s == "deducted" || s == "pending" || s == "declined" || s == "nomatch" || s == "restored";
}

// Runs a cached statement bound to (workspace, id) with no row expected.
Status run_ws_id(Db& db, const char* sql, std::string_view workspace, std::string_view id) {
  Stmt* s = db.cached(sql);
  if (!s) return storage_fail();
  if (!s->bind({workspace, id})) return storage_fail();
  if (!detail::run(s)) return storage_fail();
  return {};
}

}  // namespace

namespace detail {

Status sale_tables_create(Db& db) {
  if (!db.exec(kSaleTablesScript)) return storage_fail();
  return {};
}

Result<SoldoutState> sale_soldout_state(Db& db, std::string_view workspace, std::string_view id) {
  auto exists = table_exists(db, "inventory_sale_soldout");
  if (!exists) return std::unexpected(exists.error());
  if (!*exists) return SoldoutState::kNone;
  Stmt* s = db.cached("SELECT unlocked FROM inventory_sale_soldout WHERE workspace=?1 AND inventory_id=?2");
  if (!s) return storage_fail();
  if (!s->bind({workspace, id})) return storage_fail();
  auto row = s->step();
  if (!row) return storage_fail();
  if (!*row) return SoldoutState::kNone;
  auto v = s->i64(0);
  if (!v) return storage_fail();
  return *v == 0 ? SoldoutState::kLocked : SoldoutState::kUnlocked;
}

Result<bool> sale_soldout_from_old_file(Db& db, std::string_view workspace, std::string_view id) {
  auto exists = table_exists(db, "inventory_sale_soldout");
  if (!exists) return std::unexpected(exists.error());
  if (!*exists) return false;
  Stmt* s = db.cached("SELECT revision FROM inventory_sale_soldout WHERE workspace=?1 AND inventory_id=?2");
  if (!s) return storage_fail();
  if (!s->bind({workspace, id})) return storage_fail();
  auto row = s->step();
  if (!row) return storage_fail();
  if (!*row) return false;
  auto v = s->i64(0);
  if (!v) return storage_fail();
  return *v == 0;
}

Status sale_soldout_unlock(Db& db, std::string_view workspace, std::string_view id) {
  auto exists = table_exists(db, "inventory_sale_soldout");
  if (!exists) return std::unexpected(exists.error());
  if (!*exists) return {};
  return run_ws_id(db, "UPDATE inventory_sale_soldout SET unlocked=1 WHERE workspace=?1 AND inventory_id=?2",
                   workspace, id);
}

Status sale_soldout_clear(Db& db, std::string_view workspace, std::string_view id) {
  auto exists = table_exists(db, "inventory_sale_soldout");
  if (!exists) return std::unexpected(exists.error());
  if (!*exists) return {};
  return run_ws_id(db, "DELETE FROM inventory_sale_soldout WHERE workspace=?1 AND inventory_id=?2", workspace, id);
}

Status sale_activation_advance(Db& db, std::string_view workspace, const std::string& today) {
  auto exists = table_exists(db, "inventory_sale_activation");
  if (!exists) return std::unexpected(exists.error());
  if (!*exists) return {};
  return run_ws_id(db, "UPDATE inventory_sale_activation SET day=?2 WHERE workspace=?1 AND day<?2", workspace,
                   today);
}

Result<SaleSnapshot> sale_snapshot_read(Db& db, std::string_view workspace) {
  SaleSnapshot out;
  auto soldout = table_exists(db, "inventory_sale_soldout");
  if (!soldout) return std::unexpected(soldout.error());
  if (*soldout) {
    auto s = db.prepare(
        "SELECT s.inventory_id,s.revision,s.unlocked FROM inventory_sale_soldout s\n"
        "                     WHERE s.workspace=?1 AND EXISTS(SELECT 1 FROM inventory i WHERE "
        "i.workspace=s.workspace AND i.id=s.inventory_id)\n"
        "                     ORDER BY s.inventory_id");
    if (!s) return storage_fail();
    if (!s->bind({workspace})) return storage_fail();
    for (;;) {
      auto row = s->step();
      if (!row) return storage_fail();
      if (!*row) break;
      auto id = s->text(0);
      auto rev = s->i64(1);
      auto unlocked = s->i64(2);
      if (!id || !rev || !unlocked) return storage_fail();
      out.soldout.push_back({std::move(*id), *rev, *unlocked != 0});
    }
  }
  auto deals = table_exists(db, "inventory_sale_deals");
  if (!deals) return std::unexpected(deals.error());
  if (*deals) {
    auto s = db.prepare(
        "SELECT account,trade_key,state,inventory_id,model_code,size,sold_day,first_seen_at,updated_at\n"
        "                     FROM inventory_sale_deals WHERE workspace=?1 ORDER BY account,trade_key");
    if (!s) return storage_fail();
    if (!s->bind({workspace})) return storage_fail();
    for (;;) {
      auto row = s->step();
      if (!row) return storage_fail();
      if (!*row) break;
      if (out.deals.size() >= kMaxDeals) return std::unexpected(errors::export_too_large());
      SaleDeal d;
      auto text = [&](int i, std::string& v) {
        auto t = s->text(i);
        if (!t) return false;
        v = std::move(*t);
        return true;
      };
      if (!text(0, d.account) || !text(1, d.trade_key) || !text(2, d.state) || !text(4, d.model_code) ||
          !text(5, d.size) || !text(6, d.sold_day) || !text(7, d.first_seen_at) || !text(8, d.updated_at))
        return storage_fail();
      auto inventory_id = s->text_opt(3);
      if (!inventory_id) return storage_fail();
      d.inventory_id = std::move(*inventory_id);
      out.deals.push_back(std::move(d));
    }
  }
  return out;
}

Status sale_snapshot_apply(Db& db, std::string_view workspace, const SaleSnapshot* snapshot,
                           const std::vector<const InventoryItem*>& inserted) {
  std::vector<SaleSoldout> marks;
  if (snapshot) {
    std::unordered_set<std::string_view> ids;
    for (auto* it : inserted) ids.insert(it->id);
    for (const auto& m : snapshot->soldout)
      if (ids.contains(m.inventory_id)) marks.push_back(m);
  } else {
    for (auto* it : inserted)
      if (it->status == "archived") marks.push_back({it->id, 0, false});
  }
  if (marks.empty() && (!snapshot || snapshot->deals.empty())) return {};
  if (auto r = sale_tables_create(db); !r) return r;
  for (const auto& m : marks) {
    Stmt* s = db.cached(
        "INSERT OR REPLACE INTO inventory_sale_soldout(workspace,inventory_id,revision,unlocked) "
        "VALUES(?1,?2,?3,?4)");
    if (!s) return storage_fail();
    if (!s->bind({workspace, m.inventory_id, m.revision, std::int64_t{m.unlocked ? 1 : 0}})) return storage_fail();
    if (!detail::run(s)) return storage_fail();
  }
  if (snapshot) {
    for (const auto& d : snapshot->deals) {
      Stmt* s = db.cached(
          "INSERT OR IGNORE INTO inventory_sale_deals(workspace,account,trade_key,state,inventory_id,model_code,"
          "size,sold_day,first_seen_at,updated_at) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10)");
      if (!s) return storage_fail();
      if (!s->bind({workspace, d.account, d.trade_key, d.state, d.inventory_id,
                    d.model_code, d.size, d.sold_day, d.first_seen_at, d.updated_at}))
        return storage_fail();
      if (!detail::run(s)) return storage_fail();
    }
  }
  return {};
}

}  // namespace detail

bool write_sale_snapshot(base::ByteSink& s, const SaleSnapshot& snap) {
  auto str = [&](std::string_view key, std::string_view v) { return s.put(key) && base::json_write_string(s, v); };
  if (!s.put("{\"soldout\":[")) return false;
  bool first = true;
  for (const auto& m : snap.soldout) {
    if (!s.put(first ? "" : ",") || !str("{\"inventoryId\":", m.inventory_id) || !s.put(",\"revision\":") ||
        !s.put(std::to_string(m.revision)) || !s.put(m.unlocked ? ",\"unlocked\":true}" : ",\"unlocked\":false}"))
      return false;
    first = false;
  }
  if (!s.put("],\"deals\":[")) return false;
  first = true;
  for (const auto& d : snap.deals) {
    if (!s.put(first ? "" : ",") || !str("{\"account\":", d.account) || !str(",\"tradeKey\":", d.trade_key) ||
        !str(",\"state\":", d.state) ||
        !(d.inventory_id ? str(",\"inventoryId\":", *d.inventory_id) : s.put(",\"inventoryId\":null")) ||
        !str(",\"modelCode\":", d.model_code) || !str(",\"size\":", d.size) || !str(",\"soldDay\":", d.sold_day) ||
        !str(",\"firstSeenAt\":", d.first_seen_at) || !str(",\"updatedAt\":", d.updated_at) || !s.put("}"))
      return false;
    first = false;
  }
  return s.put("]}");
}

Status sale_snapshot_check(const SaleSnapshot& snap, const std::unordered_set<std::string_view>& item_ids) {
  auto bad = [] { return std::unexpected(errors::invalid_export()); };
  if (snap.soldout.size() > item_ids.size() || snap.deals.size() > kMaxDeals) return bad();
  std::unordered_set<std::string_view> marked;
  for (const auto& m : snap.soldout)
    if (!item_ids.contains(m.inventory_id) || m.revision < 0 || !marked.insert(m.inventory_id).second) return bad();
  std::unordered_set<std::string> keys;
  for (const auto& d : snap.deals) {
    if (!account_ok(d.account) || !trade_key_ok(d.trade_key, 9) || !state_ok(d.state) ||
        (d.inventory_id && (d.inventory_id->empty() || d.inventory_id->size() > 80)) || d.model_code.size() > 4096 ||
        d.size.size() > 4096 || !canonical_day_check(d.sold_day) || !rfc3339_check(d.first_seen_at) ||
        !rfc3339_check(d.updated_at))
      return bad();
    std::string key = d.account;
    key.push_back('\0');
    key += d.trade_key;
    if (!keys.insert(std::move(key)).second) return bad();
  }
  return {};
}

namespace {
// Appends the normal form of `text` to `out` without allocating for ASCII text.
void append_normal_form(std::string& out, std::string_view text) {
  std::string_view t = trim_white_space(text);
  bool ascii = std::all_of(t.begin(), t.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (!ascii) {
    out += sale_normal_form(t);
    return;
  }
  for (char c : t) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
}
}  // namespace

std::string sale_normal_form(std::string_view text) {
  std::string_view t = trim_white_space(text);
  bool ascii = std::all_of(t.begin(), t.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    std::string out;
    append_normal_form(out, t);
    return out;
  }
  // Per character, so a capital sigma lower-cases alike at the end of a word and inside it.
  return base::lower_each_char(t);
}

namespace {

enum class TradeClass { kStanding, kUndone, kOther };

TradeClass trade_class(std::string_view s) {
  static constexpr std::string_view kStanding[] = {"sale",
                                                   "settled",
                                                   "received",
                                                   "receiving",
                                                   "inspecting",
                                                   "inspection_passed",
                                                   "warehouse_moving",
                                                   "shipping_requested",
                                                   "shipping_completed"};
  for (auto k : kStanding)
    if (k == s) return TradeClass::kStanding;
  if (s == "canceled" || s == "inspection_failed" || s == "return_requested") return TradeClass::kUndone;
  return TradeClass::kOther;
}

std::string sale_key(std::string_view trade_key, std::string_view model, std::string_view size,
                     std::string_view day) {
  std::string k(trade_key);
  for (auto part : {sale_normal_form(model), sale_normal_form(size), std::string(day)}) {
    k.push_back('\0');
    k += part;
  }
  return k;
}

struct Deal {
  std::string state, model_code, size, sold_day;
  std::optional<std::string> inventory_id;
};

struct Candidate {
  InventoryItem item;
  std::string creation_day;
  bool available = true;
};

// One run's working state; every write goes to the open transaction.
class SaleRun {
 public:
  SaleRun(Db& db, const SaleSyncInput& in, std::string now) : db_(db), in_(in), now_(std::move(now)) {}

  Status load_deals() {
    Stmt* s = db_.cached(
        "SELECT trade_key,state,inventory_id,model_code,size,sold_day FROM inventory_sale_deals WHERE "
        "workspace=?1 AND account=?2");
    if (!s) return storage_fail();
    if (!s->bind({in_.workspace, in_.account})) return storage_fail();
    for (;;) {
      auto row = s->step();
      if (!row) return storage_fail();
      if (!*row) break;
      auto key = s->text(0);
      Deal d;
      auto state = s->text(1), model = s->text(3), size = s->text(4), day = s->text(5);
      if (!key || !state || !model || !size || !day) return storage_fail();
      auto inventory_id = s->text_opt(2);
      if (!inventory_id) return storage_fail();
      d.inventory_id = std::move(*inventory_id);
      d.state = std::move(*state);
      d.model_code = std::move(*model);
      d.size = std::move(*size);
      d.sold_day = std::move(*day);
      deals_.emplace(std::move(*key), std::move(d));
    }
    return {};
  }

  // The observed key set is needed only where stored deals are compared with the
  // observations, so it is built on first use.
  void build_observed() {
    observed_built_ = true;
    for (const auto& o : in_.observations)
      if (trade_class(o.status) == TradeClass::kStanding && o.sold_day && canonical_day_check(*o.sold_day))
        observed_.insert(sale_key(o.trade_key, o.model_code, o.size, *o.sold_day));
  }
  bool still_observed(const std::string& trade_key, const Deal& d) {
    if (!observed_built_) build_observed();
    return observed_.contains(sale_key(trade_key, d.model_code, d.size, d.sold_day));
  }

  Status set_state(const std::string& trade_key, Deal& d, const char* state,
                   const std::optional<std::string>& inventory_id = std::nullopt) {
    Stmt* s = db_.cached(
        "UPDATE inventory_sale_deals SET state=?4,inventory_id=COALESCE(?5,inventory_id),updated_at=?6 WHERE "
        "workspace=?1 AND account=?2 AND trade_key=?3");
    if (!s) return storage_fail();
    if (!s->bind({in_.workspace, in_.account, trade_key,
                  std::string_view(state), inventory_id, now_}))
      return storage_fail();
    if (!detail::run(s)) return storage_fail();
    d.state = state;
    if (inventory_id) d.inventory_id = inventory_id;
    return {};
  }

  // New deals are written after the new-sales pass, in trade-key order, so the inserts
  // walk the deals table's key in order instead of touching random pages.
  struct NewDeal {
    const SaleObservation* observation;
    const char* state;
    std::optional<std::string> inventory_id;
  };
  std::vector<NewDeal> new_deals_;

  void add_deal(const SaleObservation& o, const char* state, std::optional<std::string> inventory_id) {
    if (std::string_view(state) == "pending")
      deals_.emplace(o.trade_key, Deal{state, std::string(trim_white_space(o.model_code)),
                                       std::string(trim_white_space(o.size)), *o.sold_day, inventory_id});
    new_deals_.push_back({&o, state, std::move(inventory_id)});
  }

  // Rows go in groups of up to 64 per statement: the table's state CHECK builds a
  // lookup table each time a statement runs, so one run per group instead of per row.
  Status write_new_deals() {
    std::sort(new_deals_.begin(), new_deals_.end(),
              [](const NewDeal& a, const NewDeal& b) { return a.observation->trade_key < b.observation->trade_key; });
    constexpr std::size_t kGroup = 64;
    for (std::size_t start = 0; start < new_deals_.size(); start += kGroup) {
      std::size_t n = std::min(kGroup, new_deals_.size() - start);
      std::string sql =
          "INSERT INTO inventory_sale_deals(workspace,account,trade_key,state,inventory_id,model_code,size,sold_day,"
          "first_seen_at,updated_at) VALUES";
      for (std::size_t i = 0; i < n; ++i) {
        int p = static_cast<int>(i) * 8;
        sql += (i ? ",(" : "(") + std::string("?1,?2,") + "?" + std::to_string(p + 3) + ",?" + std::to_string(p + 4) +
               ",?" + std::to_string(p + 5) + ",?" + std::to_string(p + 6) + ",?" + std::to_string(p + 7) + ",?" +
               std::to_string(p + 8) + ",?" + std::to_string(p + 9) + ",?" + std::to_string(p + 10) + ")";
      }
      Stmt* s = db_.cached(sql);
      if (!s) return storage_fail();
      std::vector<base::Param> params{in_.workspace, in_.account};
      params.reserve(2 + n * 8);
      for (std::size_t i = 0; i < n; ++i) {
        const NewDeal& d = new_deals_[start + i];
        const SaleObservation& o = *d.observation;
        params.insert(params.end(), {o.trade_key, std::string_view(d.state), d.inventory_id,
                                     trim_white_space(o.model_code), trim_white_space(o.size), *o.sold_day,
                                     now_, now_});  // the last two: first_seen_at and updated_at
      }
      if (!s->bind(params)) return storage_fail();
      if (!detail::run(s)) return storage_fail();
    }
    return {};
  }

  Status insert_deal(const SaleObservation& o, const char* state, const std::optional<std::string>& inventory_id) {
    Stmt* s = db_.cached(
        "INSERT INTO inventory_sale_deals(workspace,account,trade_key,state,inventory_id,model_code,size,sold_day,"
        "first_seen_at,updated_at) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?9)");
    if (!s) return storage_fail();
    std::string_view model = trim_white_space(o.model_code), size = trim_white_space(o.size);
    if (!s->bind({in_.workspace, in_.account, o.trade_key, std::string_view(state),
                  inventory_id, model, size, *o.sold_day, now_}))
      return storage_fail();
    if (!detail::run(s)) return storage_fail();
    return {};
  }

  enum class Restore { kRestored, kAtMaximum, kRowGone };

  Result<Restore> stock_restore(const std::string& id) {
    auto row = load_item(db_, in_.workspace, id);
    if (!row) {
      if (row.error().code == "NOT_FOUND") return Restore::kRowGone;
      return std::unexpected(row.error());
    }
    auto mark = sale_soldout_state(db_, in_.workspace, id);
    if (!mark) return std::unexpected(mark.error());
    std::int64_t rev = row->revision + 1;
    Restore outcome = Restore::kRestored;
    const char* sql = nullptr;
    if (*mark != SoldoutState::kNone && row->status == "archived")
      sql = "UPDATE inventory SET status='in_stock',quantity=1,revision=?3,updated_at=?4 WHERE workspace=?1 AND id=?2";
    else if (row->quantity > 9998)
      outcome = Restore::kAtMaximum;
    else
      sql = "UPDATE inventory SET quantity=quantity+1,revision=?3,updated_at=?4 WHERE workspace=?1 AND id=?2";
    if (sql) {
      Stmt* s = db_.cached(sql);
      if (!s) return storage_fail();
      if (!s->bind({in_.workspace, id, rev, now_})) return storage_fail();
      if (!detail::run(s)) return storage_fail();
    }
    // The sale tables exist: the run created them.
    if (auto c = run_ws_id(db_, "DELETE FROM inventory_sale_soldout WHERE workspace=?1 AND inventory_id=?2",
                           in_.workspace, id);
        !c)
      return std::unexpected(c.error());
    return outcome;
  }

  Status load_stock() {
    Stmt* s = db_.cached(std::string("SELECT ") + kItemColumns +
                         " FROM inventory WHERE workspace=?1 AND status='in_stock'");
    if (!s) return storage_fail();
    if (!s->bind({in_.workspace})) return storage_fail();
    for (;;) {
      auto row = s->step();
      if (!row) return storage_fail();
      if (!*row) break;
      auto it = read_item_row(*s);
      if (!it) return storage_fail();
      if (it->status == "in_stock" && it->quantity > 0) stock_.push_back({std::move(*it), {}, true});
    }
    std::sort(stock_.begin(), stock_.end(), [](const Candidate& a, const Candidate& b) {
      if (a.item.buy_date != b.item.buy_date) return a.item.buy_date < b.item.buy_date;
      if (a.item.created_at != b.item.created_at) return a.item.created_at < b.item.created_at;
      return a.item.id < b.item.id;
    });
    for (std::size_t i = 0; i < stock_.size(); ++i) {
      auto& c = stock_[i];
      c.creation_day = kst_day_of_timestamp(c.item.created_at).value_or("9999-12-31");
      std::string sku = sale_normal_form(c.item.sku), size = sale_normal_form(c.item.size);
      if (sku.empty() || size.empty()) continue;
      index_[sku + '\0' + size].push_back(i);
    }
    return {};
  }

  std::optional<std::size_t> match(std::string_view model, std::string_view size, std::string_view day) {
    key_buffer_.clear();
    append_normal_form(key_buffer_, model);
    std::size_t model_len = key_buffer_.size();
    key_buffer_.push_back('\0');
    append_normal_form(key_buffer_, size);
    if (model_len == 0 || key_buffer_.size() == model_len + 1 || !canonical_day_check(day) || index_.empty())
      return std::nullopt;
    auto it = index_.find(key_buffer_);
    if (it == index_.end()) return std::nullopt;
    for (std::size_t pos : it->second) {
      const auto& c = stock_[pos];
      if (c.available && c.item.quantity > 0 && c.creation_day <= day) return pos;
    }
    return std::nullopt;
  }

  // The candidate copy is the row as this transaction last wrote it: the row was read
  // under the write lock and every later change of it went through here, so it is not
  // read again.
  Result<std::string> deduct(std::size_t pos) {
    auto& c = stock_[pos];
    std::int64_t rev = c.item.revision + 1;
    bool last_unit = c.item.quantity < 2;
    Stmt* s = db_.cached(
        last_unit
            ? "UPDATE inventory SET status='archived',revision=?3,updated_at=?4 WHERE workspace=?1 AND id=?2"
            : "UPDATE inventory SET quantity=quantity-1,revision=?3,updated_at=?4 WHERE workspace=?1 AND id=?2");
    if (!s) return storage_fail();
    if (!s->bind({in_.workspace, c.item.id, rev, now_})) return storage_fail();
    if (!detail::run(s)) return storage_fail();
    if (last_unit) {
      Stmt* m = db_.cached(
          "INSERT OR REPLACE INTO inventory_sale_soldout(workspace,inventory_id,revision,unlocked) "
          "VALUES(?1,?2,?3,0)");
      if (!m) return storage_fail();
      if (!m->bind({in_.workspace, c.item.id, rev})) return storage_fail();
      if (!detail::run(m)) return storage_fail();
    }
    c.item.quantity -= 1;
    c.item.revision += 1;
    if (c.item.quantity <= 0) c.available = false;
    ++deducted;
    return c.item.id;
  }

  // Pending or new deals in the order the run settles them: sold day, then trade key.
  std::vector<std::pair<const std::string*, Deal*>> pending_sorted() {
    std::vector<std::pair<const std::string*, Deal*>> out;
    for (auto& [k, d] : deals_)
      if (d.state == "pending") out.emplace_back(&k, &d);
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
      if (a.second->sold_day != b.second->sold_day) return a.second->sold_day < b.second->sold_day;
      return *a.first < *b.first;
    });
    return out;
  }

  Status run(const std::string& activation_day) {
    if (auto r = load_deals(); !r) return r;
    // Undone sales give their unit back.
    for (const auto& o : in_.observations) {
      if (trade_class(o.status) != TradeClass::kUndone) continue;
      auto it = deals_.find(o.trade_key);
      if (it == deals_.end()) continue;
      Deal& d = it->second;
      if (d.state == "pending") {
        if (auto r = set_state(it->first, d, "nomatch"); !r) return r;
      } else if (d.state == "deducted") {
        if (d.inventory_id) {
          auto outcome = stock_restore(*d.inventory_id);
          if (!outcome) return std::unexpected(outcome.error());
          if (*outcome == Restore::kAtMaximum) continue;
          if (*outcome == Restore::kRestored) ++restored;
        }
        if (auto r = set_state(it->first, d, "restored"); !r) return r;
      }
    }
    if (auto r = load_stock(); !r) return r;
    // The user's answers to pending proposals.
    for (const auto& a : in_.answers) {
      auto it = deals_.find(a.trade_key);
      if (it == deals_.end() || it->second.state != "pending") continue;
      Deal& d = it->second;
      if (!a.accept) {
        if (auto r = set_state(it->first, d, "declined"); !r) return r;
        continue;
      }
      if (!still_observed(it->first, d)) continue;
      auto pos = match(d.model_code, d.size, d.sold_day);
      if (!pos || !a.item_id || *a.item_id != stock_[*pos].item.id || !a.item_revision ||
          *a.item_revision != stock_[*pos].item.revision)
        continue;
      auto id = deduct(*pos);
      if (!id) return std::unexpected(id.error());
      if (auto r = set_state(it->first, d, "deducted", *id); !r) return r;
    }
    bool automatic = in_.mode == "auto";
    if (automatic) {
      for (auto [key, d] : pending_sorted()) {
        if (!still_observed(*key, *d)) continue;
        auto pos = match(d->model_code, d->size, d->sold_day);
        if (pos) {
          auto id = deduct(*pos);
          if (!id) return std::unexpected(id.error());
          if (auto r = set_state(*key, *d, "deducted", *id); !r) return r;
        } else if (auto r = set_state(*key, *d, "nomatch"); !r) {
          return r;
        }
      }
    }
    // New sales after the activation day.
    std::vector<const SaleObservation*> fresh;
    std::unordered_set<std::string_view> seen;
    for (const auto& o : in_.observations)
      if (trade_class(o.status) == TradeClass::kStanding && o.sold_day && canonical_day_check(*o.sold_day) &&
          *o.sold_day > activation_day && !deals_.contains(o.trade_key) && seen.insert(o.trade_key).second)
        fresh.push_back(&o);
    std::sort(fresh.begin(), fresh.end(), [](const SaleObservation* a, const SaleObservation* b) {
      if (*a->sold_day != *b->sold_day) return *a->sold_day < *b->sold_day;
      return a->trade_key < b->trade_key;
    });
    // Only pending deals are looked up again (for the pending list); the others
    // are written and not kept in memory.
    for (const SaleObservation* o : fresh) {
      auto pos = match(o->model_code, o->size, *o->sold_day);
      if (!pos) {
        add_deal(*o, "nomatch", std::nullopt);
      } else if (!automatic) {
        add_deal(*o, "pending", std::nullopt);
      } else {
        auto id = deduct(*pos);
        if (!id) return std::unexpected(id.error());
        add_deal(*o, "deducted", std::move(*id));
      }
    }
    if (auto r = write_new_deals(); !r) return r;
    for (auto [key, d] : pending_sorted()) {
      if (pending.size() >= kMaxDeals) break;
      auto pos = match(d->model_code, d->size, d->sold_day);
      if (!pos) continue;
      const auto& it = stock_[*pos].item;
      pending.push_back({*key, d->model_code, d->size, d->sold_day, it.id, it.revision, it.name, it.sku, it.size,
                         it.buy_date, it.store, it.quantity, !still_observed(*key, *d)});
    }
    return {};
  }

  std::vector<SalePending> pending;
  std::int64_t deducted = 0, restored = 0;

 private:
  Db& db_;
  const SaleSyncInput& in_;
  std::string now_;
  std::unordered_map<std::string, Deal> deals_;
  std::unordered_set<std::string> observed_;
  bool observed_built_ = false;
  std::string key_buffer_;
  std::vector<Candidate> stock_;
  std::unordered_map<std::string, std::vector<std::size_t>> index_;
};

}  // namespace

Result<SaleSyncResult> sale_sync(const CoreStore& store, const SaleSyncInput& in) {
  if (auto c = workspace_check(in.workspace); !c) return std::unexpected(c.error());
  bool ok = (in.mode == "confirm" || in.mode == "auto") && account_ok(in.account) &&
            in.observations.size() <= 200000 && in.answers.size() <= 200;
  for (const auto& o : in.observations)
    ok = ok && trade_key_ok(o.trade_key, 9) && o.model_code.size() <= 4096 && o.size.size() <= 4096;
  for (const auto& a : in.answers) ok = ok && trade_key_ok(a.trade_key, 8) && (!a.item_id || a.item_id->size() <= 80);
  if (!ok) return std::unexpected(errors::invalid_input());

  auto db = connect(store);
  if (!db) return std::unexpected(db.error());
  TxScope scope(*db);
  if (auto b = begin_immediate(*db); !b) return std::unexpected(b.error());
  if (auto t = sale_tables_create(*db); !t) return std::unexpected(t.error());
  auto now = store.now();
  std::string now_text = store_timestamp(now);

  std::string activation;
  {
    Stmt* s = db->cached("SELECT day FROM inventory_sale_activation WHERE workspace=?1 AND account=?2");
    if (!s) return storage_fail();
    if (!s->bind({in.workspace, in.account})) return storage_fail();
    auto row = s->step();
    if (!row) return storage_fail();
    if (*row) {
      auto day = s->text(0);
      if (!day) return storage_fail();
      activation = std::move(*day);
    } else {
      activation = kst_day(now);
      Stmt* w = db->cached(
          "INSERT INTO inventory_sale_activation(workspace,account,day,set_at) VALUES(?1,?2,?3,?4)");
      if (!w) return storage_fail();
      if (!w->bind({in.workspace, in.account, activation, now_text})) return storage_fail();
      if (!detail::run(w)) return storage_fail();
    }
  }
  SaleRun run(*db, in, now_text);
  if (auto r = run.run(activation); !r) return std::unexpected(r.error());
  if (run.deducted + run.restored > 0)
    if (auto b = bump_revision(*db, in.workspace); !b) return std::unexpected(b.error());
  if (auto c = commit(store, *db); !c) return std::unexpected(c.error());
  return SaleSyncResult{std::move(run.pending), run.deducted, run.restored};
}

}  // namespace nivra::core
