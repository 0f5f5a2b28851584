#pragma once
// A command road signed in for "lab-alt" with the ledger's state: its store file in a
// fresh folder, a scripted file dialog, the self-check folder, and jobs held until the
// test runs them.
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "inventory/ledger_reader.hpp"
#include "ledger/legacy_sources.hpp"
#include "nivra-base/sha256.hpp"
#include "platform/dialogs.hpp"
#include "selfcheck/selfcheck.hpp"
#include "shell/app_control.hpp"
#include "support/inventory_fixture.hpp"

namespace nivra::app::testing {

// The owner and account of the synthetic older-edition copy's main scope.
inline const std::string kFixtureOwner = nivra::base::sha256_hex("owner-fixture");
inline const std::string kFixtureAccount = nivra::base::sha256_hex("account-fixture");

inline std::string fixture_scope_json(const std::string& workspace = "lab-alt",
                                      const std::string& account = kFixtureAccount) {
  return R"({"workspace":")" + workspace + R"(","ownerHash":")" + kFixtureOwner + R"(","accountHash":")" + account +
         "\"}";
}

class ScriptedApp final : public AppControl {
 public:
  void exit(int) override {}
  nivra::base::Result<MainViewState> main_view() override { return MainViewState{}; }
  nivra::base::Result<std::filesystem::path> local_data_dir() override { return std::filesystem::path("/nonexistent"); }
  platform::Dialogs* dialogs() override { return &scripted; }
  platform::ScriptedDialogs scripted;
};

struct LedgerRoad : RoadFixture {
  TempFolder dir;
  HeldRunner jobs_runner;
  std::shared_ptr<ScriptedApp> app = std::make_shared<ScriptedApp>();
  std::filesystem::path selfcheck = dir.path() / "selfcheck";
  std::filesystem::path ledger_file = dir.path() / "legacy.sqlite3";

  explicit LedgerRoad(bool selfcheck_run = false) : RoadFixture(selfcheck_run) {
    std::filesystem::create_directories(selfcheck);
    sign_in("lab-alt");
    road.job_runner = &jobs_runner;
    road.app = app;
    road.states.put(StateSlot::ledger,
                    std::make_shared<LedgerState>(LedgerState{ledger_file, ledger_sale_reader_unavailable(),
                                                              std::make_shared<LegacySourceRegistry>()}));
    road.states.put(StateSlot::webview_selfcheck, std::make_shared<WebviewSelfcheck>(selfcheck));
  }
  Reply call(const std::string& command, const std::string& payload) {
    return invoke(command, "{\"payload\":" + payload + "}");
  }
  nlohmann::ordered_json ok(const std::string& command, const std::string& payload) {
    Reply r = call(command, payload);
    if (!r.ok) throw std::runtime_error(command + " failed: " + r.json);
    return nlohmann::ordered_json::parse(r.json);
  }
  // The error code of a refused call ("" when it succeeded).
  std::string code(const std::string& command, const std::string& payload) {
    Reply r = call(command, payload);
    if (r.ok) return "";
    return nlohmann::json::parse(r.json).value("code", "?");
  }
};

}  // namespace nivra::app::testing
