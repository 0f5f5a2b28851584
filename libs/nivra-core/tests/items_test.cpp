// Journalled mutations: replay, reuse, revision conflicts, the archive/restore cycle
// and the sold-out lock, plus the reads that show their effect.
#include "nivra-core/errors.hpp"
#include "nivra-core/items.hpp"
#include "nivra-core/reads.hpp"
#include "test_support.hpp"

namespace nivra::core {
namespace {

using testing::sql;

class Items : public ::testing::Test {
 protected:
  testing::StoreFixture fx;
  std::string revision(const char* ws = "lab-main") {
    return sql(fx.file(), std::string("SELECT coalesce((SELECT revision FROM workspace_revisions WHERE workspace='") +
                              ws + "'),0)");
  }
};

TEST_F(Items, SameCreateTwiceGivesOneRowAndIdenticalReplies) {
  auto in = testing::sample_input(" Nike  ");
  auto first = create_item(fx.store, "lab-main", "command-0001", in);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->name, "Nike");
  EXPECT_EQ(first->revision, 1);
  EXPECT_EQ(first->id.size(), 36u);
  fx.advance(std::chrono::seconds(5));
  auto second = create_item(fx.store, "lab-main", "command-0001", in);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(sql(fx.file(), "SELECT count(*) FROM inventory"), "1");
  EXPECT_EQ(revision(), "1");
  // The replay is the item as created, even after a later change.
  ASSERT_TRUE(update_item(fx.store, "lab-main", "command-0002", first->id, 1, testing::sample_input("Other")));
  EXPECT_EQ(*create_item(fx.store, "lab-main", "command-0001", in), *first);
  // The same id in another workspace is another command.
  EXPECT_TRUE(create_item(fx.store, "lab-alt", "command-0001", in));
}

TEST_F(Items, ReusedIdAndStaleRevisionAreRefusedWithoutWriting) {
  auto item = create_item(fx.store, "lab-main", "command-0001", testing::sample_input());
  ASSERT_TRUE(item);
  auto bad_input = testing::sample_input();
  bad_input.quantity = 0;  // reuse is found before the input check
  EXPECT_EQ(create_item(fx.store, "lab-main", "command-0001", bad_input).error().code, "COMMAND_ID_REUSED");
  EXPECT_EQ(archive_item(fx.store, "lab-main", "command-0001", item->id, 1).error().code, "COMMAND_ID_REUSED");

  auto stale = update_item(fx.store, "lab-main", "command-0003", item->id, 2, testing::sample_input("x"));
  EXPECT_EQ(stale.error(), errors::revision_conflict());
  EXPECT_EQ(sql(fx.file(), "SELECT count(*) FROM command_journal WHERE command_id='command-0003'"), "0");
  EXPECT_EQ(revision(), "1");
  // The same id then succeeds with the right revision.
  EXPECT_TRUE(update_item(fx.store, "lab-main", "command-0003", item->id, 1, testing::sample_input("x")));

  struct Case {
    const char* what;
    Result<InventoryItem> r;
    const char* code;
  } cases[] = {
      {"bad workspace", create_item(fx.store, "lab", "command-0004", testing::sample_input()), "INVALID_WORKSPACE"},
      {"7-byte command id", create_item(fx.store, "lab-main", "command", testing::sample_input()), "INVALID_INPUT"},
      {"revision 0", update_item(fx.store, "lab-main", "command-0005", item->id, 0, testing::sample_input()),
       "INVALID_INPUT"},
      {"absent row", update_item(fx.store, "lab-main", "command-0006", "missing-row", 1, testing::sample_input()),
       "NOT_FOUND"},
      {"row of another workspace", archive_item(fx.store, "lab-alt", "command-0007", item->id, 2), "NOT_FOUND"},
      {"restore of an in-stock row", restore_item(fx.store, "lab-main", "command-0008", item->id, 2),
       "INVALID_INPUT"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.r) << c.what;
    EXPECT_EQ(c.r.error().code, c.code) << c.what;
  }
  EXPECT_EQ(revision(), "2");
}

TEST_F(Items, ArchiveRestoreAndTheSoldOutLock) {
  auto in = testing::sample_input();
  in.product_id = "123";
  auto item = create_item(fx.store, "lab-main", "command-0001", in);
  ASSERT_TRUE(item);
  auto archived = archive_item(fx.store, "lab-main", "command-0002", item->id, 1);
  ASSERT_TRUE(archived);
  EXPECT_EQ(archived->status, "archived");
  EXPECT_EQ(archive_item(fx.store, "lab-main", "command-0003", item->id, 2).error().code, "INVALID_INPUT");

  // A locked sold-out mark (as the sale run leaves it) blocks the restore.
  sql(fx.file(), "CREATE TABLE inventory_sale_soldout(workspace TEXT NOT NULL, inventory_id TEXT NOT NULL, "
                 "revision INTEGER NOT NULL, unlocked INTEGER NOT NULL DEFAULT 0, PRIMARY KEY(workspace,inventory_id));"
                 "INSERT INTO inventory_sale_soldout VALUES('lab-main','" + item->id + "',2,0)");
  EXPECT_EQ(restore_item(fx.store, "lab-main", "command-0004", item->id, 2).error(), errors::sold_out_locked());
  sql(fx.file(), "UPDATE inventory_sale_soldout SET revision=0");
  EXPECT_EQ(restore_item(fx.store, "lab-main", "command-0004", item->id, 2).error(), errors::sold_out_from_old_file());

  // Saving with the same quantity unlocks; an update without productId clears it.
  auto same_quantity = testing::sample_input();
  auto updated = update_item(fx.store, "lab-main", "command-0005", item->id, 2, same_quantity);
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->status, "archived");
  EXPECT_FALSE(updated->product_id);
  EXPECT_EQ(sql(fx.file(), "SELECT unlocked FROM inventory_sale_soldout"), "1");
  auto restored = restore_item(fx.store, "lab-main", "command-0006", item->id, 3);
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->status, "in_stock");
  EXPECT_EQ(restored->revision, 4);
  EXPECT_EQ(sql(fx.file(), "SELECT count(*) FROM inventory_sale_soldout"), "0");

  auto receipt = command_receipt(fx.store, "lab-main", "command-0006");
  ASSERT_TRUE(receipt);
  EXPECT_TRUE(receipt->found);
  EXPECT_EQ(receipt->kind, "update");
  EXPECT_EQ(receipt->request_hash, digest_hex(request_restore(item->id, 3)));
  ASSERT_TRUE(receipt->result_json);
  EXPECT_TRUE(receipt->result_json->starts_with("{\"buyDate\":"));  // generic form: sorted keys
  EXPECT_FALSE(command_receipt(fx.store, "lab-main", "command-0099")->found);
}

TEST_F(Items, ListPageFiltersSearchesAndCachesTotals) {
  for (int i = 0; i < 5; ++i) {
    fx.advance(std::chrono::milliseconds(1));
    auto in = testing::sample_input(i == 0 ? "ABC 한글" : "item " + std::to_string(i));
    ASSERT_TRUE(create_item(fx.store, "lab-main", "command-000" + std::to_string(i), in));
  }
  auto first = list_page(fx.store, {"lab-main"});
  ASSERT_TRUE(first);
  ASSERT_EQ(first->items.size(), 5u);
  EXPECT_EQ(first->items.front().name, "item 4");  // newest change first
  EXPECT_EQ(first->revision, 5);
  ASSERT_TRUE(archive_item(fx.store, "lab-main", "command-0100", first->items[0].id, 1));

  struct Case {
    ListRequest req;
    std::int64_t total;  // -1: INVALID_INPUT
  } cases[] = {
      {{"lab-main"}, 4},
      {{"lab-main", std::nullopt, std::nullopt, "all"}, 5},
      {{"lab-main", std::nullopt, std::nullopt, "archived"}, 1},
      {{"lab-main", std::nullopt, std::nullopt, "ALL"}, -1},
      {{"lab-main", std::nullopt, std::nullopt, std::nullopt, "abc"}, 1},
      {{"lab-main", std::nullopt, std::nullopt, std::nullopt, "   "}, 4},
      {{"lab-main", std::nullopt, std::nullopt, std::nullopt, "한"}, 1},
      {{"lab-main", std::nullopt, std::nullopt, std::nullopt, std::string(201, 'a')}, -1},
      {{"lab-main", std::nullopt, std::nullopt, std::nullopt, [] { std::string q; for (int i = 0; i < 67; ++i) q += "가"; return q; }()}, -1},
      {{"lab-main", std::nullopt, std::nullopt, std::nullopt, [] { std::string q; for (int i = 0; i < 66; ++i) q += "가"; return q; }()}, 0},
      {{"lab-main", 0}, -1},
      {{"lab-main", 1001}, -1},
      {{"lab-main", 1000, 100}, 4},
      {{"lab-main", std::nullopt, -1}, -1},
  };
  for (const auto& c : cases) {
    auto r = list_page(fx.store, c.req);
    if (c.total < 0) {
      EXPECT_EQ(r.error().code, "INVALID_INPUT");
    } else {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->total, c.total);
    }
  }
  // A row written behind the store's back (no revision change) shows in the page but
  // not in the cached total: the count ran once for this revision.
  sql(fx.file(), "INSERT INTO inventory SELECT 'sneaky-1',workspace,name,sku,size,quantity,buy_price,buy_date,"
                 "store,memo,status,revision,created_at,updated_at,product_id FROM inventory LIMIT 1");
  auto cached = list_page(fx.store, {"lab-main", std::nullopt, std::nullopt, "all"});
  EXPECT_EQ(cached->total, 5);
  EXPECT_EQ(cached->items.size(), 6u);
  EXPECT_EQ(list_page(fx.store, {"lab-alt"})->revision, 0);

  auto sum = summary(fx.store, "lab-main");
  ASSERT_TRUE(sum);
  EXPECT_EQ(sum->archived_rows, 1);
  EXPECT_EQ(sum->active_rows, 5);
  EXPECT_EQ(sum->active_units, 10);
  EXPECT_EQ(sum->known_cost, std::to_string(10 * 129000));
  EXPECT_EQ(summary(fx.store, "lab-alt")->known_cost, "0");
}

}  // namespace
}  // namespace nivra::core
