// The state collection runs share: detail cache age, version and eviction, the
// account binding, the recent-rows ring and the published page signatures.
#include "collection/engine_shared_state.hpp"

#include <gtest/gtest.h>

#include "collection/engine_state.hpp"

namespace nivra::app {
namespace {

constexpr std::int64_t kNow = 1'709'607'600;

TEST(EngineSharedState, CachedDetailIsUsedWhileYoungerThanSixHoursWithItsVersion) {
  EngineSharedState shared;
  detail_cache_put(*shared.data.lock_any(), "1001", "v1", "body", kNow);
  const std::vector<std::tuple<std::int64_t, const char*, bool>> cases = {
      {kNow + 21'599, "v1", true},   // one second inside
      {kNow + 21'600, "v1", false},  // exactly six hours
      {kNow - 1, "v1", false},       // stored later than now
      {kNow, "v2", false},           // another list version
  };
  for (const auto& [at, version, hit] : cases) {
    SCOPED_TRACE(at);
    EXPECT_EQ(detail_cache_lookup(shared, "1001", version, at).has_value(), hit);
  }
  // A fresh body replaces the entry; the byte total moves by the difference only.
  detail_cache_put(*shared.data.lock_any(), "1001", "v2", "a longer body", kNow + 10);
  EXPECT_EQ(shared.data.lock_any()->cache_bytes, std::string("a longer body").size());
  EXPECT_EQ(detail_cache_lookup(shared, "1001", "v2", kNow + 10).value(), "a longer body");
}

TEST(EngineSharedState, EvictionRemovesTheOldestEntriesDownToTheLowMark) {
  SharedCollectionData data;
  for (std::size_t i = 0; i < kDetailCacheEntriesMax; ++i)
    detail_cache_put(data, "id" + std::to_string(100000 + i), "v", "b", kNow + static_cast<std::int64_t>(i));
  EXPECT_EQ(data.cache.size(), kDetailCacheEntriesMax);
  detail_cache_put(data, "newest", "v", "b", kNow + 50'000);
  EXPECT_EQ(data.cache.size(), kDetailCacheEntriesKeep);
  EXPECT_FALSE(data.cache.contains("id100000"));
  EXPECT_FALSE(data.cache.contains("id105000"));  // the 5,001 oldest are gone
  EXPECT_TRUE(data.cache.contains("id105001"));
  EXPECT_TRUE(data.cache.contains("newest"));
  EXPECT_EQ(data.cache_bytes, kDetailCacheEntriesKeep);
}

TEST(EngineSharedState, BindingAnotherAccountEmptiesEverything) {
  EngineSharedState shared;
  shared_state_bind(shared, "account-a");
  detail_cache_put(*shared.data.lock_any(), "1", "v", "b", kNow);
  shared_signature_put(shared, "selling_bidding", 1, {"x"});
  shared_state_bind(shared, "account-a");
  EXPECT_EQ(shared.data.lock_any()->cache.size(), 1u);
  shared_state_bind(shared, "account-b");
  auto data = shared.data.lock_any();
  EXPECT_TRUE(data->cache.empty());
  EXPECT_TRUE(data->signatures.empty());
  EXPECT_EQ(data->cache_bytes, 0u);
  EXPECT_EQ(data->owner, "account-b");
}

TEST(EngineSharedState, RecentRowsRing) {
  EngineSharedState shared;
  recent_rows_push(shared, 0, 2, "selling:1");
  recent_rows_push(shared, 0, 3, "selling:2");
  recent_rows_push(shared, 0, 2, "selling:1");  // moves to the newest place
  {
    auto data = shared.data.lock_any();
    ASSERT_EQ(data->recent_rows.size(), 2u);
    EXPECT_EQ(data->recent_rows.back().key, "selling:1");
  }
  // Page 2 read as the category's last page, still listing its row: page 3's entry goes.
  recent_rows_retain(shared, 0, 2, true, {"selling:1"});
  {
    auto data = shared.data.lock_any();
    ASSERT_EQ(data->recent_rows.size(), 1u);
    EXPECT_EQ(data->recent_rows.front().key, "selling:1");
  }
  for (int i = 0; i < 70; ++i) recent_rows_push(shared, 1, 1, "selling:" + std::to_string(1000 + i));
  EXPECT_EQ(shared.data.lock_any()->recent_rows.size(), kRecentRowsMax);
}

TEST(EngineSharedState, CompletedRunPublishesItsPageSignaturesButLaterHistoryPages) {
  auto shared = std::make_shared<EngineSharedState>();
  auto state = engine_state_new_locked(shared);
  auto record = [](std::uint8_t category, std::uint32_t page) {
    TraversalPageRecord r;
    r.category = category;
    r.page = page;
    r.trade_groups = {"g"};
    r.ship_deadlines = {std::nullopt};
    r.unresolved_ids = {"7"};
    return r;
  };
  state.traversal = {record(0, 1), record(0, 2), record(3, 1), record(2, 1), record(2, 2), record(7, 1)};
  shared_signature_put(*shared, "selling_pending", 9, {"stale"});
  publish_traversal_signatures(state);
  auto data = shared->data.lock_any();
  EXPECT_EQ(data->signatures.size(), 5u);
  EXPECT_FALSE(data->signatures.contains({"selling_finished", 2}));
  EXPECT_FALSE(data->signatures.contains({"selling_pending", 9}));
  // Inventory pages carry their unresolved ids, selling pages do not.
  EXPECT_EQ(data->signatures.at({"inventory_shipment_required", 1}),
            (std::vector<std::string>{"g", "ship_deadline:-", "unresolved:7"}));
  EXPECT_EQ(data->signatures.at({"selling_bidding", 1}), (std::vector<std::string>{"g", "ship_deadline:-"}));
}

}  // namespace
}  // namespace nivra::app
