// Workspace lists, the one-time demo seed and the fixture generator.
#include "nivra-core/items.hpp"
#include "nivra-core/reads.hpp"
#include "nivra-core/workspaces.hpp"
#include "test_support.hpp"

namespace nivra::core {
namespace {

using testing::sql;

struct Counter final : JobProgress {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
  std::atomic<bool>* cancel_at_128 = nullptr;
  void report(std::string_view, std::uint64_t, std::uint64_t) override {}
  void counts(std::uint64_t done, std::uint64_t inserted) override {
    seen.emplace_back(done, inserted);
    if (cancel_at_128 && done == 128) *cancel_at_128 = true;
  }
};

TEST(Workspaces, ListsAndDemoSeed) {
  EXPECT_EQ(workspace_list(true).workspaces.size(), 3u);
  EXPECT_EQ(workspace_list(false).workspaces.size(), 2u);
  EXPECT_EQ(workspace_list(false).workspaces[0].name, "내 재고");

  testing::StoreFixture fx;
  auto info = store_bootstrap(fx.store);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->mode, "lab");
  EXPECT_EQ(sql(fx.file(), "SELECT count(*) FROM inventory WHERE workspace='lab-main'"), "24");
  EXPECT_EQ(sql(fx.file(), "SELECT group_concat(size) FROM (SELECT size FROM inventory ORDER BY id LIMIT 4)"),
            "M,L,270,ONE SIZE");
  EXPECT_EQ(sql(fx.file(), "SELECT group_concat(id) FROM inventory WHERE buy_price IS NULL"),
            "demo-0001,demo-0006,demo-0011,demo-0016,demo-0021");
  EXPECT_EQ(sql(fx.file(), "SELECT revision FROM workspace_revisions WHERE workspace='lab-main'"), "1");
  sql(fx.file(), "DELETE FROM inventory");
  ASSERT_TRUE(store_bootstrap(fx.store));
  EXPECT_EQ(sql(fx.file(), "SELECT count(*) FROM inventory"), "0");  // the decision is taken once

  testing::StoreFixture filled;
  ASSERT_TRUE(create_item(filled.store, "lab-main", "create-0001", testing::sample_input()));
  ASSERT_TRUE(store_bootstrap(filled.store));
  EXPECT_EQ(sql(filled.file(), "SELECT count(*) FROM inventory"), "1");
  EXPECT_EQ(sql(filled.file(), "SELECT value FROM app_meta WHERE key='demo_seed_v1'"), "yes");
}

TEST(Workspaces, Fixtures) {
  testing::StoreFixture fx;
  const auto& never = testing::never_cancelled();
  EXPECT_EQ(fixture_generate(fx.store, "lab-main", 10, never).error().code, "INVALID_WORKSPACE");
  EXPECT_EQ(fixture_generate(fx.store, "lab-stress", 0, never).error().code, "INVALID_INPUT");
  EXPECT_EQ(fixture_generate(fx.store, "lab-stress", 10001, never).error().code, "INVALID_INPUT");

  auto first = fixture_generate(fx.store, "lab-stress", 100, never);
  EXPECT_EQ(first->inserted, 100u);
  EXPECT_EQ(first->total, 100u);
  auto second = fixture_generate(fx.store, "lab-stress", 100, never);
  EXPECT_EQ(second->inserted, 0u);
  EXPECT_EQ(sql(fx.file(), "SELECT revision FROM workspace_revisions WHERE workspace='lab-stress'"), "1");
  Counter progress;
  auto third = fixture_generate(fx.store, "lab-stress", 150, never, &progress);
  EXPECT_EQ(third->inserted, 50u);
  EXPECT_EQ(progress.seen, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 0}, {64, 0}, {128, 28}, {150, 50}}));

  std::atomic<bool> cancel{false};
  Counter cancelling;
  cancelling.cancel_at_128 = &cancel;
  EXPECT_EQ(fixture_generate(fx.store, "lab-stress", 1000, cancel, &cancelling).error().code, "CANCELLED");
  EXPECT_EQ(list_page(fx.store, {"lab-stress"})->total, 150);
  EXPECT_EQ(fixture_generate(fx.store, "lab-stress", 10000, never)->total, 10000u);
}

}  // namespace
}  // namespace nivra::core
