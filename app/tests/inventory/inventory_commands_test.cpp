#include "inventory/inventory_commands.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "command/admission.hpp"
#include "command/jobs.hpp"
#include "support/inventory_fixture.hpp"
#include "nivra-base/sqlite.hpp"

using namespace nivra::app;
using nivra::app::testing::input_json;
using nivra::app::testing::InventoryFixture;
using nivra::app::testing::Reply;
using nlohmann::json;

namespace {

std::int64_t count_rows(const std::filesystem::path& file, const std::string& sql) {
  auto db = nivra::base::Db::open(file.string(), {.mode = nivra::base::SqliteOpenMode::kReadOnly});
  EXPECT_TRUE(db);
  auto n = db->query_i64(sql);
  EXPECT_TRUE(n && *n);
  return n && *n ? **n : -1;
}

std::string job_status(InventoryFixture& f, const std::string& workspace, const std::string& id) {
  return f.call("task_status", R"({"workspace":")" + workspace + R"(","jobId":")" + id + R"("})").json;
}

}  // namespace

TEST(InventoryCommands, ItemLifecycleThroughTheDispatcher) {
  InventoryFixture f;
  const json created = f.ok("inventory_create", R"({"workspace":"lab-alt","commandId":"cmd-create-1","input":)" +
                                                   input_json("  Shoe  ", 2) + "}");
  EXPECT_EQ(created["name"], "Shoe");
  EXPECT_EQ(created["revision"], 1);
  const std::string id = created["id"];
  // The same command again answers the stored row; another body under it is refused.
  EXPECT_EQ(f.ok("inventory_create", R"(["lab-alt","cmd-create-1",)" + input_json("  Shoe  ", 2) + "]"), created);
  EXPECT_EQ(f.code("inventory_create", R"({"workspace":"lab-alt","commandId":"cmd-create-1","input":)" +
                                           input_json("Other") + "}"),
            "COMMAND_ID_REUSED");

  const json updated = f.ok("inventory_update", R"({"workspace":"lab-alt","commandId":"cmd-update-1","id":")" + id +
                                                   R"(","expectedRevision":1,"input":)" + input_json("Shoe", 3) + "}");
  EXPECT_EQ(updated["quantity"], 3);
  EXPECT_EQ(f.code("inventory_archive",
                   R"({"workspace":"lab-alt","commandId":"cmd-archive-0","id":")" + id + R"(","expectedRevision":1})"),
            "REVISION_CONFLICT");
  const json archived = f.ok("inventory_archive", R"({"workspace":"lab-alt","commandId":"cmd-archive-1","id":")" + id +
                                                     R"(","expectedRevision":2})");
  EXPECT_EQ(archived["status"], "archived");

  // Restore goes through the outbox as an update with restore true.
  f.ok("outbox_prepare", R"({"workspace":"lab-alt","kind":"update","payload":{"id":")" + id +
                             R"(","expectedRevision":3,"input":)" + input_json("Shoe", 3) +
                             R"(,"restore":true},"commandId":"cmd-restore-1"})");
  EXPECT_EQ(f.ok("outbox_execute", R"({"workspace":"lab-alt","commandId":"cmd-restore-1"})")["status"], "in_stock");

  const json list = f.ok("inventory_list", R"({"workspace":"lab-alt","status":"all"})");
  EXPECT_EQ(list["total"], 1);
  EXPECT_EQ(list["revision"], 4);
  EXPECT_EQ(f.ok("inventory_summary", R"(["lab-alt"])"),
            json::parse(R"({"activeUnits":3,"activeRows":1,"archivedRows":0,"knownCost":"45000","unknownCostUnits":0})"));

  const json receipt = f.ok("inventory_command_receipt", R"({"workspace":"lab-alt","commandId":"cmd-create-1"})");
  EXPECT_EQ(receipt["found"], true);
  EXPECT_EQ(receipt["kind"], "create");
  EXPECT_EQ(receipt["result"], created);
  // The receipt's stored result lists its members in key order.
  const std::string raw = f.call("inventory_command_receipt", R"(["lab-alt","cmd-create-1"])").json;
  EXPECT_LT(raw.find("\"buyDate\""), raw.find("\"id\""));
  EXPECT_EQ(f.call("inventory_command_receipt", R"(["lab-alt","cmd-never-1"])").json, R"({"found":false})");
  EXPECT_EQ(f.code("inventory_summary", R"({"workspace":"LAB-MAIN"})"), "INVALID_WORKSPACE");
  // The profiled list belongs to web view self-check runs only.
  EXPECT_EQ(f.code("inventory_list_profiled", R"({"workspace":"lab-alt"})"), "INVALID_INPUT");
}

TEST(InventoryCommands, OutboxSurvivesLostFrontEndStateAndIsAcknowledgedOnce) {
  InventoryFixture f;
  const json entry =
      f.ok("outbox_prepare", R"({"workspace":"lab-main","kind":"create","payload":{"input":)" + input_json("Boot") + "}}");
  const std::string id = entry["id"];
  EXPECT_EQ(f.ok("outbox_prepare", R"({"workspace":"lab-main","kind":"create","payload":{"input":)" +
                                       input_json("Boot") + "}}"),
            entry);
  EXPECT_EQ(f.code("outbox_ack", R"({"workspace":"lab-main","commandId":")" + id + R"(","requestHash":")" +
                                     std::string(entry["requestHash"]) + R"("})"),
            "OUTBOX_UNCONFIRMED");
  const std::string executed = f.call("outbox_execute", R"({"workspace":"lab-main","commandId":")" + id + R"("})").json;
  EXPECT_EQ(json::parse(executed)["name"], "Boot");
  EXPECT_EQ(executed.find("{\"buyDate\""), 0u) << executed;  // a generic value: keys in order
  // The front end lost its own storage: the entry is still listed and the receipt
  // confirms it with the same hash and kind.
  const json listed = f.ok("outbox_list", R"({"workspace":"lab-main"})");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0], entry);
  const json receipt = f.ok("inventory_command_receipt", R"({"workspace":"lab-main","commandId":")" + id + R"("})");
  EXPECT_EQ(receipt["requestHash"], entry["requestHash"]);
  EXPECT_EQ(receipt["kind"], "create");
  const std::string ack = R"({"workspace":"lab-main","commandId":")" + id + R"(","requestHash":")" +
                          std::string(entry["requestHash"]) + R"("})";
  EXPECT_EQ(f.call("outbox_ack", ack).json, "null");
  EXPECT_EQ(f.call("outbox_ack", ack).json, "null");
  EXPECT_EQ(f.ok("outbox_list", R"({"workspace":"lab-main"})"), json::array());
  EXPECT_EQ(count_rows(f.store->path, "SELECT count(*) FROM inventory WHERE name='Boot'"), 1);
}

// A failed apply job discards its import entry finally, whichever form its body
// was prepared in; an entry of another fingerprint stays.
TEST(InventoryCommands, AFailedImportJobDiscardsItsEntryInEitherBodyForm) {
  const std::string fingerprint(64, 'a');
  const struct {
    std::string body;
    std::string apply_fingerprint;
    bool discarded;
  } kCases[] = {
      {R"({"expectedFingerprint":")" + fingerprint + R"("})", fingerprint, true},
      {R"([")" + fingerprint + R"("])", fingerprint, true},
      {R"([")" + fingerprint + R"("])", std::string(64, 'b'), false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.body + " " + c.apply_fingerprint.substr(0, 1));
    InventoryFixture f;
    f.ok("outbox_prepare", R"({"workspace":"lab-main","kind":"import","commandId":"import-cmd-7","payload":)" +
                               c.body + "}");
    // The text does not match the fingerprint: a final INVALID_EXPORT.
    const std::string id = f.ok("inventory_import_apply_start",
                                json{{"workspace", "lab-main"}, {"text", "{}"},
                                     {"expectedFingerprint", c.apply_fingerprint}, {"commandId", "import-cmd-7"}}
                                    .dump())["jobId"];
    f.jobs_runner.run_all();
    EXPECT_EQ(json::parse(job_status(f, "lab-main", id))["error"]["code"], "INVALID_EXPORT");
    EXPECT_EQ(f.ok("outbox_list", R"({"workspace":"lab-main"})").size(), c.discarded ? 0u : 1u);
  }
}

TEST(InventoryCommands, TheThirtyThirdPendingWriteIsRefused) {
  InventoryFixture f;
  for (int i = 0; i < 32; ++i)
    f.ok("outbox_prepare", R"({"workspace":"lab-main","kind":"create","payload":{"input":)" +
                               input_json("Row " + std::to_string(i)) + "}}");
  EXPECT_EQ(f.code("outbox_prepare", R"({"workspace":"lab-alt","kind":"create","payload":{"input":)" +
                                         input_json("Row 33") + "}}"),
            "OUTBOX_FULL");
  // A pending body is still answered with its entry.
  EXPECT_EQ(f.code("outbox_prepare", R"({"workspace":"lab-main","kind":"create","payload":{"input":)" +
                                         input_json("Row 0") + "}}"),
            "");
}

TEST(InventoryCommands, ImportApplyJobCancelledBeforeCommitLeavesNothingAndACommittedOneCompletes) {
  // An export of 5,000 rows made by a fixture job in one store ...
  InventoryFixture source;
  const std::string started = source.ok("fixture_start", R"({"workspace":"lab-stress","count":5000})")["jobId"];
  EXPECT_EQ(source.jobs_runner.run_all(), 1u);
  const std::string text = source.ok("inventory_export", R"({"workspace":"lab-stress"})");
  (void)started;

  // ... applied to another as jobs.
  InventoryFixture f;
  const std::string fingerprint = f.ok("inventory_import_preview",
                                       json{{"workspace", "lab-stress"}, {"text", text}}.dump())["fingerprint"];
  auto apply = [&](const std::string& command_id) {
    return json{{"workspace", "lab-stress"}, {"text", text}, {"expectedFingerprint", fingerprint},
                {"commandId", command_id}}
        .dump();
  };
  const std::string cancelled = f.ok("inventory_import_apply_start", apply("import-cmd-1"))["jobId"];
  // Another job start while this one runs is refused.
  EXPECT_EQ(f.code("fixture_start", R"({"workspace":"lab-stress","count":5})"), "WORK_BUSY");
  EXPECT_EQ(f.call("task_cancel", R"({"workspace":"lab-stress","jobId":")" + cancelled + R"("})").json,
            R"({"cancelRequested":true})");
  f.jobs_runner.run_all();
  json status = json::parse(job_status(f, "lab-stress", cancelled));
  EXPECT_EQ(status["phase"], "cancelled");
  EXPECT_EQ(status["error"]["code"], "CANCELLED");
  EXPECT_EQ(count_rows(f.store->path, "SELECT count(*) FROM inventory"), 0);
  EXPECT_EQ(f.ok("inventory_command_receipt", R"(["lab-stress","import-cmd-1"])")["found"], false);

  const std::string done = f.ok("inventory_import_apply_start", apply("import-cmd-2"))["jobId"];
  f.jobs_runner.run_all();
  status = json::parse(job_status(f, "lab-stress", done));
  EXPECT_EQ(status["phase"], "completed");
  EXPECT_EQ(status["result"], json::parse(R"({"inserted":5000,"skipped":0})"));

  // The committed command again, cancelled at once: the journal answers before any
  // cancel point, so it completes.
  const std::string replay = f.ok("inventory_import_apply_start", apply("import-cmd-2"))["jobId"];
  f.call("task_cancel", R"({"workspace":"lab-stress","jobId":")" + replay + R"("})");
  f.jobs_runner.run_all();
  EXPECT_EQ(json::parse(job_status(f, "lab-stress", replay))["phase"], "completed");
  EXPECT_EQ(count_rows(f.store->path, "SELECT count(*) FROM inventory"), 5000);
}

TEST(InventoryCommands, FixtureJobTwiceInsertsOnceAndReportsProgress) {
  InventoryFixture f;
  const std::string first = f.ok("fixture_start", R"({"workspace":"lab-stress","count":10000})")["jobId"];
  const json running = f.ok("fixture_status", R"({"workspace":"lab-stress","jobId":")" + first + R"("})");
  EXPECT_EQ(running["phase"], "running");
  EXPECT_EQ(running["total"], 10000);
  f.jobs_runner.run_all();
  EXPECT_EQ(f.ok("fixture_status", R"({"workspace":"lab-stress","jobId":")" + first + R"("})"),
            json::parse(R"({"jobId":")" + first +
                        R"(","phase":"completed","total":10000,"completed":10000,"inserted":10000,"error":null})"));
  const std::string second = f.ok("fixture_start", R"(["lab-stress",10000])")["jobId"];
  f.jobs_runner.run_all();
  EXPECT_EQ(f.ok("fixture_status", R"(["lab-stress",")" + second + R"("])")["inserted"], 0);
  EXPECT_EQ(f.code("fixture_status", R"(["lab-main",")" + second + R"("])"), "NOT_FOUND");
  EXPECT_EQ(f.code("fixture_start", R"({"workspace":"lab-main","count":5})"), "INVALID_WORKSPACE");
  EXPECT_EQ(f.code("fixture_start", R"({"workspace":"lab-stress","count":10001})"), "INVALID_INPUT");
}

TEST(InventoryCommands, AJobWorkerThatDiesEndsFailedAndFreesTheSlot) {
  InventoryFixture f;
  // The store's clock throws inside the worker, as a dying worker would.
  f.store->clock = std::make_shared<nivra::core::Clock>(
      []() -> std::chrono::system_clock::time_point { throw std::runtime_error("worker dies"); });
  const std::string id = f.ok("fixture_start", R"({"workspace":"lab-stress","count":100})")["jobId"];
  f.jobs_runner.run_all();
  const json status = f.ok("fixture_status", R"({"workspace":"lab-stress","jobId":")" + id + R"("})");
  EXPECT_EQ(status["phase"], "failed") << status;
  EXPECT_EQ(status["error"]["code"], "INTERNAL_ERROR");
  auto admission = f.road.states.get<Admission>(StateSlot::admission);
  EXPECT_EQ(admission->counts().outstanding, 0u);
  // The slot is free again: the next job starts.
  f.store->clock.reset();
  EXPECT_EQ(f.code("fixture_start", R"({"workspace":"lab-stress","count":1})"), "");
}

TEST(JobWorkers, StopCancelsTheRunningJobAndReturnsOnlyWhenItsWorkerHasEnded) {
  InventoryFixture f;
  JobWorkers workers;
  f.road.job_runner = &workers;
  auto cancel_raised = [&] {
    auto slot = f.jobs->slot.lock_any();
    return slot->has_value() && (*slot)->cancel->load();
  };
  // The job thread is held until the stop has raised the job's cancel flag, so the
  // job is still queued when the program ends.
  workers.spawn([&] {
    while (!cancel_raised()) std::this_thread::yield();
  });
  const std::string id = f.ok("fixture_start", R"({"workspace":"lab-stress","count":10000})")["jobId"];
  workers.stop(f.jobs);
  // The worker has run to its end: cancelled, nothing written, its ticket returned.
  const json status = f.ok("fixture_status", R"({"workspace":"lab-stress","jobId":")" + id + R"("})");
  EXPECT_EQ(status["phase"], "cancelled") << status;
  EXPECT_EQ(count_rows(f.store->path, "SELECT count(*) FROM inventory"), 0);
  EXPECT_EQ(f.road.states.get<Admission>(StateSlot::admission)->counts().outstanding, 0u);
  // A job handed over afterwards never runs, and holds nothing.
  const std::string late = f.ok("fixture_start", R"({"workspace":"lab-stress","count":5})")["jobId"];
  EXPECT_EQ(f.road.states.get<Admission>(StateSlot::admission)->counts().outstanding, 0u);
  EXPECT_EQ(count_rows(f.store->path, "SELECT count(*) FROM inventory"), 0);
  (void)late;
}

TEST(InventoryRequests, BadPayloadsAreInvalidInputAndArrayFormsReadLikeObjects) {
  InventoryFixture f;
  const std::string in = input_json("Shoe");
  const struct {
    const char* command;
    std::string object_form, array_form;  // valid, equal values
    std::vector<std::string> bad;
  } kCases[] = {
      {"inventory_summary", R"({"workspace":"lab-main"})", R"(["lab-main"])",
       {"null", R"("lab-main")", "{}", R"({"workspace":"lab-main","mode":1})", R"(["lab-main",1])",
        R"({"workspace":null})", R"({"workspace":"lab-main","workspace":"lab-main"})"}},
      {"inventory_list", R"({"workspace":"lab-main"})", R"(["lab-main",null,null,null,null])",
       {R"(["lab-main"])", R"({"workspace":"lab-main","limit":"200"})", R"({"workspace":"lab-main","limit":200.0})",
        R"({"workspace":"lab-main","limit":1e2})", R"({"workspace":"lab-main","offset":9223372036854775808})"}},
      {"inventory_command_receipt", R"({"workspace":"lab-main","commandId":"cmd-00001"})",
       R"(["lab-main","cmd-00001"])", {R"({"workspace":"lab-main","CommandId":"cmd-00001"})", R"(["lab-main"])"}},
      {"inventory_create", R"({"workspace":"lab-main","commandId":"cmd-00002","input":)" + in + "}",
       R"(["lab-main","cmd-00002",["Shoe","SKU-1","270",1,15000,"2026-09-30","shop","",null]])",
       {R"({"workspace":"lab-main","commandId":"cmd-00003","input":["Shoe","SKU-1","270",1,15000,"2026-09-30","shop",""]})",
        R"({"workspace":"lab-main","commandId":"cmd-00003","input":{"name":"a","sku":"","size":"1","quantity":1.5,"buyDate":"2026-09-30","store":"","memo":""}})",
        R"({"workspace":"lab-main","commandId":"cmd-00003","input":{"name":"a","sku":"","size":"1","quantity":1,"buyDate":"2026-09-30","store":"","memo":"","x":1}})"}},
      {"inventory_update", "", "",
       {R"({"workspace":"lab-main","commandId":"cmd-00004","id":"row-00001","expectedRevision":"1","input":)" + in + "}",
        R"({"workspace":"lab-main","commandId":"cmd-00004","id":"row-00001","input":)" + in + "}"}},
      {"inventory_archive", "", "", {R"(["lab-main","cmd-00005","row-00001"])", R"(["lab-main","cmd-00005","row-00001",1,2])"}},
      {"inventory_import_preview", "", "", {R"({"workspace":"lab-main","text":5})"}},
      {"inventory_import_apply", "", "", {R"(["lab-main","{}","fp"])"}},
      {"outbox_prepare", "", "",
       {R"({"workspace":"lab-main","kind":"create"})", R"({"workspace":"lab-main","kind":"create","payload":{},"commandId":7})"}},
      {"outbox_ack", "", "", {R"({"workspace":"lab-main","commandId":"c","requestHash":null})"}},
      {"fixture_generate", "", "", {R"({"workspace":"lab-stress","count":"5"})"}},
      {"fixture_status", "", "", {R"({"workspace":"lab-stress"})"}},
      {"inventory_export", "", "", {"[]"}},
      {"outbox_list", "", "", {"true"}},
  };
  for (const auto& c : kCases) {
    for (const std::string& bad : c.bad) EXPECT_EQ(f.code(c.command, bad), "INVALID_INPUT") << c.command << " " << bad;
    if (!c.object_form.empty()) {
      const auto a = f.call(c.command, c.object_form), b = f.call(c.command, c.array_form);
      EXPECT_TRUE(a.ok) << c.command << " " << a.json;
      EXPECT_EQ(a.json, b.json) << c.command;
    }
  }
  // No payload member at all.
  EXPECT_NE(f.invoke("inventory_summary", "{}").json.find("INVALID_INPUT"), std::string::npos);
  // A null outbox body reads, and the store refuses it.
  EXPECT_EQ(f.code("outbox_prepare", R"({"workspace":"lab-main","kind":"create","payload":null})"), "INVALID_INPUT");
}

TEST(InventoryCommands, ANulInAnyTextMemberIsRefusedAndNothingIsStored) {
  InventoryFixture f;
  const json id = f.ok("inventory_create", R"({"workspace":"lab-main","commandId":"cmd-nul-base","input":)" +
                                              input_json("Shoe") + "}")["id"];
  for (const char* member : {"name", "sku", "size", "store", "memo"}) {
    json input = json::parse(input_json("Shoe"));
    input[member] = std::string("a\0b", 3);  // written as a\u0000b
    const std::string create = R"({"workspace":"lab-main","commandId":"cmd-nul-)" + std::string(member) +
                               R"(","input":)" + input.dump() + "}";
    const std::string update = R"({"workspace":"lab-main","commandId":"cmd-nul-up-)" + std::string(member) +
                               R"(","id":)" + id.dump() + R"(,"expectedRevision":1,"input":)" + input.dump() + "}";
    for (const auto& [command, payload] : {std::pair{"inventory_create", create}, std::pair{"inventory_update", update}}) {
      ASSERT_NE(payload.find("\\u0000"), std::string::npos);
      const Reply r = f.call(command, payload);
      EXPECT_FALSE(r.ok) << command << " " << member;
      EXPECT_EQ(json::parse(r.json), (json{{"code", "INVALID_INPUT"}, {"message", "입력값을 확인해 주세요."}}))
          << command << " " << member << " " << r.json;
    }
  }
  EXPECT_EQ(count_rows(f.store->path, "SELECT count(*) FROM inventory WHERE instr(name || sku || size || store "
                                      "|| memo, char(0)) > 0 OR revision <> 1"),
            0);
}

TEST(InventoryCommands, BoundCallsUseTheMembersStoreAndALapsedBindingWins) {
  InventoryFixture f(false);
  f.sign_in("lab-main", std::string(64, 'c'));
  const json created =
      f.ok("inventory_create", R"({"workspace":"lab-main","commandId":"cmd-bound-1","input":)" + input_json("Mine") + "}");
  EXPECT_EQ(created["workspace"], "lab-main");
  const auto member_file = f.dir.path() / "members" / std::string(64, 'c') / "stoneleaf-v1.sqlite";
  EXPECT_EQ(count_rows(member_file, "SELECT count(*) FROM inventory"), 1);
  EXPECT_EQ(count_rows(f.store->path, "SELECT count(*) FROM inventory"), 0);
  const json boot = f.ok("bootstrap", "null");
  EXPECT_EQ(boot["mode"], "local");
  EXPECT_EQ(boot["workspaces"].size(), 2u);

  // A lapsed binding answers AUTH_REQUIRED even for a malformed payload.
  auto binding = connection_admission_check(f.connection, std::string_view("lab-main"));
  ASSERT_TRUE(binding);
  f.connection->status.lock_any()->authority_generation += 1;
  const InventoryRoad road{f.road.states, nullptr};
  const CommandAuth stale = *binding;
  for (const char* command : {"inventory_create", "inventory_list", "outbox_prepare", "fixture_start",
                              "inventory_import_apply_start", "bootstrap"}) {
    auto result = inventory_command(command, stale, "[1,2", road);
    ASSERT_TRUE(result.has_value()) << command;
    ASSERT_FALSE(*result) << command;
    EXPECT_EQ(result->error().code, "AUTH_REQUIRED") << command;
  }
}

// A fixture start takes its ticket first: a busy program refuses a bound call
// with WORK_BUSY, before its binding is looked at again and without opening (and so
// creating) the member's store.
TEST(InventoryCommands, ABusyFixtureStartOpensNoStore) {
  InventoryFixture f(false);
  f.sign_in("lab-stress", std::string(64, 'd'));
  const auto member_dir = f.dir.path() / "members" / std::string(64, 'd');
  auto binding = connection_admission_check(f.connection, std::string_view("lab-stress"));
  ASSERT_TRUE(binding);
  const CommandAuth bound = *binding;
  const InventoryRoad road{f.road.states, &f.jobs_runner};
  const std::string payload = R"({"workspace":"lab-stress","count":5})";
  auto admission = f.road.states.get<Admission>(StateSlot::admission);
  {
    auto writer = admission->try_acquire(TicketKind::writer);
    ASSERT_TRUE(writer);
    auto busy = inventory_command("fixture_start", bound, payload, road);
    ASSERT_TRUE(busy && !*busy);
    EXPECT_EQ(busy->error().code, "WORK_BUSY");
    EXPECT_FALSE(std::filesystem::exists(member_dir));
    EXPECT_EQ(admission->counts().outstanding, 1u);
  }
  auto started = inventory_command("fixture_start", bound, payload, road);
  ASSERT_TRUE(started && *started) << (started && !*started ? started->error().code : "");
  EXPECT_TRUE(std::filesystem::exists(member_dir / "stoneleaf-v1.sqlite"));
  f.jobs_runner.run_all();
  EXPECT_EQ(admission->counts().outstanding, 0u);
}

// A signed-in call whose payload is well-formed JSON but not a valid request reaches
// its command and answers the command's INVALID_INPUT. A body holding a lone
// surrogate has no UTF-8 text, so the call's authority digest cannot be written:
// the gate refuses it with AUTH_REQUIRED before any command runs, and grants nothing.
TEST(InventoryCommands, SignedInMalformedPayloadsAnswerTheCommandsErrorUnlessTheDigestCannotBeWritten) {
  InventoryFixture f(false);
  f.sign_in("lab-main", std::string(64, 'c'));
  for (const char* payload : {R"({"workspace":"lab-main","limit":"x"})", R"({"workspace":"lab-main","query":7})",
                              R"({"workspace":"lab-main","offset":-1})", R"({"workspace":5})", R"([])"})
    EXPECT_EQ(f.code("inventory_list", payload), "INVALID_INPUT") << payload;
  for (const char* payload : {R"({"workspace":"lab-m\ud800ain"})", R"({"workspace":"lab-main","query":"\udc00"})"}) {
    EXPECT_EQ(f.code("inventory_list", payload), "AUTH_REQUIRED") << payload;
    EXPECT_EQ(f.outstanding(), 0u);
  }
  EXPECT_TRUE(f.call("inventory_list", R"({"workspace":"lab-main"})").ok);
}

TEST(InventoryCommands, BootstrapLabFormSeedsOnce) {
  InventoryFixture f;
  const std::string first = f.call("bootstrap", "null").json;
  EXPECT_EQ(first,
            R"({"version":"0.1.1","mode":"lab","workspaces":[{"id":"lab-main","name":"기본 검수 공간"},{"id":"lab-alt","name":"격리 검수 공간"},{"id":"lab-stress","name":"대량 검수 공간"}],"features":{"liveKream":false,"liveTrading":false}})");
  EXPECT_EQ(f.call("bootstrap", "null").json, first);
  EXPECT_EQ(count_rows(f.store->path, "SELECT count(*) FROM inventory WHERE workspace='lab-main'"), 24);
}
