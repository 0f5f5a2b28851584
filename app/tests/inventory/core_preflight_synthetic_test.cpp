// The store-preflight self-check's native side, driven as its page drives it:
// stages through selfcheck_progress, choices and previews through the dispatcher.
#include "inventory/core_preflight_synthetic.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/inventory_fixture.hpp"
#include "support/preflight_copies.hpp"

using namespace nivra::app;
using nivra::app::testing::Reply;
using nivra::app::testing::TempFolder;
namespace fs = std::filesystem;

namespace {

constexpr const char* kRequest = "00000000-0000-4000-8000-000000000100";

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::int64_t user_version(const fs::path& file) {
  auto db = nivra::base::Db::open(file.string(), {.mode = nivra::base::SqliteOpenMode::kReadOnly});
  return db ? db->user_version().value_or(-1) : -1;
}

// No dialogs: the self-check offers its files instead.
class NoDialogApp final : public AppControl {
 public:
  void exit(int) override {}
  nivra::base::Result<MainViewState> main_view() override { return MainViewState{}; }
  nivra::base::Result<fs::path> local_data_dir() override { return fs::path("/nonexistent"); }
};

// A self-check run's road: unbound callers, the native store and the synthetic files.
struct SyntheticRun : nivra::app::testing::RoadFixture {
  TempFolder root;
  fs::path dir = root.path() / "check";
  std::shared_ptr<CorePreflightState> state;

  SyntheticRun() : RoadFixture(/*selfcheck_run=*/true) {
    fs::create_directories(dir);
    if (!nivra::core::store_open(dir / nivra::core::kStoreFileName)) throw std::runtime_error("store");
    auto prepared = core_preflight_synthetic_prepare(dir);
    if (!prepared) throw std::runtime_error(prepared.error().code);
    state = *prepared;
    road.states.put(StateSlot::core_preflight, state);
    road.states.put(StateSlot::webview_selfcheck, std::make_shared<WebviewSelfcheck>(dir));
    road.app = std::make_shared<NoDialogApp>();
  }
  Reply call(const std::string& command, const std::string& payload) {
    return invoke(command, "{\"payload\":" + payload + "}");
  }
  std::string code(const Reply& r) { return r.ok ? "" : nlohmann::json::parse(r.json).value("code", "?"); }
  Reply stage(const std::string& name) { return call("selfcheck_progress", R"({"stage":"core-preflight-)" + name + "\"}"); }
  Reply choose() { return call("core_preflight_choose", R"({"workspace":"lab-main","requestId":")" + std::string(kRequest) + "\"}"); }
  Reply preview(const std::string& token) {
    return call("core_preflight_preview", R"({"workspace":"lab-main","requestId":")" + std::string(kRequest) +
                                              R"(","sourceToken":")" + token + "\"}");
  }
  // The chosen file's name and the preview's reply (or the choice's refusal).
  std::pair<std::string, Reply> review() {
    const Reply chosen = choose();
    if (!chosen.ok) return {"", chosen};
    const auto j = nlohmann::json::parse(chosen.json);
    return {j["displayName"], preview(j["sourceToken"])};
  }
};

TEST(CorePreflightSynthetic, SetUpPlantsTheFilesAndTheirSnapshot) {
  SyntheticRun run;
  const struct {
    const char* word;
    std::int64_t version;
  } kFiles[] = {{"source", 3}, {"pending", 3}, {"unsupported", 9}, {"active", 3}, {"target", 3}};
  for (const auto& f : kFiles)
    EXPECT_EQ(user_version(run.dir / ("core-preflight-" + std::string(f.word) + ".sqlite")), f.version) << f.word;
  EXPECT_EQ(read_text(run.dir / "core-preflight-active.sqlite-wal"), "SYNTHETIC-SIDECAR-REJECTION");
  const std::string before = read_text(run.dir / kPreflightBeforeFile);
  EXPECT_FALSE(before.ends_with("\n"));
  const auto snapshot = nlohmann::json::parse(before);
  ASSERT_EQ(snapshot["files"].size(), 7u);
  EXPECT_EQ(snapshot["files"][5]["file"], "core-preflight-active.sqlite-wal");
  EXPECT_EQ(snapshot["files"][5]["bytes"], 27);
  EXPECT_EQ(snapshot["files"][6]["file"], "stoneleaf-v1.sqlite");
  EXPECT_EQ(snapshot["actualNativeTargetSchema"], 4);
  EXPECT_EQ(snapshot["actualNativeTargetCounts"],
            nlohmann::json::parse(R"({"command_journal":0,"inventory":0,"native_outbox":0})"));
  // A second set-up in the same folder finds its files there.
  EXPECT_EQ(core_preflight_synthetic_prepare(run.dir).error().code, "INVALID_INPUT");
  // Without a folder only the empty state is made.
  auto plain = core_preflight_synthetic_prepare(std::nullopt);
  ASSERT_TRUE(plain);
  EXPECT_FALSE((*plain)->selfcheck_dir);
}

TEST(CorePreflightSynthetic, EachStageOffersItsFileAndThePreservationProofPasses) {
  SyntheticRun run;
  // Before any stage: the source file.
  auto [name, normal] = run.review();
  EXPECT_EQ(name, "core-preflight-source.sqlite");
  ASSERT_TRUE(normal.ok) << normal.json;
  const auto n = nlohmann::json::parse(normal.json);
  EXPECT_EQ(n["schemaVersion"], 3);
  EXPECT_EQ(n["inventoryRows"], 1);
  EXPECT_EQ(n["journalRows"], 1);
  EXPECT_EQ(normal.json.find("SYNTHETIC-PRIVATE"), std::string::npos);

  ASSERT_TRUE(run.stage("pending").ok);
  auto [pending_name, pending] = run.review();
  EXPECT_EQ(pending_name, "core-preflight-pending.sqlite");
  EXPECT_EQ(nlohmann::json::parse(pending.json)["pendingCommands"], 1);

  ASSERT_TRUE(run.stage("unsupported").ok);
  EXPECT_EQ(run.code(run.review().second), "MIGRATION_SCHEMA_UNSUPPORTED");
  ASSERT_TRUE(run.stage("active").ok);
  EXPECT_EQ(run.code(run.review().second), "MIGRATION_ACTIVE_SOURCE");
  ASSERT_TRUE(run.stage("open-writer").ok);
  EXPECT_EQ(run.code(run.review().second), "MIGRATION_ACTIVE_SOURCE");
  // The next stage lets the writer go.
  ASSERT_TRUE(run.stage("normal").ok);
  EXPECT_TRUE(run.review().second.ok);
  EXPECT_TRUE(run.call("core_preflight_cancel", R"({"workspace":"lab-main","requestId":")" + std::string(kRequest) + "\"}").ok);

  const Reply unknown = run.stage("sideways");
  EXPECT_EQ(run.code(unknown), "INVALID_INPUT");
  const Reply proof = run.stage("preservation");
  ASSERT_TRUE(proof.ok) << proof.json;
  const std::string text = read_text(run.dir / kPreflightPreservationFile);
  const auto report = nlohmann::json::parse(text);
  EXPECT_EQ(report["ok"], true);
  EXPECT_EQ(report["before"], report["after"]);
  EXPECT_EQ(report["migrationExecuted"], false);
  EXPECT_EQ(report["unexpectedSidecars"], nlohmann::json::array());
  EXPECT_TRUE(text.starts_with("{\n  \"after\": {"));
  EXPECT_EQ(nlohmann::json::parse(read_text(run.dir / "webview-progress.json"))["stage"], "core-preflight-preservation");
  // Written once only.
  EXPECT_EQ(run.code(run.stage("preservation")), "STORAGE_ERROR");
}

TEST(CorePreflightSynthetic, AChangedFileOrAStraySideFileFailsTheProof) {
  for (const char* fault : {"byte", "side-file"}) {
    SyntheticRun run;
    const fs::path target = run.dir / "core-preflight-target.sqlite";
    if (std::string(fault) == "byte") {
      std::fstream file(target, std::ios::in | std::ios::out | std::ios::binary);
      file.seekp(100);
      file.put('\x7f');
    } else {
      std::ofstream(run.dir / "core-preflight-source.sqlite-wal").put('x');
    }
    EXPECT_EQ(run.code(run.stage("preservation")), "SYNTHETIC_CHECK_FAILED") << fault;
    EXPECT_FALSE(fs::exists(run.dir / kPreflightPreservationFile)) << fault;
  }
}

TEST(CorePreflightSynthetic, StagesBelongToTheSelfcheckAndItsUnboundCaller) {
  CorePreflightState plain;
  EXPECT_EQ(core_preflight_synthetic_stage(plain, std::nullopt, "core-preflight-normal").error().code,
            "INVALID_INPUT");
  SyntheticRun run;
  CheckedBinding binding;
  binding.state = run.connection;
  EXPECT_EQ(core_preflight_synthetic_stage(*run.state, binding, "core-preflight-normal").error().code,
            "INVALID_INPUT");
}

}  // namespace
