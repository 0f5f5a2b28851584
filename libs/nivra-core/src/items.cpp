#include "nivra-core/items.hpp"

#include "nivra-base/ids.hpp"
#include "nivra-core/kst.hpp"
#include "sale_tables.hpp"

namespace nivra::core {

using namespace detail;

namespace {

enum class Op { kCreate, kUpdate, kArchive, kRestore };

struct Request {
  Op op;
  std::string_view workspace, command_id, id;
  std::int64_t expected_revision = 0;
  const InventoryInput* input = nullptr;
};

std::string request_text(const Request& r) {
  switch (r.op) {
    case Op::kCreate: return request_create(*r.input);
    case Op::kUpdate: return request_update(r.id, r.expected_revision, *r.input);
    case Op::kArchive: return request_archive(r.id, r.expected_revision);
    case Op::kRestore: return request_restore(r.id, r.expected_revision);
  }
  return {};
}

// The row checks shared by update, archive and restore: id, revision, the row itself.
Result<InventoryItem> load_checked(Db& db, const Request& r, std::optional<InventoryInput>* normalized) {
  if (auto c = record_id_check(r.id); !c) return std::unexpected(c.error());
  if (r.expected_revision < 1) return std::unexpected(errors::invalid_input());
  if (normalized) {
    auto n = inventory_input_normalize(*r.input);
    if (!n) return std::unexpected(n.error());
    *normalized = std::move(*n);
  }
  auto row = load_item(db, r.workspace, r.id);
  if (!row) return row;
  if (row->revision != r.expected_revision) return std::unexpected(errors::revision_conflict());
  return row;
}

Status write_state(Db& db, const InventoryItem& it, const char* status, std::int64_t checked_revision) {
  Stmt* s = db.cached(std::string("UPDATE inventory SET status='") + status +
                      "',revision=?3,updated_at=?4 WHERE workspace=?1 AND id=?2 AND revision=?5");
  if (!s) return storage_fail();
  if (!s->bind({it.workspace, it.id, it.revision, it.updated_at, checked_revision})) return storage_fail();
  if (!run(s)) return storage_fail();
  return {};
}

Result<InventoryItem> change(Db& db, const CoreStore& store, const Request& r) {
  std::string now = store_timestamp(store.now());
  if (r.op == Op::kCreate) {
    auto n = inventory_input_normalize(*r.input);
    if (!n) return std::unexpected(n.error());
    auto id = base::uuid_v4_text();
    if (!id) return storage_fail();
    InventoryItem it{std::move(*id), std::string(r.workspace), n->name, n->sku, n->size, n->quantity,
                     n->buy_price, n->buy_date, n->store, n->memo, "in_stock", 1, now, now, n->product_id};
    if (auto s = insert_item(db, it); !s) return std::unexpected(s.error());
    return it;
  }
  std::optional<InventoryInput> normalized;
  auto row = load_checked(db, r, r.op == Op::kUpdate ? &normalized : nullptr);
  if (!row) return row;
  InventoryItem it = std::move(*row);
  std::int64_t checked = it.revision;
  it.revision += 1;
  it.updated_at = now;
  if (r.op == Op::kUpdate) {
    std::int64_t old_quantity = it.quantity;
    const InventoryInput& n = *normalized;
    it.name = n.name;
    it.sku = n.sku;
    it.size = n.size;
    it.quantity = n.quantity;
    it.buy_price = n.buy_price;
    it.buy_date = n.buy_date;
    it.store = n.store;
    it.memo = n.memo;
    it.product_id = n.product_id;
    Stmt* s = db.cached(
        "UPDATE inventory SET name=?3,sku=?4,size=?5,quantity=?6,buy_price=?7,buy_date=?8,store=?9,memo=?10,"
        "revision=?11,updated_at=?12,product_id=?14 WHERE workspace=?1 AND id=?2 AND revision=?13");
    if (!s) return storage_fail();
    if (!s->bind({it.workspace, it.id, it.name, it.sku, it.size, it.quantity, it.buy_price,
                  it.buy_date, it.store, it.memo, it.revision, it.updated_at, checked, it.product_id}))
      return storage_fail();
    if (!run(s)) return storage_fail();
    auto m = it.quantity == old_quantity ? sale_soldout_unlock(db, it.workspace, it.id)
                                         : sale_soldout_clear(db, it.workspace, it.id);
    if (!m) return std::unexpected(m.error());
    return it;
  }
  if (r.op == Op::kArchive) {
    if (it.status == "archived") return std::unexpected(errors::invalid_input());
    it.status = "archived";
    if (auto s = write_state(db, it, "archived", checked); !s) return std::unexpected(s.error());
    return it;
  }
  if (it.status != "archived") return std::unexpected(errors::invalid_input());
  auto mark = sale_soldout_state(db, it.workspace, it.id);
  if (!mark) return std::unexpected(mark.error());
  if (*mark == SoldoutState::kLocked) {
    auto old = sale_soldout_from_old_file(db, it.workspace, it.id);
    if (!old) return std::unexpected(old.error());
    return std::unexpected(*old ? errors::sold_out_from_old_file() : errors::sold_out_locked());
  }
  it.status = "in_stock";
  if (auto s = write_state(db, it, "in_stock", checked); !s) return std::unexpected(s.error());
  if (auto s = sale_soldout_clear(db, it.workspace, it.id); !s) return std::unexpected(s.error());
  return it;
}

Result<InventoryItem> run_journalled(const CoreStore& store, const Request& r) {
  if (auto c = workspace_check(r.workspace); !c) return std::unexpected(c.error());
  if (auto c = record_id_check(r.command_id); !c) return std::unexpected(c.error());
  std::string text = request_text(r);
  auto db = connect(store);
  if (!db) return std::unexpected(db.error());
  TxScope scope(*db);
  if (auto b = begin_immediate(*db); !b) return std::unexpected(b.error());
  auto prior = journal_lookup(*db, r.workspace, r.command_id, text);
  if (!prior) return std::unexpected(prior.error());
  if (*prior) return parse_item_json(**prior);
  auto item = change(*db, store, r);
  if (!item) return item;
  if (auto b = bump_revision(*db, r.workspace); !b) return std::unexpected(b.error());
  static constexpr const char* kKinds[] = {"create", "update", "archive", "update"};
  if (auto j = journal_record(*db, r.workspace, r.command_id, text, kKinds[static_cast<int>(r.op)],
                              item_json(*item));
      !j)
    return std::unexpected(j.error());
  if (auto c = commit(store, *db); !c) return std::unexpected(c.error());
  return item;
}

}  // namespace

Result<InventoryItem> create_item(const CoreStore& store, std::string_view workspace, std::string_view command_id,
                                  const InventoryInput& input) {
  return run_journalled(store, {Op::kCreate, workspace, command_id, {}, 0, &input});
}
Result<InventoryItem> update_item(const CoreStore& store, std::string_view workspace, std::string_view command_id,
                                  std::string_view id, std::int64_t expected_revision, const InventoryInput& input) {
  return run_journalled(store, {Op::kUpdate, workspace, command_id, id, expected_revision, &input});
}
Result<InventoryItem> archive_item(const CoreStore& store, std::string_view workspace, std::string_view command_id,
                                   std::string_view id, std::int64_t expected_revision) {
  return run_journalled(store, {Op::kArchive, workspace, command_id, id, expected_revision, nullptr});
}
Result<InventoryItem> restore_item(const CoreStore& store, std::string_view workspace, std::string_view command_id,
                                   std::string_view id, std::int64_t expected_revision) {
  return run_journalled(store, {Op::kRestore, workspace, command_id, id, expected_revision, nullptr});
}

}  // namespace nivra::core
