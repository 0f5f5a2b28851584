// The collection commands' requests and replies: strict payloads, byte-exact
// workspaces, canonical run ids, and error replies that carry only a code.
#include "collection/collection_commands.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "collection/connection_collection.hpp"
#include "connection/connection_binding.hpp"
#include "support/road_fixture.hpp"

namespace nivra::app {
namespace {

constexpr const char* kRunId = "0f8fad5b-d9cb-469f-a165-70867728950e";

TEST(CollectionCommands, RequestTable) {
  const struct {
    const char* what;
    const char* command;
    const char* payload;
    const char* code;  // null: the reply is a status
  } kCases[] = {
      {"status", "collection_status", R"({"workspace":"lab-alt"})", nullptr},
      {"status, array form", "collection_status", R"(["lab-stress"])", nullptr},
      {"status, absent payload", "collection_status", "null", "COLLECTION_INVALID_REQUEST"},
      {"status, unknown member", "collection_status", R"({"workspace":"lab-main","x":1})",
       "COLLECTION_INVALID_REQUEST"},
      {"status, repeated member", "collection_status", R"({"workspace":"lab-main","workspace":"lab-main"})",
       "COLLECTION_INVALID_REQUEST"},
      {"status, array too long", "collection_status", R"(["lab-main",1])", "COLLECTION_INVALID_REQUEST"},
      {"status, workspace a number", "collection_status", R"({"workspace":1})", "COLLECTION_INVALID_REQUEST"},
      {"status, capitals", "collection_status", R"({"workspace":"LAB-MAIN"})", "SCOPE_MISMATCH"},
      {"status, leading blank", "collection_status", R"({"workspace":" lab-main"})", "SCOPE_MISMATCH"},
      {"cancel, missing id", "collection_cancel", R"({"workspace":"lab-main"})", "COLLECTION_INVALID_REQUEST"},
      {"cancel, bad workspace", "collection_cancel", R"({"workspace":"lab-x","id":"0f8fad5b-d9cb-469f-a165-70867728950e"})",
       "SCOPE_MISMATCH"},
      {"cancel, uppercase id", "collection_cancel", R"({"workspace":"lab-main","id":"0F8FAD5B-D9CB-469F-A165-70867728950E"})",
       "COLLECTION_NOT_FOUND"},
      {"cancel, braces", "collection_cancel", R"({"workspace":"lab-main","id":"{0f8fad5b-d9cb-469f-a165-70867728950e}"})",
       "COLLECTION_NOT_FOUND"},
      {"cancel, no hyphens", "collection_cancel", R"({"workspace":"lab-main","id":"0f8fad5bd9cb469fa16570867728950e"})",
       "COLLECTION_NOT_FOUND"},
      {"cancel, version 1", "collection_cancel", R"({"workspace":"lab-main","id":"0f8fad5b-d9cb-169f-a165-70867728950e"})",
       "COLLECTION_NOT_FOUND"},
      {"cancel, unknown run", "collection_cancel", R"(["lab-main","0f8fad5b-d9cb-469f-a165-70867728950e"])",
       "COLLECTION_NOT_FOUND"},
      {"resume, unknown run", "collection_resume", R"({"workspace":"lab-main","id":"0f8fad5b-d9cb-469f-a165-70867728950e"})",
       "COLLECTION_NOT_FOUND"},
      {"start, manual a string", "collection_start", R"({"workspace":"lab-main","manual":"yes"})",
       "COLLECTION_INVALID_REQUEST"},
      {"start, extra member", "collection_start", R"({"workspace":"lab-main","extra":true})",
       "COLLECTION_INVALID_REQUEST"},
      {"start, workspace twice", "collection_start", R"({"workspace":"lab-main","workspace":"lab-alt"})",
       "COLLECTION_INVALID_REQUEST"},
      {"start, three elements", "collection_start", R"(["lab-main",true,1])", "COLLECTION_INVALID_REQUEST"},
      {"start, absent payload", "collection_start", "null", "COLLECTION_INVALID_REQUEST"},
      {"start, bad workspace", "collection_start", R"(["lab-x",true])", "SCOPE_MISMATCH"},
  };
  for (const auto& c : kCases) {
    testing::RoadFixture f;
    f.sign_in();
    const CommandAuth auth = connection_admission_check(f.connection, "lab-main").value();
    base::Result<std::string> reply;
    const std::string name = c.command;
    if (name == "collection_status") reply = collection_status_command(auth, f.connection, c.payload);
    if (name == "collection_cancel") reply = collection_cancel_command(f.connection, c.payload);
    if (name == "collection_resume") reply = collection_resume_command(auth, f.connection, c.payload);
    if (name == "collection_start") reply = collection_start_command(auth, f.connection, c.payload);
    if (c.code == nullptr) {
      ASSERT_TRUE(reply.has_value()) << c.what << ": " << reply.error().code;
      EXPECT_EQ(nlohmann::json::parse(*reply)["phase"], "idle") << c.what;
    } else {
      ASSERT_FALSE(reply.has_value()) << c.what;
      EXPECT_EQ(reply.error().code, c.code) << c.what;
    }
  }
}

TEST(CollectionCommands, RunIdCheck) {
  EXPECT_TRUE(collection_run_id_check(kRunId).has_value());
  for (const char* bad : {"", "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e", "00000000-0000-0000-0000-000000000000",
                          "0f8fad5b-d9cb-469f-a165-70867728950e ", "0f8fad5b-d9cb-469f-a165-70867728950"})
    EXPECT_EQ(collection_run_id_check(bad).error().code, "COLLECTION_NOT_FOUND") << bad;
}

TEST(CollectionCommands, BindingRules) {
  testing::RoadFixture f;
  f.sign_in();
  const CommandAuth none;
  // Start needs a binding; status goes on without one.
  EXPECT_EQ(collection_start_command(none, f.connection, R"({"workspace":"lab-main"})").error().code, "AUTH_REQUIRED");
  EXPECT_TRUE(collection_status_command(none, f.connection, R"({"workspace":"lab-main"})").has_value());
  // A binding that no longer holds refuses status and resume, not cancel.
  const CommandAuth stale = connection_admission_check(f.connection, "lab-main").value();
  f.connection->status.lock_any()->authority_generation += 1;
  EXPECT_EQ(collection_status_command(stale, f.connection, R"({"workspace":"lab-main"})").error().code,
            "AUTH_REQUIRED");
  EXPECT_EQ(collection_resume_command(stale, f.connection, std::string(R"({"workspace":"lab-main","id":")") + kRunId +
                                                               "\"}")
                .error()
                .code,
            "AUTH_REQUIRED");
  EXPECT_EQ(collection_cancel_command(f.connection, std::string(R"({"workspace":"lab-main","id":")") + kRunId + "\"}")
                .error()
                .code,
            "COLLECTION_NOT_FOUND");
}

TEST(CollectionCommands, RoadRepliesHoldOnlyACode) {
  testing::RoadFixture f;
  f.sign_in();
  const struct {
    const char* command;
    const char* body;
    const char* code;
  } kCases[] = {
      {"collection_cancel", R"({"payload":{"workspace":"lab-main","id":"not-a-uuid"}})", "COLLECTION_NOT_FOUND"},
      {"collection_cancel", R"({"payload":[]})", "COLLECTION_INVALID_REQUEST"},
      {"collection_status", R"({"payload":{"workspace":"lab-main","more":1}})", "COLLECTION_INVALID_REQUEST"},
      {"collection_resume", R"({"payload":{"workspace":"lab-main","id":"0f8fad5b-d9cb-469f-a165-70867728950e"}})",
       "COLLECTION_NOT_FOUND"},
  };
  for (const auto& c : kCases) {
    const testing::Reply reply = f.invoke(c.command, c.body);
    ASSERT_TRUE(reply.answered) << c.command;
    EXPECT_FALSE(reply.ok) << c.command;
    EXPECT_EQ(nlohmann::json::parse(reply.json), (nlohmann::json{{"code", c.code}})) << c.command << " " << reply.json;
  }
  const testing::Reply status = f.invoke("collection_status", R"({"payload":{"workspace":"lab-main"}})");
  ASSERT_TRUE(status.ok) << status.json;
  EXPECT_EQ(nlohmann::json::parse(status.json).size(), 36u);
}

}  // namespace
}  // namespace nivra::app
