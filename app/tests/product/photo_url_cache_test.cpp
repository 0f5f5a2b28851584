// The photo URL cache on SQLite files in a temp dir: insert-only and overwriting
// batches, refresh age, the row limit and its order, pair filtering, stale URLs,
// and the move-aside recovery of a damaged file.
#include "product/photo_url_cache.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "support/chrome_test_support.hpp"
#include "nivra-base/clock.hpp"

namespace nivra::app {
namespace {

namespace fs = std::filesystem;

const std::string kBase = "https://kream-phinf.pstatic.net/images/";
std::string url(std::string_view name) { return kBase + std::string(name) + ".png"; }

struct Store {
  testing::TempDir dir;
  fs::path path = dir.path / kPhotoUrlStoreFile;

  base::Db db() { return base::Db::open(path.string()).value(); }
  std::int64_t count() { return *db().query_i64("SELECT count(*) FROM product_photo_urls").value(); }
  std::int64_t seen_at(std::string_view id) {
    return db().query_i64("SELECT seen_at FROM product_photo_urls WHERE product_id = ?1", {id}).value().value_or(-1);
  }
  void age(std::string_view id, std::int64_t seconds) {
    (void)db().exec("UPDATE product_photo_urls SET seen_at = seen_at - ?2 WHERE product_id = ?1", {id, seconds});
  }
};

std::int64_t now() { return base::epoch_seconds_saturating(base::system_wall_clock()); }

TEST(PhotoUrlCache, SearchKeepsWhatIsStoredAndACollectionRunReplacesIt) {
  Store s;
  EXPECT_EQ(product_photo_url_upsert(s.path, {{"101", url("a")}}, true), 1);
  EXPECT_EQ(product_photo_url_upsert(s.path, {{"101", url("b")}}, true), 0);
  EXPECT_EQ(product_photo_url_get(s.path, "101"), url("a"));

  // The same URL again: nothing while the row is at most a day old, seen_at
  // refreshed once it is older.
  s.age("101", 86'400);
  EXPECT_EQ(product_photo_url_upsert(s.path, {{"101", url("a")}}, false), 0);
  s.age("101", 2);
  const std::int64_t before = now();
  EXPECT_EQ(product_photo_url_upsert(s.path, {{"101", url("a")}}, false), 1);
  EXPECT_GE(s.seen_at("101"), before);

  s.age("101", 10);
  EXPECT_EQ(product_photo_url_upsert(s.path, {{"101", url("b")}}, false), 1);
  EXPECT_EQ(product_photo_url_get(s.path, "101"), url("b"));
  EXPECT_GE(s.seen_at("101"), before);

  product_photo_url_delete(s.path, "101");
  EXPECT_EQ(product_photo_url_get(s.path, "101"), std::nullopt);
}

TEST(PhotoUrlCache, PairsAreFilteredAndOnlyTheFirst4096LookedAt) {
  Store s;
  std::vector<std::pair<std::string, std::string>> pairs = {
      {"0123", url("x")}, {"7", "https://kream.co.kr/x.png"}, {"8", url("p") + "#frag"}};
  for (int i = 1; pairs.size() < 5000; ++i) pairs.emplace_back(std::to_string(1000 + i), url("p" + std::to_string(i)));
  EXPECT_EQ(product_photo_url_upsert(s.path, pairs, true), 4093);
  EXPECT_EQ(s.count(), 4093);
  EXPECT_EQ(product_photo_url_get(s.path, "0123"), std::nullopt);
  EXPECT_TRUE(product_photo_url_get(s.path, "5093"));  // the 4,096th pair
  EXPECT_EQ(product_photo_url_get(s.path, "5094"), std::nullopt);
}

TEST(PhotoUrlCache, TheOldestRowsGoBeyond20000WithTiesBySmallestIdText) {
  Store s;
  ASSERT_EQ(product_photo_url_upsert(s.path, {{"1", url("one")}}, true), 1);
  {
    base::Db db = s.db();
    ASSERT_TRUE(db.exec_batch("BEGIN"));
    for (int id = 2; id <= 20'000; ++id)
      ASSERT_TRUE(db.exec("INSERT INTO product_photo_urls VALUES (?1, ?2, 5)", {std::to_string(id), url("old")}));
    ASSERT_TRUE(db.exec("UPDATE product_photo_urls SET seen_at = 5 WHERE product_id = '1'"));
    ASSERT_TRUE(db.exec("UPDATE product_photo_urls SET seen_at = 4 WHERE product_id = '20000'"));
    ASSERT_TRUE(db.exec_batch("COMMIT"));
  }
  std::vector<std::pair<std::string, std::string>> fresh;
  for (int id = 30'001; id <= 30'005; ++id) fresh.emplace_back(std::to_string(id), url("new"));
  EXPECT_EQ(product_photo_url_upsert(s.path, fresh, false), 5);
  EXPECT_EQ(s.count(), 20'000);
  // Gone: the oldest ("20000"), then by text "1", "10", "100", "1000"; "99" stays.
  for (const char* gone : {"20000", "1", "10", "100", "1000"}) EXPECT_EQ(s.seen_at(gone), -1) << gone;
  for (const char* kept : {"10000", "99", "2", "30005"}) EXPECT_NE(s.seen_at(kept), -1) << kept;
}

TEST(PhotoUrlCache, AStoredUrlIsHandedOutOnlyWhenItStillPasses) {
  Store s;
  product_photo_url_upsert(s.path, {{"5", url("ok")}}, true);
  ASSERT_TRUE(s.db().exec("INSERT INTO product_photo_urls VALUES ('6', 'http://kream-phinf.pstatic.net/a.png', 1)"));
  ASSERT_TRUE(s.db().exec("INSERT INTO product_photo_urls VALUES ('7', 'https://KREAM-phinf.pstatic.net:443/a.png', 1)"));
  EXPECT_EQ(product_photo_url_get(s.path, "6"), std::nullopt);
  EXPECT_EQ(product_photo_url_get(s.path, "7"), "https://kream-phinf.pstatic.net/a.png");
  EXPECT_EQ(product_photo_url_get(s.path, "05"), std::nullopt);
}

TEST(PhotoUrlCache, MissingFileIsNeitherReadNorCreated) {
  Store s;
  EXPECT_EQ(product_photo_url_get(s.path, "1"), std::nullopt);
  product_photo_url_delete(s.path, "1");
  EXPECT_EQ(product_photo_url_upsert(s.path, {{"1", "https://elsewhere.example/a.png"}}, true), 0);
  EXPECT_FALSE(fs::exists(s.path));
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

TEST(PhotoUrlCache, ADamagedFileMovesAsideAndTheBatchLandsInANewOne) {
  Store s;
  std::vector<std::pair<std::string, fs::path>> events;
  photo_store_event_sink_set([&](std::string_view code, const fs::path& dir) { events.emplace_back(code, dir); });
  const std::string name(kPhotoUrlStoreFile);
  // Two earlier generations (one with a side file), and a file that is not a database.
  for (const std::string& older : {name + ".corrupt-1", name + ".corrupt-2", name + "-wal.corrupt-1"})
    std::ofstream(s.dir.path / older) << "old";
  std::ofstream(s.path) << std::string(4096, 'x');
  const std::int64_t before = now();

  EXPECT_EQ(product_photo_url_upsert(s.path, {{"101", url("a")}}, true), 1);
  EXPECT_EQ(product_photo_url_get(s.path, "101"), url("a"));
  photo_store_event_sink_set(nullptr);

  std::set<std::string> names = names_in(s.dir.path);
  std::string moved;
  for (const auto& n : names)
    if (n.starts_with(name + ".corrupt-") && n != name + ".corrupt-2") moved = n;
  ASSERT_FALSE(moved.empty());
  const std::int64_t mark = std::stoll(moved.substr(name.size() + 9));
  EXPECT_GE(mark, before);
  EXPECT_LE(mark, now());
  EXPECT_TRUE(names.contains(name + ".corrupt-2"));
  EXPECT_FALSE(names.contains(name + ".corrupt-1"));
  EXPECT_FALSE(names.contains(name + "-wal.corrupt-1"));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "IMAGE_INTERNAL");
  EXPECT_EQ(events[0].second, s.dir.path);
}

}  // namespace
}  // namespace nivra::app
