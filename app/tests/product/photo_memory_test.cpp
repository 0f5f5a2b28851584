// The photo memory on a fake monotonic clock: URL generations and their replies,
// the bounds of both queues, ages, source changes, slots and a poisoned lock.
#include "product/photo_memory.hpp"

#include <gtest/gtest.h>

#include "support/road_fixture.hpp"

namespace nivra::app {
namespace {

using namespace std::chrono_literals;

const std::string kUrlA = "https://kream-phinf.pstatic.net/a.png";
const std::string kUrlB = "https://kream-phinf.pstatic.net/b.png";

ProductPhoto photo(std::string id, std::size_t bytes = 100) { return {std::move(id), std::string(bytes, 'x'), 1, 1}; }

struct Memory {
  base::FakeMonotonicClock clock;
  PhotoMemory memory{clock};
  std::optional<PhotoSource> source(std::string_view id) { return memory.url_memory_lookup(id).value(); }
  bool has_reply(std::string_view id, PhotoSize size) { return memory.reply_memory_lookup(id, size).value().has_value(); }
};

TEST(PhotoMemory, TheSameUrlKeepsItsGenerationAndRepliesAnotherDropsThem) {
  Memory m;
  ASSERT_TRUE(m.memory.url_memory_register("101", kUrlA, m.clock.now()));
  const auto first = m.source("101").value();
  ASSERT_TRUE(m.memory.reply_memory_store(photo("101"), PhotoSize::kLarge));
  ASSERT_TRUE(m.memory.reply_memory_store(photo("101"), PhotoSize::kSmall));

  m.clock.advance(800s);
  ASSERT_TRUE(m.memory.url_memory_register("101", kUrlA, m.clock.now()));
  EXPECT_EQ(m.source("101"), first);
  EXPECT_TRUE(m.has_reply("101", PhotoSize::kSmall));
  m.clock.advance(800s);  // 1,600 s after the first capture, 800 s after the renewed one
  EXPECT_EQ(m.source("101"), first);

  ASSERT_TRUE(m.memory.reply_memory_store(photo("101"), PhotoSize::kLarge));
  ASSERT_TRUE(m.memory.reply_memory_store(photo("101"), PhotoSize::kSmall));
  ASSERT_TRUE(m.memory.url_memory_register("101", kUrlB, m.clock.now()));
  EXPECT_EQ(m.source("101")->url, kUrlB);
  EXPECT_GT(m.source("101")->generation, first.generation);
  EXPECT_FALSE(m.has_reply("101", PhotoSize::kLarge));
  EXPECT_FALSE(m.has_reply("101", PhotoSize::kSmall));

  EXPECT_EQ(m.memory.url_memory_register("102", kUrlA, m.clock.now() - 900s).error().code, "IMAGE_NEEDS_CHECK");
  EXPECT_EQ(m.memory.url_memory_register("0102", kUrlA, m.clock.now()).error().code, "IMAGE_INVALID_INPUT");
  EXPECT_EQ(m.memory.url_memory_register("102", "https://kream.co.kr/a.png", m.clock.now()).error().code,
            "IMAGE_URL_REJECTED");

  m.memory.url_memory_forget("101", first.generation);  // an older generation: kept
  EXPECT_TRUE(m.source("101"));
  m.memory.url_memory_forget("101", m.source("101")->generation);
  EXPECT_FALSE(m.source("101"));
}

TEST(PhotoMemory, QueuesStayWithinTheirBounds) {
  Memory m;
  for (int id = 1; id <= 65; ++id) ASSERT_TRUE(m.memory.url_memory_register(std::to_string(id), kUrlA, m.clock.now()));
  EXPECT_FALSE(m.source("1"));
  EXPECT_TRUE(m.source("2"));
  EXPECT_TRUE(m.source("65"));

  EXPECT_EQ(m.memory.reply_memory_store(photo("1", 1'500'001), PhotoSize::kLarge).error().code, "IMAGE_TOO_LARGE");
  for (int id = 1; id <= 17; ++id) ASSERT_TRUE(m.memory.reply_memory_store(photo(std::to_string(id), 1'500'000), PhotoSize::kLarge));
  EXPECT_FALSE(m.has_reply("1", PhotoSize::kLarge));
  for (int id = 2; id <= 17; ++id) EXPECT_TRUE(m.has_reply(std::to_string(id), PhotoSize::kLarge)) << id;
  EXPECT_EQ(m.memory.values.lock_any()->reply_bytes, 24'000'000u);

  // A hit moves to the young end: "2" now outlives "3".
  ASSERT_TRUE(m.has_reply("2", PhotoSize::kLarge));
  ASSERT_TRUE(m.memory.reply_memory_store(photo("18", 1'500'000), PhotoSize::kLarge));
  EXPECT_FALSE(m.has_reply("3", PhotoSize::kLarge));
  EXPECT_TRUE(m.has_reply("2", PhotoSize::kLarge));
}

TEST(PhotoMemory, RepliesExpireAt900SecondsAndFreeTheirBytes) {
  Memory m;
  ASSERT_TRUE(m.memory.reply_memory_store(photo("5", 1000), PhotoSize::kLarge));
  ASSERT_TRUE(m.memory.reply_memory_store(photo("6", 500), PhotoSize::kLarge));
  m.clock.advance(899s);
  EXPECT_TRUE(m.has_reply("5", PhotoSize::kLarge));
  EXPECT_FALSE(m.has_reply("5", PhotoSize::kSmall));
  m.clock.advance(1s);
  EXPECT_FALSE(m.has_reply("5", PhotoSize::kLarge));
  EXPECT_EQ(m.memory.values.lock_any()->reply_bytes, 500u);
}

TEST(PhotoMemory, APhotoIsKeptOnlyWhileItsSourceIsCurrent) {
  Memory m;
  ASSERT_TRUE(m.memory.url_memory_register("101", kUrlA, m.clock.now()));
  const PhotoSource source = m.source("101").value();
  ASSERT_TRUE(m.memory.reply_memory_store_if_current(photo("101"), PhotoSize::kSmall, source));
  ASSERT_TRUE(m.memory.url_memory_register("101", kUrlB, m.clock.now()));
  EXPECT_EQ(m.memory.reply_memory_store_if_current(photo("101"), PhotoSize::kSmall, source).error().code,
            "IMAGE_SOURCE_CHANGED");
  const PhotoSource current = m.source("101").value();
  m.clock.advance(900s);
  EXPECT_EQ(m.memory.reply_memory_store_if_current(photo("101"), PhotoSize::kSmall, current).error().code,
            "IMAGE_SOURCE_CHANGED");
}

TEST(PhotoMemory, SlotsHoldAndPoisonedLock) {
  Memory m;
  std::vector<PhotoSlot> taken;
  for (int i = 0; i < 8; ++i) taken.push_back(m.memory.request_slot_take().value());
  EXPECT_EQ(m.memory.request_slot_take().error().code, "IMAGE_BUSY");
  EXPECT_TRUE(m.memory.fetch_slot_take());  // counted apart
  taken.pop_back();
  EXPECT_TRUE(m.memory.request_slot_take());

  EXPECT_FALSE(m.memory.variant_hold_active());
  m.memory.variant_hold_start();
  m.clock.advance(599s);
  EXPECT_TRUE(m.memory.variant_hold_active());
  m.clock.advance(1s);
  EXPECT_FALSE(m.memory.variant_hold_active());

  testing::break_lock(m.memory.values);
  EXPECT_TRUE(m.memory.variant_hold_active());
  EXPECT_EQ(m.memory.url_memory_lookup("1").error().code, "IMAGE_INTERNAL");
  EXPECT_EQ(m.memory.reply_memory_lookup("1", PhotoSize::kLarge).error().code, "IMAGE_INTERNAL");
  EXPECT_EQ(m.memory.fetch_slot_take().error().code, "IMAGE_INTERNAL");
  m.memory.url_memory_forget("1", 1);
}

}  // namespace
}  // namespace nivra::app
