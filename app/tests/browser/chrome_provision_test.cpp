// Chrome-for-Testing provisioning of the driver against the fake index and
// archive (a zip of Debian's own chromedriver), with the installed driver hidden.
#include "browser/chrome_provision.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "browser/chrome_failure.hpp"
#include "support/chrome_test_support.hpp"
#include "fake_peers_process.hpp"

namespace na = nivra::app;
namespace nt = nivra::app::testing;
using nlohmann::json;
using nt::kind_of;

namespace {

nivra::fakes::FakePeers& fake() { return nivra::fakes::shared_fake_peers(); }

na::ChromeLaunchOptions hidden_driver_options() {
  auto table = na::origin_table_from_settings_file(fake().settings_file());
  EXPECT_TRUE(table);
  auto options = nt::headless_options(*table);
  options.driver_candidates.clear();
  return options;
}

// The fake's Chrome-for-Testing requests since the last clear: index, archive.
std::pair<int, int> cft_requests() {
  int index = 0, archive = 0;
  for (const auto& r : fake().log()) {
    if (r["host"] == "googlechromelabs.localhost") ++index;
    if (r["host"] == "storage.googleapis.localhost") ++archive;
  }
  return {index, archive};
}

TEST(ChromeProvision, DownloadsTheDriverOnceThenReusesAndGuardsTheCache) {
  SKIP_WITHOUT_CHROMIUM();
  nt::TempDir data;
  auto connection = data.path / "connection";
  auto options = hidden_driver_options();
  fake().clear_log();

  auto first = na::chrome_launch(connection, "kream-main", {}, options);
  ASSERT_TRUE(first) << first.error().code << " " << first.error().message;
  EXPECT_EQ(cft_requests(), std::make_pair(1, 1));
  EXPECT_TRUE(na::webdriver_session_command(**first, "GET", "/url", nullptr, {}));
  first->reset();

  auto browser = na::chrome_find_browser(options.browser_candidates);
  ASSERT_TRUE(browser);
  auto cached = connection / "drivers" / browser->version.build / "chromedriver";
  ASSERT_TRUE(std::filesystem::exists(cached));
  EXPECT_EQ(std::filesystem::status(cached).permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_all);

  fake().clear_log();
  auto second = na::chrome_launch(connection, "kream-main", {}, options);
  ASSERT_TRUE(second) << second.error().code;
  EXPECT_EQ(cft_requests(), std::make_pair(0, 0));
  second->reset();

  // A changed binary is never run.
  {
    std::ofstream out(cached, std::ios::binary | std::ios::app);
    out << '\0';
  }
  auto changed = na::chrome_launch(connection, "kream-main", {}, options);
  EXPECT_EQ(kind_of(changed), na::ChromeFailureKind::kCacheInvalid);
  EXPECT_TRUE(nt::browsers_under(connection).empty());
  EXPECT_TRUE(std::filesystem::is_empty(connection / "run"));
  EXPECT_EQ(cft_requests(), std::make_pair(0, 0));
}

TEST(ChromeProvision, EachBadDownloadGivesItsKind) {
  SKIP_WITHOUT_CHROMIUM();
  auto options = hidden_driver_options();
  auto browser = na::chrome_find_browser(options.browser_candidates);
  ASSERT_TRUE(browser);
  struct Case {
    std::string service, scenario;
    na::ChromeFailureKind kind;
    std::pair<int, int> requests;
  };
  for (const auto& c : std::vector<Case>{
           {"cft-index", "oversized", na::ChromeFailureKind::kBodyTooLarge, {1, 0}},
           {"cft-index", "malformed", na::ChromeFailureKind::kMetadataInvalid, {1, 0}},
           {"cft-index", "no-linux64", na::ChromeFailureKind::kMetadataInvalid, {1, 0}},
           {"cft-index", "404", na::ChromeFailureKind::kDownloadFailed, {1, 0}},
           {"cft-archive", "404", na::ChromeFailureKind::kDownloadFailed, {1, 1}},
           {"cft-archive", "dotdot", na::ChromeFailureKind::kArchiveInvalid, {1, 1}},
       }) {
    SCOPED_TRACE(c.service + " " + c.scenario);
    nt::TempDir data;
    fake().scenario(c.service, c.scenario);
    fake().clear_log();
    auto r = na::chrome_provision_driver(data.path, browser->version, options, {});
    fake().scenario(c.service, "default");
    EXPECT_EQ(kind_of(r), c.kind) << (r ? r->string() : r.error().message);
    EXPECT_EQ(cft_requests(), c.requests);
    EXPECT_FALSE(std::filesystem::exists(data.path / "drivers" / browser->version.build / "chromedriver"));
  }

  // Cancelled before anything is fetched.
  nt::TempDir data;
  fake().clear_log();
  EXPECT_EQ(kind_of(na::chrome_provision_driver(data.path, browser->version, options, [] { return true; })),
            na::ChromeFailureKind::kCancelled);
  EXPECT_EQ(cft_requests(), std::make_pair(0, 0));
}

TEST(ChromeProvision, ArchiveOfAnythingButTheOneDriverEntryIsRefused) {
  EXPECT_EQ(kind_of(na::chrome_cft_driver_extract("not a zip")), na::ChromeFailureKind::kArchiveInvalid);
  EXPECT_EQ(kind_of(na::chrome_cft_driver_extract("")), na::ChromeFailureKind::kArchiveInvalid);
}

}  // namespace
