#include "market_read/market_synthetic_command.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <stdexcept>

#include "support/inventory_fixture.hpp"

namespace nivra::app {
namespace {

using testing::TempFolder;
using Outcome = market::MarketResult<market::MarketSyntheticReport>;

constexpr std::string_view kReport =
    R"({"synthetic":true,"liveTransportConfigured":false,"ready":true,"observations":9,)"
    R"("sameIdConfirmed":true,"uncertainRetryBlocked":true,"patchCalls":2,"cancelCalls":0,"collectionPages":9})";

std::set<std::filesystem::path> listing(const std::filesystem::path& dir) {
  std::set<std::filesystem::path> out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) out.insert(entry.path());
  return out;
}

// Runs the test from inside a folder, so a relative path written by mistake lands there.
class WorkingFolder {
 public:
  explicit WorkingFolder(const std::filesystem::path& dir) : before_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~WorkingFolder() { std::filesystem::current_path(before_); }

 private:
  std::filesystem::path before_;
};

TEST(MarketSyntheticSelfcheck, DispatcherAnswersTheReportAndWritesNoFile) {
  TempFolder data;
  std::filesystem::create_directories(data.path() / "connection");
  WorkingFolder here(data.path());
  testing::RoadFixture f(true);
  connection_state_set_data_dir(*f.connection, data.path());
  const auto before = listing(data.path());
  for (int call = 0; call < 2; ++call) {  // nothing is kept between calls
    const auto reply = f.invoke("market_synthetic_selfcheck", "{}");
    EXPECT_TRUE(reply.ok) << reply.json;
    EXPECT_EQ(reply.json, kReport);
  }
  EXPECT_EQ(listing(data.path()), before);
  // The ticket was given back.
  auto admission = f.road.states.get<Admission>(StateSlot::admission);
  std::vector<AdmissionTicket> tickets;
  for (std::uint64_t i = 0; i < Admission::kMaxTickets; ++i)
    tickets.push_back(admission->try_acquire(TicketKind::ordinary).value());
}

TEST(MarketSyntheticSelfcheck, RefusalsAndFailures) {
  int runs = 0;
  const MarketSyntheticScenario counted = [&] {
    ++runs;
    return market::market_synthetic_run();
  };
  // Four tickets out: WORK_BUSY before the scenario starts.
  {
    Admission admission;
    std::vector<AdmissionTicket> held;
    for (std::uint64_t i = 0; i < Admission::kMaxTickets; ++i)
      held.push_back(admission.try_acquire(TicketKind::ordinary).value());
    EXPECT_EQ(market_synthetic_selfcheck(std::nullopt, admission, counted).error().code, "WORK_BUSY");
  }
  // A stale binding: its own refusal, before the scenario starts.
  {
    Admission admission;
    auto connection = connection_state_new("connection", "market.sqlite3", false);
    CommandAuth stale = CheckedBinding{"lab-main", connection, std::make_shared<std::atomic<bool>>(true), 1};
    EXPECT_EQ(market_synthetic_selfcheck(stale, admission, counted).error().code, "AUTH_REQUIRED");
  }
  EXPECT_EQ(runs, 0);

  // Any inner failure is SYNTHETIC_CHECK_FAILED with its fixed message; a scenario that
  // throws is STORAGE_ERROR; a completed one answers its report even with false flags.
  Admission admission;
  const MarketSyntheticScenario fails = [] { return Outcome(market::market_fail("SCOPE_MISMATCH")); };
  const MarketSyntheticScenario throws = []() -> Outcome { throw std::runtime_error("scenario on fire"); };
  const MarketSyntheticScenario unready = [] { return Outcome(market::MarketSyntheticReport{}); };
  EXPECT_EQ(market_synthetic_selfcheck(std::nullopt, admission, fails).error(),
            (ErrorReply{"SYNTHETIC_CHECK_FAILED", "합성 거래 보호 검사를 완료하지 못했습니다."}));
  EXPECT_EQ(market_synthetic_selfcheck(std::nullopt, admission, throws).error(),
            (ErrorReply{"STORAGE_ERROR", "저장소 처리에 실패했습니다. 다시 시도해 주세요."}));
  EXPECT_EQ(market_synthetic_selfcheck(std::nullopt, admission, unready).value(),
            R"({"synthetic":true,"liveTransportConfigured":false,"ready":false,"observations":0,)"
            R"("sameIdConfirmed":false,"uncertainRetryBlocked":false,"patchCalls":0,"cancelCalls":0,)"
            R"("collectionPages":0})");
  EXPECT_EQ(admission.try_acquire(TicketKind::ordinary).has_value(), true);
}

}  // namespace
}  // namespace nivra::app
