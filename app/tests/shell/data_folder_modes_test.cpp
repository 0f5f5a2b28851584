// Under a permissive umask the data folder and everything the program makes in
// it stay private to the user: folders 0700, stores and their side files 0600.
// Also where set-up places the marketplace reads' files in that folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "browser/origins.hpp"
#include "connection/connection.hpp"
#include "connection/saved_account.hpp"
#include "market_read/read_reply_log.hpp"
#include "nivra-market/kream_row.hpp"
#include "nivra-core/store.hpp"
#include "platform/data_protection.hpp"
#include "product/photo_fetch.hpp"
#include "product/photo_url_cache.hpp"
#include "shell/app_setup.hpp"
#include "command/dispatch.hpp"
#include "command/invoke.hpp"
#include "command/task_runtime.hpp"

namespace fs = std::filesystem;
using namespace nivra::app;

namespace {

class FakeApp final : public AppControl {
 public:
  explicit FakeApp(fs::path data) : data_(std::move(data)) {}
  void exit(int) override {}
  nivra::base::Result<MainViewState> main_view() override { return MainViewState{}; }
  nivra::base::Result<fs::path> local_data_dir() override { return data_; }

 private:
  fs::path data_;
};

// Restores the umask the test found.
struct UmaskScope {
  explicit UmaskScope(mode_t mask) : old(::umask(mask)) {}
  ~UmaskScope() { ::umask(old); }
  mode_t old;
};

// Every path under `root` (itself included) whose mode lets the group or others in.
std::vector<std::string> open_to_others(const fs::path& root, std::size_t& seen) {
  std::vector<std::string> found;
  auto check = [&](const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return;
    ++seen;
    const mode_t want = S_ISDIR(st.st_mode) ? 0700 : 0600;
    if ((st.st_mode & 07777) != want)
      found.push_back(p.string() + " " + std::to_string(st.st_mode & 07777));
  };
  check(root);
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
    check(it->path());
  return found;
}

// The ordinary start-up's set-up over the data folder `data`.
struct SetUpRun {
  std::shared_ptr<FakeApp> app;
  CommandRoad road;
  InlineRunner runner;
  explicit SetUpRun(const fs::path& data) : app(std::make_shared<FakeApp>(data)) {
    road.runtime = &runner;
    road.app = app;
  }
  bool run() { return app_setup(setup_context_from(RunOptions{}), app, road, SetupServices{}).has_value(); }
};

}  // namespace

// First in the file: the reply log's location is set once per process.
TEST(DataFolderModes, SetUpPlacesTheMarketFilesInTheDataFolder) {
  UmaskScope mask(022);
  std::random_device rd;
  const fs::path data = fs::temp_directory_path() / ("nivra-modes-" + std::to_string(rd()) + std::to_string(rd()));
  SetUpRun setup(data);
  ASSERT_TRUE(setup.run());
  EXPECT_EQ(read_reply_log().file(), data / "kream-read-replies-v1.json");
  auto origins = load_origin_table();
  ASSERT_TRUE(origins);
  EXPECT_EQ(nivra::market::kream_hosts().web_host, origins->web_host);
  EXPECT_EQ(nivra::market::kream_hosts().image_origin, origins->image_origin);

  // The rate-wait folder: named at set-up, made private by its first operation.
  auto connection = setup.road.states.get<ConnectionState>(StateSlot::connection);
  ASSERT_TRUE(connection);
  const fs::path folder = data / "market-rate-waits";
  EXPECT_EQ(connection->rate_waits->store.folder(), folder);
  EXPECT_FALSE(fs::exists(folder));
  const RateSnapshot none{std::string(64, 'a'), std::nullopt, 0, std::nullopt, false};
  ASSERT_TRUE(rate_wait_store_update(connection->rate_waits->store, none, none));
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat((folder / ".rate-store.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  std::error_code ec;
  fs::remove_all(data, ec);
}

TEST(DataFolderModes, EverythingTheProgramMakesIsPrivateUnderAPermissiveUmask) {
  UmaskScope mask(022);
  std::random_device rd;
  const fs::path root = fs::temp_directory_path() / ("nivra-modes-" + std::to_string(rd()) + std::to_string(rd()));
  fs::create_directories(root);
  const fs::path data = root / "share" / "nivra-stoneleaf";
  {
    SetUpRun setup(data);
    ASSERT_TRUE(setup.run());

    // A member's own inventory store.
    auto core = setup.road.states.get<nivra::core::CoreStore>(StateSlot::core_store);
    ASSERT_TRUE(core);
    ASSERT_TRUE(nivra::core::store_open_for_member(*core, std::string(64, 'a')));
    // The sealed saved-accounts store.
    auto sealer = platform::data_protection_user(root / "config" / "seal-key");
    ASSERT_TRUE(saved_account_write(*sealer, data / "connection" / std::string(kSavedAccountsFile), "member:lab-main",
                                    SavedCredentials{"user@example.com", "secret"}));
    // The two photo caches, held open with a written row so their side files exist.
    const PhotoStorePaths photos = photo_store_paths(data);
    auto urls = photo_store_open(photos.urls, "CREATE TABLE IF NOT EXISTS t(x)");
    auto thumbs = photo_store_open(photos.thumbs, "CREATE TABLE IF NOT EXISTS t(x)");
    ASSERT_TRUE(urls && thumbs);
    ASSERT_TRUE(urls->exec_batch("CREATE TABLE IF NOT EXISTS t(x); INSERT INTO t VALUES (1)"));
    ASSERT_TRUE(thumbs->exec_batch("CREATE TABLE IF NOT EXISTS t(x); INSERT INTO t VALUES (1)"));

    std::size_t seen = 0;
    const auto loose = open_to_others(root / "share", seen);
    EXPECT_TRUE(loose.empty()) << ::testing::PrintToString(loose);
    // The folders, the inventory store, the member store, the saved accounts and
    // both photo caches with their -wal and -shm files at the least.
    EXPECT_GE(seen, 12u);
    EXPECT_TRUE(fs::exists(photos.urls.string() + "-wal"));
  }
  std::error_code ec;
  fs::remove_all(root, ec);
}

TEST(DataFolderModes, AnExistingDataFolderIsTightened) {
  UmaskScope mask(022);
  std::random_device rd;
  const fs::path root = fs::temp_directory_path() / ("nivra-modes-" + std::to_string(rd()) + std::to_string(rd()));
  fs::create_directories(root / "data");
  ::chmod((root / "data").c_str(), 0755);
  SetUpRun setup(root / "data");
  ASSERT_TRUE(setup.run());
  struct stat st {};
  ASSERT_EQ(::stat((root / "data").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  std::error_code ec;
  fs::remove_all(root, ec);
}
