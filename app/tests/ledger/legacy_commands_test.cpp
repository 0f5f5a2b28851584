// The ledger import through the command road: the synthetic older-edition copy is
// written and chosen, discovered, previewed, prepared, imported as a job and confirmed.
#include "ledger/legacy_commands.hpp"
#include "ledger/legacy_collected.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "inventory/ledger_reader.hpp"
#include "ledger/legacy_import.hpp"
#include "ledger/legacy_requests.hpp"
#include "ledger/legacy_sources.hpp"
#include "nivra-base/sha256.hpp"
#include "nivra-core/store.hpp"
#include "nivra-legacy/legacy_fixture.hpp"
#include "nivra-legacy/outbox.hpp"
#include "nivra-legacy/source_snapshot.hpp"
#include "platform/dialogs.hpp"
#include "selfcheck/selfcheck.hpp"
#include "shell/app_control.hpp"
#include "support/inventory_fixture.hpp"
#include "support/ledger_road.hpp"

using namespace nivra::app;
using nivra::app::testing::HeldRunner;
using nivra::app::testing::LedgerRoad;
using nivra::app::testing::Reply;
using nivra::app::testing::TempFolder;
namespace fs = std::filesystem;
namespace lg = nivra::legacy;

namespace {

const std::string& kOwner = nivra::app::testing::kFixtureOwner;
const std::string& kAccount = nivra::app::testing::kFixtureAccount;

std::string scope_json(const std::string& workspace = "lab-alt", const std::string& account = kAccount) {
  return nivra::app::testing::fixture_scope_json(workspace, account);
}

// Every file of a folder with the SHA-256 of its bytes.
std::map<std::string, std::string> folder_state(const fs::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    out[entry.path().filename().string()] = nivra::base::sha256_hex(bytes);
  }
  return out;
}

// A self-check run writes the synthetic copy once and registers it.
TEST(LegacyCommands, SelfcheckFixtureWritesAndRegistersTheCopy) {
  LedgerRoad road(true);
  auto chosen = road.ok("legacy_selfcheck_fixture", R"({"workspace":"lab-alt","extended":false})");
  EXPECT_EQ(chosen["displayName"], "선택한 재고 원장 복사본");
  EXPECT_EQ(std::string(chosen["path"]).size(), 36u);
  EXPECT_TRUE(fs::exists(road.selfcheck / "synthetic-legacy.sqlite3"));
}

TEST(LegacyCommands, ChooseDiscoverPreviewPrepareStartRecover) {
  LedgerRoad road;
  const auto copy = road.selfcheck / "synthetic-legacy.sqlite3";
  ASSERT_TRUE(lg::legacy_fixture_write(copy.string(), lg::LegacyFixtureVariant::kPlain));
  road.app->scripted.push_answer(copy);
  auto chosen = road.ok("legacy_choose", R"({"workspace":"lab-alt"})");
  EXPECT_EQ(chosen["displayName"], "선택한 재고 원장 복사본");
  const std::string token = chosen["path"];
  const auto before = folder_state(road.selfcheck);

  auto scopes = road.ok("legacy_discover", R"({"workspace":"lab-alt","sourceToken":")" + token + "\"}");
  ASSERT_EQ(scopes.size(), 2u);
  EXPECT_EQ(scopes[1]["ownerHash"], kOwner);
  EXPECT_EQ(scopes[1]["units"], 4);

  Reply preview = road.call("legacy_preview", R"({"sourceToken":")" + token + R"(","scope":)" + scope_json() + "}");
  ASSERT_TRUE(preview.ok) << preview.json;
  EXPECT_EQ(preview.json.find("PRIVATE_"), std::string::npos);
  EXPECT_EQ(preview.json.find("owner-fixture"), std::string::npos);
  auto p = nlohmann::ordered_json::parse(preview.json);
  EXPECT_TRUE(p["canApply"]);
  EXPECT_EQ(p["summary"]["tableCounts"]["units"], 4);
  const std::string fingerprint = p["fingerprint"];

  const std::string prepare =
      R"({"scope":)" + scope_json() + R"(,"expectedRevision":0,"expectedFingerprint":")" + fingerprint + "\"}";
  auto request = road.ok("legacy_prepare", prepare);
  EXPECT_EQ(road.ok("legacy_prepare", prepare), request);  // the same command again
  const std::string request_json = request.dump();
  EXPECT_EQ(road.ok("legacy_recover", request_json), nullptr);  // not started yet

  auto job = road.ok("legacy_start", R"({"sourceToken":")" + token + R"(","request":)" + request_json + "}");
  const std::string job_id = job["jobId"];
  EXPECT_EQ(road.code("legacy_start", R"({"sourceToken":")" + token + R"(","request":)" + request_json + "}"),
            "WORK_BUSY");  // the job holds the single ticket
  ASSERT_EQ(road.jobs_runner.run_all(), 1u);

  Reply status = road.call("task_status", R"({"workspace":"lab-alt","jobId":")" + job_id + "\"}");
  ASSERT_TRUE(status.ok) << status.json;
  auto s = nlohmann::json::parse(status.json);
  EXPECT_EQ(s["phase"], "completed");
  EXPECT_EQ(s["stage"], "committing");
  EXPECT_EQ(s["completed"], s["total"]);
  EXPECT_EQ(status.json.find("\"result\":{\"dataDigest\""), status.json.find("\"result\":"));

  Reply recovered = road.call("legacy_recover", request_json);
  ASSERT_TRUE(recovered.ok) << recovered.json;
  EXPECT_EQ(recovered.json.rfind("{\"revision\":1,", 0), 0u);
  EXPECT_NE(recovered.json.find("\"replayed\":false}"), std::string::npos);
  EXPECT_EQ(road.ok("legacy_recover", request_json), nullptr);  // the pending entry is gone

  EXPECT_EQ(road.code("legacy_cancel", R"({"scope":)" + scope_json() + R"(,"commandId":"other"})"), "NOT_FOUND");
  EXPECT_EQ(road.ok("legacy_cancel", R"({"scope":)" + scope_json() + R"(,"commandId":")" +
                                         request["commandId"].get<std::string>() + "\"}"),
            nullptr);  // the job has ended: nothing to stop
  EXPECT_EQ(folder_state(road.selfcheck), before);
  EXPECT_TRUE(fs::exists(copy));
}

TEST(LegacyCommands, RefusedCopiesAndPayloads) {
  LedgerRoad road;
  const auto copy = road.dir.path() / "ledger.sqlite3";
  ASSERT_TRUE(lg::legacy_fixture_write(copy.string(), lg::LegacyFixtureVariant::kPlain));
  fs::copy_file(copy, road.dir.path() / "ledger.sqlite3.bak");

  road.app->scripted.push_answer(road.dir.path() / "ledger.sqlite3.bak");
  EXPECT_EQ(road.code("legacy_choose", R"({"workspace":"lab-alt"})"), "UNSUPPORTED_FORMAT");
  road.app->scripted.push_answer(std::nullopt);
  EXPECT_EQ(road.ok("legacy_choose", R"({"workspace":"lab-alt"})"), nullptr);
  road.app->scripted.push_answer(copy);
  const std::string token = road.ok("legacy_choose", R"({"workspace":"lab-alt"})")["path"];
  ASSERT_EQ(road.app->scripted.requests().size(), 3u);
  EXPECT_EQ(road.app->scripted.requests()[0].file.title, "NIVRA 재고 원장 복사본 선택");

  const auto before = folder_state(road.dir.path());
  std::ofstream(copy.string() + "-wal") << "x";
  EXPECT_EQ(road.code("legacy_preview", R"({"sourceToken":")" + token + R"(","scope":)" + scope_json() + "}"),
            "SOURCE_BUSY");
  fs::remove(copy.string() + "-wal");
  EXPECT_EQ(folder_state(road.dir.path()), before);
  EXPECT_EQ(road.code("legacy_preview", R"({"sourceToken":")" + token + R"(","scope":)" +
                                            scope_json("lab-alt", std::string(64, 'f')) + "}"),
            "SCOPE_MISMATCH");

  const std::string payloads[] = {
      "null",
      R"({"workspace":"lab-alt","sourceToken":"x","extra":1})",
      R"({"workspace":"lab-alt","sourceToken":null})",
      R"({"scope":)" + scope_json() + R"(,"expectedRevision":null,"expectedFingerprint":"x"})",
      R"(["lab-alt","x"])",
  };
  const char* commands[] = {"legacy_discover", "legacy_discover", "legacy_discover", "legacy_prepare",
                            "legacy_discover"};
  for (std::size_t i = 0; i < std::size(payloads); ++i)
    EXPECT_EQ(road.code(commands[i], payloads[i]), "INVALID_INPUT") << payloads[i];
  // The fixture request: `questions` may be left out, `extended` may not.
  EXPECT_TRUE(legacy_request_read<SelfcheckFixtureRequest>(R"({"workspace":"lab-alt","extended":true})"));
  EXPECT_FALSE(legacy_request_read<SelfcheckFixtureRequest>(R"({"workspace":"lab-alt","questions":true})"));
  // A repeated member keeps its last value.
  EXPECT_EQ(road.code("legacy_discover", R"({"workspace":"lab-alt","sourceToken":"stale","sourceToken":")" + token +
                                             "\"}"),
            "");
}

// The import itself, followed stage by stage and cancelled while it writes.
TEST(LegacyImport, StagesAndCancelWhileApplying) {
  TempFolder dir;
  const auto copy = (dir.path() / "copy.sqlite3").string();
  ASSERT_TRUE(lg::legacy_fixture_write(copy, lg::LegacyFixtureVariant::kExtended));
  auto preview = lg::source_preview_read(copy, lg::LegacyScope{"lab-stress", kOwner, kAccount});
  ASSERT_TRUE(preview);
  auto store = legacy_store_open_for_command(dir.path() / "legacy.sqlite3", std::nullopt);
  ASSERT_TRUE(store);
  auto request = lg::legacy_pending_prepare(*store, preview->scope, 0, preview->fingerprint);
  ASSERT_TRUE(request);

  auto jobs = std::make_shared<JobRegistry>();
  std::atomic<bool> cancel{false};
  std::vector<std::string> stages;
  bool stop_at_ten = true;
  ImportProgress progress{jobs, "job", [&](std::string_view stage, std::int64_t completed, std::int64_t) {
                            if (stages.empty() || stages.back() != stage) stages.emplace_back(stage);
                            if (stop_at_ten && stage == "applying" && completed == 10) cancel.store(true);
                          }};
  auto cancelled = legacy_import_apply_outbox(*store, copy, *request, &cancel, &progress);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().code, "CANCELLED");
  EXPECT_EQ(stages, (std::vector<std::string>{"reading", "validating", "applying"}));
  EXPECT_EQ(store->db().query_i64("SELECT count(*) FROM legacy_records").value(), 0);
  EXPECT_EQ(store->db().query_i64("SELECT count(*) FROM legacy_scopes").value(), 0);
  EXPECT_TRUE(lg::legacy_pending_list(*store, "lab-stress").value().empty());

  // A new command for the same scope runs through every stage.
  auto again = lg::legacy_pending_prepare(*store, preview->scope, 0, preview->fingerprint);
  ASSERT_TRUE(again);
  cancel.store(false);
  stop_at_ten = false;
  stages.clear();
  auto done = legacy_import_apply_outbox(*store, copy, *again, &cancel, &progress);
  ASSERT_TRUE(done) << done.error().code << " " << done.error().message;
  EXPECT_EQ(stages, (std::vector<std::string>{"reading", "validating", "applying", "reconciling", "committing"}));
  EXPECT_EQ(done->reconciliation.target_summary.table_counts.at("units"), 5004u);
  auto replayed = legacy_import_apply_outbox(*store, copy, *again, &cancel, &progress);
  ASSERT_TRUE(replayed);
  EXPECT_TRUE(replayed->replayed);
  const lg::ApplyRequest third{preview->scope, "cmd-3", 0, preview->fingerprint};
  auto conflict = legacy_import_apply_outbox(*store, copy, third, &cancel, &progress);
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().code, "REVISION_CONFLICT");
}

}  // namespace

// The inventory screen's sale sync while an import job holds the single ticket answers
// the busy code the screen passes over, and reads the ledger once the job has stored
// the scope, before the import is confirmed.
TEST(LegacyCommands, SaleSyncAroundAnImportJob) {
  LedgerRoad road;
  road.road.states.put(StateSlot::ledger,
                       std::make_shared<LedgerState>(LedgerState{road.ledger_file, ledger_sale_reader(),
                                                                 std::make_shared<LegacySourceRegistry>()}));
  road.road.states.put(StateSlot::core_store, std::make_shared<nivra::core::CoreStore>(
                                                  nivra::core::store_open(road.dir.path() / "stoneleaf-v1.sqlite").value()));
  const auto copy = road.selfcheck / "synthetic-legacy.sqlite3";
  ASSERT_TRUE(lg::legacy_fixture_write(copy.string(), lg::LegacyFixtureVariant::kPlain));
  road.app->scripted.push_answer(copy);
  const std::string token = road.ok("legacy_choose", R"({"workspace":"lab-alt"})")["path"];
  auto p = road.ok("legacy_preview", R"({"sourceToken":")" + token + R"(","scope":)" + scope_json() + "}");
  auto request = road.ok("legacy_prepare", R"({"scope":)" + scope_json() +
                                               R"(,"expectedRevision":0,"expectedFingerprint":")" +
                                               p["fingerprint"].get<std::string>() + "\"}");
  const std::string sync = R"({"workspace":"lab-alt","mode":"auto"})";
  road.ok("legacy_start", R"({"sourceToken":")" + token + R"(","request":)" + request.dump() + "}");
  EXPECT_EQ(road.code("inventory_sale_sync", sync), "WORK_BUSY");
  ASSERT_EQ(road.jobs_runner.run_all(), 1u);
  EXPECT_EQ(road.code("inventory_sale_sync", sync), "");
  EXPECT_EQ(road.code("kream_holdings", R"({"workspace":"lab-alt"})"), "");
}
