// The whole gate table walked through the real road: every row has exactly one
// body, and every command answers either its reply or an error object with a
// code — never a bare text, whatever its feature's state of building.
#include "command/command_table.hpp"

#include <gtest/gtest.h>

#include <set>

#include <nlohmann/json.hpp>

#include "inventory/core_preflight_synthetic.hpp"
#include "inventory/ledger_reader.hpp"
#include "product/photo_memory.hpp"
#include "shell/app_control.hpp"
#include "shell/command_handlers.hpp"
#include "support/inventory_fixture.hpp"

using namespace nivra::app;
using nivra::app::testing::InventoryFixture;

namespace {

class NoWindowApp final : public AppControl {
 public:
  explicit NoWindowApp(std::filesystem::path dir) : dir_(std::move(dir)) {}
  void exit(int) override {}
  nivra::base::Result<MainViewState> main_view() override { return MainViewState{}; }
  nivra::base::Result<std::filesystem::path> local_data_dir() override { return dir_; }

 private:
  std::filesystem::path dir_;
};

// A road with every state that set-up registers for the built commands, and an
// application handle without a window (no dialogs).
struct WalkFixture : InventoryFixture {
  explicit WalkFixture(bool selfcheck_run) : InventoryFixture(selfcheck_run) {
    road.app = std::make_shared<NoWindowApp>(dir.path());
    road.states.put(StateSlot::core_preflight, *core_preflight_synthetic_prepare(std::nullopt));
    road.states.put(StateSlot::ledger, std::make_shared<LedgerState>(
                                           LedgerState{dir.path() / kLedgerFileName, ledger_sale_reader_unavailable()}));
    road.states.put(StateSlot::product_photo, std::make_shared<PhotoMemory>());
  }
};

// An error must be an object holding a text `code`; a reply any JSON value.
void expect_well_formed(std::string_view name, const nivra::app::testing::Reply& reply) {
  ASSERT_TRUE(reply.answered) << name;
  const auto value = nlohmann::json::parse(reply.json, nullptr, false);
  ASSERT_FALSE(value.is_discarded()) << name << ": " << reply.json;
  if (reply.ok) return;
  ASSERT_TRUE(value.is_object()) << name << ": " << reply.json;
  ASSERT_TRUE(value.contains("code") && value["code"].is_string()) << name << ": " << reply.json;
  EXPECT_FALSE(value["code"].get<std::string>().empty()) << name;
}

}  // namespace

TEST(CommandTable, EveryRowHasExactlyOneBody) {
  const CommandHandlers& handlers = app_command_handlers();
  std::set<std::string_view> names;
  for (const CommandRow& row : command_table()) {
    EXPECT_TRUE(names.insert(row.name).second) << row.name;
    EXPECT_NE(handlers.find(row.name), nullptr) << row.name << " has no body";
  }
  // The join refuses a name bound twice, so as many bodies as rows means one each.
  EXPECT_EQ(handlers.size(), command_table().size());
  const CommandHandler twice[] = {{"task_status", command_not_built}};
  EXPECT_FALSE(CommandHandlers::join({road_handlers(), twice}).has_value());
  const CommandHandler unknown[] = {{"task_statuses", command_not_built}};
  EXPECT_FALSE(CommandHandlers::join({unknown}).has_value());
}

TEST(CommandTable, EveryCommandAnswersAReplyOrAnErrorObject) {
  // A self-check run admits the signed-in and self-check rows without a
  // binding, so their bodies run; a signed-in normal run reaches the open and
  // cancel rows. Workspaces that match nothing keep the browser flows from starting.
  for (const bool selfcheck_run : {true, false}) {
    WalkFixture f(selfcheck_run);
    if (!selfcheck_run) f.sign_in("lab-main");
    for (const CommandRow& row : command_table()) {
      const bool open = row.cls == GateClass::open || row.cls == GateClass::cancel_record;
      const std::string workspace = open ? "lab-other" : "lab-main";
      const auto reply = f.invoke(std::string(row.name), R"({"payload":{"workspace":")" + workspace + R"("}})");
      SCOPED_TRACE(selfcheck_run ? "self-check run" : "normal run");
      expect_well_formed(row.name, reply);
    }
    f.jobs_runner.run_all();
  }
}

TEST(CommandTable, UnbuiltCommandsSayTheyAreNotReady) {
  WalkFixture f(true);
  const auto reply = f.invoke("support_record", R"({"payload":null})");
  EXPECT_EQ(reply.json, R"({"code":"COMMAND_UNAVAILABLE","message":"이 기능은 아직 준비되지 않았습니다."})");
}
