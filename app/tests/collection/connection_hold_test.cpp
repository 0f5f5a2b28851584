// A collection run's hold on the connection state: commits and the binding only while
// the connection is still the run's.
#include "collection/connection_hold.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <random>

namespace nivra::app {
namespace {

struct Held {
  std::filesystem::path root = std::filesystem::temp_directory_path() /
                               ("nivra-hold-" + std::to_string(std::random_device{}()));
  std::shared_ptr<ConnectionState> state = connection_state_new(root / "connection", root / "market.sqlite3", true);
  ConnectionStateHold hold{state, "lab-main", 4};
  Held() {
    auto status = state->status.lock_any();
    status->workspace = "lab-main";
    status->generation = 4;
    status->member_verified = status->chrome_running = status->account_verified = true;
    status->phase = std::string(phase::kIdentityVerified);
    status->bound_identity = BoundIdentity{"m", "o", "a", "d", "c"};
  }
  ~Held() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
};

TEST(ConnectionStateHold, CommitsOnlyWhileTheConnectionIsTheRuns) {
  const std::vector<std::pair<const char*, std::function<void(Held&)>>> cases = {
      {"unchanged", [](Held&) {}},
      {"another workspace", [](Held& h) { h.state->status.lock_any()->workspace = "other"; }},
      {"a new generation", [](Held& h) { h.state->status.lock_any()->generation = 5; }},
      {"member not verified", [](Held& h) { h.state->status.lock_any()->member_verified = false; }},
      {"browser stopped", [](Held& h) { h.state->status.lock_any()->chrome_running = false; }},
      {"account not verified", [](Held& h) { h.state->status.lock_any()->account_verified = false; }},
      {"shutting down", [](Held& h) { h.state->shutdown_started = true; }},
  };
  for (const auto& [name, change] : cases) {
    SCOPED_TRACE(name);
    Held h;
    change(h);
    bool ran = false;
    auto result = h.hold.commit_under([&]() -> base::Status {
      ran = true;
      return {};
    });
    const bool expected = std::string_view(name) == "unchanged";
    EXPECT_EQ(result.has_value(), expected);
    EXPECT_EQ(ran, expected);
    if (!expected) {
      EXPECT_EQ(result.error().code, collection_code::kCancelled);
      EXPECT_EQ(result.error().message, "수집 작업의 현재 연결을 확인하지 못했습니다.");
    }
  }
}

TEST(ConnectionStateHold, BindingIsStoredOnlyForAVerifiedIdentity) {
  CollectionBinding binding;
  binding.workspace = "lab-main";
  binding.generation = 4;
  binding.receipts_digest = std::string(64, 'e');
  {
    Held h;
    ASSERT_TRUE(h.hold.binding_store(binding));
    auto status = h.state->status.lock_any();
    ASSERT_TRUE(status->initial_sync_proof);
    ASSERT_TRUE(status->sales_list_proof);
    EXPECT_EQ(status->sales_list_proof->digest, binding.receipts_digest);
    EXPECT_EQ(status->sales_list_proof->generation, 4u);
  }
  {
    Held h;
    h.state->status.lock_any()->phase = std::string(phase::kVerifying);
    auto refused = h.hold.binding_store(binding);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, collection_code::kCancelled);
    EXPECT_FALSE(h.state->status.lock_any()->sales_list_proof);
  }
}

TEST(ConnectionStateHold, GivesWayWhileWorkWaitsForTheLockOrTheHookAsks) {
  Held h;
  EXPECT_FALSE(h.hold.yield_requested());
  h.state->work_lock->waiters.fetch_add(1);
  EXPECT_TRUE(h.hold.yield_requested());
  h.state->work_lock->waiters.fetch_sub(1);
  EXPECT_FALSE(h.hold.yield_requested());

  bool asked = true;
  ConnectionStateHold hooked{h.state, "lab-main", 4, ConnectionStateHold::Hooks{{}, {}, [&] { return asked; }}};
  EXPECT_TRUE(hooked.yield_requested());
  asked = false;
  EXPECT_FALSE(hooked.yield_requested());
}

}  // namespace
}  // namespace nivra::app
