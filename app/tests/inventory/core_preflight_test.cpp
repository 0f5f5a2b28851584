// The store preflight's commands through the dispatcher: a signed-in member picks
// copies through scripted dialogs, previews them and cancels.
#include "inventory/core_preflight.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>

#include "shell/app_control.hpp"
#include "support/inventory_fixture.hpp"
#include "platform/dialogs.hpp"
#include "support/preflight_copies.hpp"

using namespace nivra::app;
using nivra::app::testing::altered;
using nivra::app::testing::file_sha;
using nivra::app::testing::make_v4_copy;
using nivra::app::testing::Reply;
using nivra::app::testing::TempFolder;
namespace fs = std::filesystem;

namespace {

constexpr const char* kRequest = "00000000-0000-4000-8000-000000000100";
const std::string kMember(64, 'b');

// Scripted answers; `while_open` runs while a file dialog is open.
class HookedDialogs final : public platform::Dialogs {
 public:
  std::optional<fs::path> open_file(const platform::FileDialogOptions& o) override {
    if (while_open) std::exchange(while_open, nullptr)();
    return scripted.open_file(o);
  }
  std::optional<fs::path> save_file(const platform::FileDialogOptions& o) override { return scripted.save_file(o); }
  std::optional<fs::path> pick_folder(const platform::FileDialogOptions& o) override {
    return scripted.pick_folder(o);
  }
  bool message(platform::MessageKind k, const std::string& t, const std::string& x) override {
    return scripted.message(k, t, x);
  }
  void push_answer(std::optional<fs::path> answer) { scripted.push_answer(std::move(answer)); }
  std::vector<platform::DialogRequest> requests() const { return scripted.requests(); }
  std::function<void()> while_open;

 private:
  platform::ScriptedDialogs scripted;
};

class ScriptedApp final : public AppControl {
 public:
  void exit(int) override {}
  nivra::base::Result<MainViewState> main_view() override { return MainViewState{}; }
  nivra::base::Result<fs::path> local_data_dir() override { return fs::path("/nonexistent"); }
  platform::Dialogs* dialogs() override { return &scripted; }
  HookedDialogs scripted;
};

std::string selection(const std::string& request = kRequest, const std::string& workspace = "lab-main") {
  return R"({"workspace":")" + workspace + R"(","requestId":")" + request + R"("})";
}

struct PreflightRoad : nivra::app::testing::RoadFixture {
  TempFolder dir;
  std::shared_ptr<CorePreflightState> state = std::make_shared<CorePreflightState>();
  std::shared_ptr<ScriptedApp> app = std::make_shared<ScriptedApp>();

  PreflightRoad() {
    sign_in("lab-main", kMember);
    road.states.put(StateSlot::core_preflight, state);
    road.app = app;
  }
  Reply call(const std::string& command, const std::string& payload) {
    return invoke(command, "{\"payload\":" + payload + "}");
  }
  nlohmann::json json(const Reply& r) { return nlohmann::json::parse(r.json); }
  std::string code(const Reply& r) { return r.ok ? "" : json(r).value("code", "?"); }
  // Picks `file` for `request`; the reply.
  Reply choose(const fs::path& file, const std::string& request = kRequest) {
    app->scripted.push_answer(file);
    return call("core_preflight_choose", selection(request));
  }
  Reply preview(const std::string& token, const std::string& proposal = "null", const std::string& request = kRequest) {
    return call("core_preflight_preview", R"({"workspace":"lab-main","requestId":")" + request +
                                              R"(","sourceToken":")" + token + R"(","ownerProposal":)" + proposal +
                                              "}");
  }
};

std::string proposal(const std::string& workspace, const std::string& fingerprint, bool confirmed = true) {
  return R"({"workspace":")" + workspace + R"(","snapshotFingerprint":")" + fingerprint +
         R"(","confirmed":)" + (confirmed ? "true" : "false") + "}";
}

TEST(CorePreflightCommands, AVersionFourCopyIsReviewedAndNeverExecuted) {
  PreflightRoad f;
  const fs::path copy = make_v4_copy(f.dir.path());
  const std::string before = file_sha(copy);
  const Reply chosen = f.choose(copy);
  ASSERT_TRUE(chosen.ok) << chosen.json;
  const auto picked = f.json(chosen);
  EXPECT_EQ(picked["displayName"], "copy.sqlite");
  const std::string token = picked["sourceToken"];
  EXPECT_TRUE(chosen.json.starts_with(R"({"sourceToken":")"));
  const auto requests = f.app->scripted.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].file.title, "NIVRA 이전 재고 자료 복사본 선택");
  ASSERT_EQ(requests[0].file.filters.size(), 1u);
  EXPECT_EQ(requests[0].file.filters[0].name, "SQLite 복사본");

  const Reply first = f.preview(token);
  ASSERT_TRUE(first.ok) << first.json;
  const auto p = f.json(first);
  EXPECT_EQ(p["disposition"], "owner_decision_required");
  EXPECT_EQ(p["schemaVersion"], 4);
  EXPECT_EQ(p["inventoryRows"], 1);
  EXPECT_EQ(p["journalRows"], 1);
  EXPECT_EQ(p["pendingCommands"], 0);
  EXPECT_EQ(p["ownerProposed"], false);
  EXPECT_EQ(p["executionAllowed"], false);
  EXPECT_TRUE(first.json.starts_with(R"({"workspace":"lab-main","disposition":)"));
  EXPECT_TRUE(first.json.ends_with(R"(,"executionAllowed":false})"));
  const std::string fingerprint = p["snapshotFingerprint"];

  const struct {
    std::string proposal, disposition;
    bool proposed;
  } kProposals[] = {
      {proposal("lab-main", fingerprint), "review_only", true},
      {proposal("lab-alt", fingerprint), "owner_decision_mismatch", false},
      {proposal("lab-main", std::string(64, 'c')), "source_changed", false},
  };
  for (const auto& c : kProposals) {
    const Reply r = f.preview(token, c.proposal);
    ASSERT_TRUE(r.ok) << r.json;
    EXPECT_EQ(f.json(r)["disposition"], c.disposition);
    EXPECT_EQ(f.json(r)["ownerProposed"], c.proposed);
    EXPECT_EQ(f.json(r)["executionAllowed"], false);
  }
  EXPECT_EQ(f.code(f.preview(token, proposal("lab-main", fingerprint, false))), "INVALID_INPUT");
  EXPECT_EQ(f.code(f.preview(token, proposal("lab-main", std::string(64, 'C')))), "INVALID_INPUT");
  // The array form reads the same; a token that is not the session's is not found.
  const Reply array = f.call("core_preflight_preview",
                             R"(["lab-main",")" + std::string(kRequest) + R"(",")" + token + R"(",null])");
  EXPECT_EQ(array.json, first.json);
  EXPECT_EQ(f.code(f.preview("00000000-0000-4000-8000-000000000999")), "NOT_FOUND");

  // A pending outbox row asks for its own review.
  const fs::path pending =
      altered(copy, "pending.sqlite", "INSERT INTO native_outbox VALUES('lab-main','c','create','{}','h','t');");
  const std::string pending_token = f.json(f.choose(pending))["sourceToken"];
  const std::string pending_print = f.json(f.preview(pending_token))["snapshotFingerprint"];
  const Reply held = f.preview(pending_token, proposal("lab-main", pending_print));
  EXPECT_EQ(f.json(held)["disposition"], "pending_commands_require_review");
  EXPECT_EQ(f.json(held)["pendingCommands"], 1);

  EXPECT_EQ(f.json(f.call("core_preflight_cancel", selection())), nlohmann::json::parse(R"({"cancelled":true})"));
  EXPECT_EQ(file_sha(copy), before);
  for (const char* side : {"-wal", "-shm", "-journal"}) EXPECT_FALSE(fs::exists(copy.string() + side));
  EXPECT_EQ(f.code(f.preview(token)), "NOT_FOUND");
}

TEST(CorePreflightCommands, ACancelBeforeTheChoiceCancelsIt) {
  PreflightRoad f;
  const fs::path copy = make_v4_copy(f.dir.path());
  EXPECT_TRUE(f.call("core_preflight_cancel", selection()).ok);
  const Reply late = f.choose(copy);
  EXPECT_EQ(f.code(late), "CANCELLED");
  EXPECT_TRUE(f.app->scripted.requests().empty());  // refused before the dialog
  // The key is consumed: the same request may now choose.
  const Reply again = f.call("core_preflight_choose", selection());
  EXPECT_TRUE(again.ok) << again.json;
}

TEST(CorePreflightCommands, WhileTheDialogIsOpenACancelWinsAndASecondChoiceIsBusy) {
  PreflightRoad f;
  const fs::path copy = make_v4_copy(f.dir.path());
  Reply second, cancel;
  f.app->scripted.while_open = [&] {
    second = f.call("core_preflight_choose", selection("00000000-0000-4000-8000-000000000300"));
    cancel = f.call("core_preflight_cancel", selection());
  };
  const Reply late = f.choose(copy);
  EXPECT_EQ(f.code(late), "CANCELLED");
  EXPECT_EQ(f.code(second), "WORK_BUSY");
  EXPECT_EQ(f.json(second)["message"], "선택한 복사본을 다시 확인해 주세요.");
  EXPECT_TRUE(cancel.ok) << cancel.json;
  // The dialog closed: the flag and the ticket are free again.
  EXPECT_TRUE(f.choose(copy).ok);
}

TEST(CorePreflightCommands, AClosedDialogAnswersNullAndEndsTheSession) {
  PreflightRoad f;
  const Reply none = f.call("core_preflight_choose", selection());
  ASSERT_TRUE(none.ok) << none.json;
  EXPECT_EQ(none.json, "null");
  EXPECT_EQ(f.code(f.preview("00000000-0000-4000-8000-000000000999")), "NOT_FOUND");
  EXPECT_TRUE(f.call("core_preflight_cancel", selection()).ok);
}

TEST(CorePreflightCommands, AChoiceOfAnotherRequestSupersedesTheSession) {
  PreflightRoad f;
  const fs::path copy = make_v4_copy(f.dir.path());
  const std::string token = f.json(f.choose(copy))["sourceToken"];
  const std::string other = "00000000-0000-4000-8000-000000000200";
  ASSERT_TRUE(f.choose(copy, other).ok);
  EXPECT_EQ(f.code(f.preview(token)), "NOT_FOUND");
  // A cancel of the superseded request keeps its key and leaves the live session.
  EXPECT_EQ(f.code(f.call("core_preflight_cancel", selection())), "NOT_FOUND");
  EXPECT_TRUE(f.call("core_preflight_cancel", selection(other)).ok);
}

TEST(CorePreflightCommands, RefusedCopiesCarryTheirCodesAndStayUnchanged) {
  PreflightRoad f;
  const fs::path copy = make_v4_copy(f.dir.path());
  fs::create_directory(f.dir.path() / "real");
  fs::copy_file(copy, f.dir.path() / "real" / "c.sqlite");
  fs::create_directory_symlink(f.dir.path() / "real", f.dir.path() / "linked");
  const fs::path with_side = altered(copy, "side.sqlite", "");
  std::ofstream(with_side.string() + "-wal").put('x');
  const fs::path big = f.dir.path() / "big.sqlite";
  fs::copy_file(copy, big);
  fs::resize_file(big, 67108864 + 1);
  ::mkfifo((f.dir.path() / "fifo.sqlite").c_str(), 0600);
  // Names the user could not be shown as they are (Linux keeps names within 255 bytes).
  std::vector<fs::path> unshowable;
  for (const char* name : {"a:b.sqlite", "back\\slash.sqlite", "del\x7f.sqlite", "c1\xc2\x85.sqlite"}) {
    unshowable.push_back(f.dir.path() / name);
    fs::copy_file(copy, unshowable.back());
  }

  // Refused when chosen.
  const struct {
    fs::path path;
    const char* code;
  } kChosen[] = {
      {"relative.sqlite", "INVALID_INPUT"},
      {f.dir.path() / "linked" / "c.sqlite", "MIGRATION_FILE_UNAVAILABLE"},
      {f.dir.path() / "fifo.sqlite", "MIGRATION_FILE_UNAVAILABLE"},
      {with_side, "MIGRATION_ACTIVE_SOURCE"},
      {big, "MIGRATION_PREFLIGHT_TOO_LARGE"},
      {unshowable[0], "INVALID_INPUT"},
      {unshowable[1], "INVALID_INPUT"},
      {unshowable[2], "INVALID_INPUT"},
      {unshowable[3], "INVALID_INPUT"},
  };
  for (const auto& c : kChosen) EXPECT_EQ(f.code(f.choose(c.path)), c.code) << c.path;
  // Chosen, then refused by the inspection.
  const struct {
    std::string name, sql;
  } kInspected[] = {
      {"view.sqlite", "CREATE VIEW v AS SELECT 1;"},
      {"trigger.sqlite", "CREATE TRIGGER t AFTER INSERT ON app_meta BEGIN SELECT 1; END;"},
      {"v0.sqlite", "PRAGMA user_version=0;"},
      {"v5.sqlite", "PRAGMA user_version=5;"},
  };
  for (const auto& c : kInspected) {
    const fs::path file = altered(copy, c.name, c.sql);
    const std::string before = file_sha(file);
    const Reply chosen = f.choose(file);
    ASSERT_TRUE(chosen.ok) << c.name << chosen.json;
    EXPECT_EQ(f.code(f.preview(f.json(chosen)["sourceToken"])), "MIGRATION_SCHEMA_UNSUPPORTED") << c.name;
    EXPECT_EQ(file_sha(file), before) << c.name;
  }
  // A side file that appears after the choice refuses the preview.
  const std::string token = f.json(f.choose(copy))["sourceToken"];
  std::ofstream(copy.string() + "-journal").put('x');
  EXPECT_EQ(f.code(f.preview(token)), "MIGRATION_ACTIVE_SOURCE");
}

TEST(CorePreflightCommands, MalformedRequestsAreRefused) {
  PreflightRoad f;
  const struct {
    const char* command;
    std::string payload;
    const char* code;
  } kCases[] = {
      {"core_preflight_choose", "null", "INVALID_INPUT"},
      {"core_preflight_choose", R"({"workspace":"lab-main"})", "INVALID_INPUT"},
      {"core_preflight_choose", R"(["lab-main"])", "INVALID_INPUT"},
      {"core_preflight_cancel", R"({"workspace":"lab-main","requestId":")" + std::string(kRequest) + R"(","x":1})",
       "INVALID_INPUT"},
      {"core_preflight_cancel", selection("00000000-0000-0000-0000-000000000000"), "INVALID_INPUT"},
      {"core_preflight_cancel", selection("00000000-0000-4000-8000-00000000010A"), "INVALID_INPUT"},
      {"core_preflight_cancel", selection("{00000000-0000-4000-8000-000000000100}"), "INVALID_INPUT"},
      {"core_preflight_preview", R"(["lab-main",")" + std::string(kRequest) + R"(","t"])", "INVALID_INPUT"},
      {"core_preflight_preview",
       R"({"workspace":"lab-main","requestId":")" + std::string(kRequest) +
           R"(","sourceToken":"t","ownerProposal":{"workspace":"lab-main","confirmed":true}})",
       "INVALID_INPUT"},
  };
  for (const auto& c : kCases) EXPECT_EQ(f.code(f.call(c.command, c.payload)), c.code) << c.command << c.payload;
  EXPECT_TRUE(f.app->scripted.requests().empty());
}

TEST(CorePreflightCommands, AtMostOneHundredTwentyEightCancelledRequestsAreKept) {
  PreflightRoad f;
  auto request = [](int i) {
    char text[37];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", i + 1);
    return std::string(text);
  };
  for (int i = 0; i < 128; ++i) ASSERT_TRUE(f.call("core_preflight_cancel", selection(request(i))).ok) << i;
  const Reply full = f.call("core_preflight_cancel", selection(request(128)));
  EXPECT_EQ(f.code(full), "WORK_BUSY");
  EXPECT_EQ(f.json(full)["message"], "선택한 복사본을 다시 확인해 주세요.");
  EXPECT_TRUE(f.call("core_preflight_cancel", selection(request(5))).ok);
}

TEST(CorePreflightSession, RequestsNameAKnownWorkspaceAndACanonicalId) {
  EXPECT_TRUE(preflight_request_check("lab-stress", kRequest));
  EXPECT_EQ(preflight_request_check("Lab-main", kRequest).error().code, "INVALID_WORKSPACE");
  EXPECT_EQ(preflight_request_check("lab-main", "00000000-0000-4000-8000-00000000010a0").error().code,
            "INVALID_INPUT");
}

TEST(CorePreflightSession, OwnersAreTheSignedInMemberOrTheSelfcheck) {
  CorePreflightState normal;
  EXPECT_EQ(preflight_owner(normal, std::nullopt).error().code, "AUTH_REQUIRED");
  CorePreflightState selfcheck;
  selfcheck.selfcheck_dir = "/tmp";
  EXPECT_EQ(*preflight_owner(selfcheck, std::nullopt), std::string(64, 'a'));
  // A member without a valid identity digest owns nothing.
  PreflightRoad f;
  f.sign_in("lab-main", "member-1");
  EXPECT_EQ(f.code(f.call("core_preflight_cancel", selection())), "AUTH_REQUIRED");
}

}  // namespace
