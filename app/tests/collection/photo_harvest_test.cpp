// The run's photo harvest: pending updates within one reply, the bounded queue with its
// conflict list, and the merge into the table.
#include "collection/photo_harvest.hpp"

#include <gtest/gtest.h>

#include "nivra-market/kream_photo.hpp"

namespace nivra::app {
namespace {

base::WallReading at(std::int64_t s, std::uint32_t ns = 0) { return {s, ns}; }

std::string url(int n) { return "https://img.example/" + std::to_string(n) + ".png"; }

TEST(PhotoHarvest, OneProductWithTwoAddressesInOneReplyIsTakenNowhere) {
  PhotoUrlHarvest harvest(std::vector<PhotoPair>{});
  photo_harvest_offer(harvest, "7", url(1), at(100));
  photo_harvest_offer(harvest, "7", url(2), at(101));
  photo_harvest_offer(harvest, "7", url(1), at(102));  // changed within the reply: skipped
  EXPECT_TRUE(harvest.pending.empty());
  EXPECT_EQ(harvest.changed, std::vector<std::string>{"7"});
  EXPECT_TRUE(harvest.queue.empty());
  EXPECT_EQ(harvest.conflicts, std::vector<std::string>{"7"});
  photo_harvest_merge(harvest);
  EXPECT_TRUE(harvest.table->empty());
  // A conflicting product is never queued again, in later replies either.
  photo_harvest_offer(harvest, "7", url(1), at(200));
  EXPECT_TRUE(harvest.queue.empty());
  photo_harvest_merge(harvest);
  EXPECT_EQ(harvest.table->size(), 1u);  // the table itself still learns the address
}

TEST(PhotoHarvest, QueueHoldsSixtyFourEntriesWithItsConflicts) {
  PhotoUrlHarvest harvest(std::vector<PhotoPair>{});
  for (int i = 0; i < 64; ++i) photo_harvest_offer(harvest, std::to_string(i), url(i), at(1000 - i, 5));
  ASSERT_EQ(harvest.queue.size(), 64u);
  EXPECT_EQ(*harvest.earliest, at(1000 - 63, 5));
  photo_harvest_offer(harvest, "new", url(99), at(1));
  EXPECT_EQ(harvest.queue.size(), 64u);
  EXPECT_EQ(*harvest.earliest, at(1000 - 63, 5));
  ASSERT_EQ(harvest.pending.size(), 65u);  // the table still takes its pending update
  EXPECT_EQ(harvest.pending.back(), (PhotoPair{"new", url(99)}));
  // The same pair again changes nothing; another address moves it to the conflicts.
  photo_harvest_merge(harvest);
  photo_harvest_offer(harvest, "3", url(3), at(5));
  EXPECT_EQ(harvest.queue.size(), 64u);
  photo_harvest_offer(harvest, "3", url(300), at(6));
  EXPECT_EQ(harvest.queue.size(), 63u);
  EXPECT_EQ(harvest.conflicts, std::vector<std::string>{"3"});
}

TEST(PhotoHarvest, TakingEmptiesTheQueueAndKeepsTheConflicts) {
  PhotoUrlHarvest harvest;
  photo_harvest_offer(harvest, "1", url(1), at(30));
  photo_harvest_offer(harvest, "2", url(2), at(20));
  photo_harvest_offer(harvest, "3", url(3), at(40));
  photo_harvest_offer(harvest, "3", url(33), at(41));  // two addresses: a conflict
  EXPECT_EQ(photo_harvest_take(harvest), (std::vector<PhotoPair>{{"1", url(1)}, {"2", url(2)}}));
  EXPECT_TRUE(harvest.queue.empty());
  EXPECT_FALSE(harvest.earliest);
  EXPECT_TRUE(photo_harvest_take(harvest).empty());
  // After the take: a conflict is still never queued; a product taken before comes
  // again with whatever address it shows now.
  photo_harvest_offer(harvest, "3", url(3), at(50));
  photo_harvest_offer(harvest, "1", url(11), at(51));
  EXPECT_EQ(harvest.conflicts, std::vector<std::string>{"3"});
  EXPECT_EQ(*harvest.earliest, at(51));
  EXPECT_EQ(photo_harvest_take(harvest), (std::vector<PhotoPair>{{"1", url(11)}}));
}

TEST(PhotoHarvest, MergeReplacesKnownAddressesAndStopsAtTheTableLimit) {
  std::vector<PhotoPair> initial;
  for (int i = 0; i < 4095; ++i) initial.emplace_back("p" + std::to_string(i), url(i));
  PhotoUrlHarvest harvest(std::move(initial));
  photo_harvest_offer(harvest, "p1", url(-1), at(1));
  photo_harvest_offer(harvest, "q1", url(-2), at(1));
  photo_harvest_offer(harvest, "q2", url(-3), at(1));
  photo_harvest_merge(harvest);
  EXPECT_EQ(harvest.table->size(), 4096u);
  EXPECT_EQ((*harvest.table)[1].second, url(-1));
  EXPECT_EQ(harvest.table->back(), (PhotoPair{"q1", url(-2)}));
  EXPECT_TRUE(harvest.pending.empty());
  // Without a table only the queue fills.
  PhotoUrlHarvest queue_only;
  photo_harvest_offer(queue_only, "p", url(1), at(1));
  EXPECT_TRUE(queue_only.pending.empty());
  EXPECT_EQ(queue_only.queue.size(), 1u);
}

}  // namespace
}  // namespace nivra::app
