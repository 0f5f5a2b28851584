// The end of a rate-hold release: the staged rate file and the market transaction
// either both take effect, or a failed move leaves the hold in force in both places.
#include "collection/collection_rate_release.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "nivra-market/rate_state.hpp"
#include "nivra-market/repository.hpp"
#include "support/chrome_test_support.hpp"

namespace nivra::app {
namespace {

namespace nm = market;
namespace fs = std::filesystem;

nm::RateSnapshot snap(std::optional<std::int64_t> recheck) {
  return nm::RateSnapshot{std::string(64, 'a'), 100, 1, recheck, false};
}

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct ReleaseSite {
  testing::TempDir dir;
  fs::path folder = dir.path / "market-rate-waits";
  nm::MarketStore market = nm::market_store_open((dir.path / "market.sqlite3").string()).value();
  RateWaitStore store{folder};
  fs::path account_file = folder / (std::string(64, 'a') + ".json");

  // A release whose market transaction leaves a mark that shows whether it committed.
  RateHoldRelease prepare() {
    EXPECT_TRUE(rate_wait_store_record(store, market, snap(500)));
    auto tx = nm::market_store_begin(market.db).value();
    EXPECT_TRUE(market.db.exec_batch("CREATE TABLE released(x); INSERT INTO released VALUES(1);"));
    auto files = rate_wait_store_update(store, snap(500), snap(std::nullopt));
    EXPECT_TRUE(files) << (files ? "" : files.error().code);
    return RateHoldRelease{std::move(tx), std::move(*files)};
  }
  bool market_committed() {
    return market.db.query_i64("SELECT count(*) FROM sqlite_master WHERE name='released'").value().value_or(0) == 1;
  }
  bool lock_free() { return rate_wait_store_lock(store).has_value(); }
};

TEST(CollectionRateRelease, TheFileMovesThenTheMarketCommits) {
  ReleaseSite site;
  ASSERT_TRUE(collection_rate_hold_release_commit(site.prepare()));
  EXPECT_TRUE(site.market_committed());
  EXPECT_EQ(slurp(site.account_file), rate_wait_envelope_text(snap(std::nullopt)));
  EXPECT_TRUE(site.lock_free());
}

TEST(CollectionRateRelease, AFailedMoveLeavesTheHoldInForce) {
  ReleaseSite site;
  RateHoldRelease release = site.prepare();
  // The live file's place is taken by a folder with something in it: the move fails.
  fs::remove(site.account_file);
  fs::create_directories(site.account_file / "inside");
  auto failed = collection_rate_hold_release_commit(std::move(release));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "IMAGE_INTERNAL");
  EXPECT_FALSE(site.market_committed());
  EXPECT_TRUE(site.lock_free());
}

TEST(CollectionRateRelease, WithoutStagedFilesOnlyTheMarketCommits) {
  ReleaseSite site;
  auto tx = nm::market_store_begin(site.market.db).value();
  ASSERT_TRUE(site.market.db.exec_batch("CREATE TABLE released(x);"));
  ASSERT_TRUE(collection_rate_hold_release_commit(RateHoldRelease{std::move(tx), std::nullopt}));
  EXPECT_TRUE(site.market_committed());
}

}  // namespace
}  // namespace nivra::app
