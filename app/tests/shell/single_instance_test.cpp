// Single instance: the first claim holds the slot and hears a later start's request
// to raise its window; the later start gets no guard; the slot frees on release.
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <sys/stat.h>

#include "platform/single_instance.hpp"

namespace fs = std::filesystem;
using nivra::app::platform::single_instance_claim;

namespace {

struct TempDir {
  fs::path path = fs::temp_directory_path() / ("nivra-instance-" + std::to_string(::getpid()));
  TempDir() {
    fs::remove_all(path);
    fs::create_directory(path);
    fs::permissions(path, fs::perms::owner_all);
  }
  ~TempDir() { fs::remove_all(path); }
};

}  // namespace

TEST(SingleInstance, SecondStartRaisesTheFirstAndTheSlotFreesOnRelease) {
  TempDir dir;
  std::mutex m;
  std::condition_variable cv;
  int raises = 0;
  auto first = single_instance_claim(dir.path, "stoneleaf", [&] {
    std::lock_guard lock(m);
    ++raises;
    cv.notify_all();
  });
  ASSERT_TRUE(first.has_value()) << first.error().message;
  ASSERT_TRUE(first->primary());

  for (int expected = 1; expected <= 2; ++expected) {
    auto later = single_instance_claim(dir.path, "stoneleaf", [] { ADD_FAILURE() << "a later start never listens"; });
    ASSERT_TRUE(later.has_value()) << later.error().message;
    EXPECT_FALSE(later->primary());
    std::unique_lock lock(m);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return raises == expected; }));
  }

  // Another name is another slot.
  auto other = single_instance_claim(dir.path, "other", nullptr);
  ASSERT_TRUE(other.has_value());
  EXPECT_TRUE(other->primary());

  first->guard.reset();
  EXPECT_FALSE(fs::exists(dir.path / "stoneleaf.sock"));
  auto again = single_instance_claim(dir.path, "stoneleaf", nullptr);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->primary()) << "the slot is free once the first instance let go";
}

TEST(SingleInstance, RefusesAFolderOthersCanEnter) {
  TempDir dir;
  ::chmod(dir.path.c_str(), 0755);
  auto claim = single_instance_claim(dir.path, "stoneleaf", nullptr);
  ASSERT_FALSE(claim.has_value());
  EXPECT_EQ(claim.error().code, "SINGLE_INSTANCE_FAILED");
  auto missing = single_instance_claim(dir.path / "fresh", "stoneleaf", nullptr);
  ASSERT_TRUE(missing.has_value()) << "a missing folder is created private";
  EXPECT_TRUE(missing->primary());
}
