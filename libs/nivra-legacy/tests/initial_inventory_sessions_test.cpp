#include "nivra-legacy/initial_inventory_sessions.hpp"

#include <gtest/gtest.h>

#include "initial_inventory_fixture.hpp"
#include "nivra-legacy/ledger_digest.hpp"
#include "nivra-legacy/overlay_scope.hpp"

namespace nivra::legacy {
namespace {

using testing::initial_scope;
using testing::InitialStore;
using testing::kFileSha;

TEST(InitialInventorySessions, IssueReplaysTheSameRequestAndRefusesAnother) {
  InitialStore s;
  const std::string request = s.new_id();
  auto first = initial_inventory_store_issue(s.store, s.input(request), s.services);
  ASSERT_TRUE(first) << first.error().code;
  EXPECT_FALSE(first->issued);
  EXPECT_EQ(first->plan.rows.size(), 500u);
  // A scope with no ledger data: no base, revision 0, the empty snapshot's digest.
  EXPECT_EQ(first->base_revision, 0);
  EXPECT_EQ(first->base_digest, std::nullopt);
  EXPECT_EQ(first->live_revision, 0);
  EXPECT_EQ(first->ledger_digest, legacy_snapshot_digest(overlay_snapshot_empty(initial_scope())).value());

  auto again = initial_inventory_store_issue(s.store, s.input(request), s.services);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(testing::count(s.store.db(), "SELECT count(*) FROM initial_inventory_sessions"), 1);
  auto other = s.input(request);
  other.blank_rows = 1'000;
  EXPECT_EQ(initial_inventory_store_issue(s.store, other, s.services).error().code, kCommandConflict);
  EXPECT_EQ(initial_inventory_request_session_tx(s.store, initial_scope(), request, s.services).value(), *first);
}

TEST(InitialInventorySessions, IssueInputRules) {
  InitialStore s;
  struct Case {
    const char* name;
    void (*edit)(IssueInput&);
    std::string_view code;
  };
  const Case cases[] = {
      {"499 blank rows", [](IssueInput& i) { i.blank_rows = 499; }, kInvalidInitialRows},
      {"750 blank rows", [](IssueInput& i) { i.blank_rows = 750; }, kInvalidInitialRows},
      {"5500 blank rows", [](IssueInput& i) { i.blank_rows = 5'500; }, kInvalidInitialRows},
      {"41-byte time", [](IssueInput& i) { i.created_at = "2026-01-05T09:30:00.000000000000000000000Z"; },
       kInvalidInitialRows},
      {"relative path", [](IssueInput& i) { i.output_path = "out/t.xlsx"; }, kInvalidInitialRows},
      {"tab in path", [](IssueInput& i) { i.output_path = "/o\tt.xlsx"; }, kInvalidInitialRows},
      {"4097-byte path", [](IssueInput& i) { i.output_path = "/" + std::string(4'096, 'a'); }, kInvalidInitialRows},
      {"upper-case id", [](IssueInput& i) { for (auto& c : i.request_id) c = static_cast<char>(std::toupper(c)); },
       kInvalidInitialRows},
      {"bad scope", [](IssueInput& i) { i.scope.owner_hash = "x"; }, kInvalidScope},
  };
  for (const auto& c : cases) {
    auto input = s.input(s.new_id());
    c.edit(input);
    auto result = initial_inventory_store_issue(s.store, input, s.services);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().code, c.code) << c.name;
  }
  auto longest = s.input(s.new_id());
  longest.output_path = "/" + std::string(4'095, 'a');
  EXPECT_TRUE(initial_inventory_store_issue(s.store, longest, s.services));
  EXPECT_EQ(testing::count(s.store.db(), "SELECT count(*) FROM initial_inventory_sessions"), 1);
}

TEST(InitialInventorySessions, MarkIssuedRaisesTheLiveRevisionByExactlyOne) {
  InitialStore s;
  auto issued = initial_inventory_store_issue(s.store, s.input(s.new_id()), s.services).value();
  EXPECT_EQ(s.live_revision(), 0);
  auto marked = initial_inventory_store_mark_issued(s.store, initial_scope(), issued.session_id, kFileSha, s.services);
  ASSERT_TRUE(marked) << marked.error().code;
  EXPECT_TRUE(marked->issued);
  EXPECT_EQ(marked->issued_file_sha, kFileSha);
  EXPECT_EQ(s.live_revision(), 1);
  EXPECT_EQ(marked->live_revision, 1);
  auto view = initial_inventory_view_read(s.store, initial_scope()).value();
  ASSERT_TRUE(view);
  EXPECT_EQ(view->snapshot.template_rows.size(), 500u);
  EXPECT_EQ(marked->ledger_digest, view->ledger_digest);

  // The same digest again changes nothing; another one is refused.
  EXPECT_EQ(initial_inventory_store_mark_issued(s.store, initial_scope(), issued.session_id, kFileSha, s.services).value(),
            *marked);
  EXPECT_EQ(s.live_revision(), 1);
  EXPECT_EQ(initial_inventory_store_mark_issued(s.store, initial_scope(), issued.session_id, std::string(64, '2'),
                                                s.services)
                .error()
                .code,
            kCommandConflict);
  EXPECT_EQ(initial_inventory_store_mark_issued(s.store, initial_scope(), s.new_id(), kFileSha, s.services).error().code,
            kInvalidIssuePlan);
  EXPECT_EQ(initial_inventory_store_mark_issued(s.store, initial_scope(), issued.session_id, std::string(64, 'A'),
                                                s.services)
                .error()
                .code,
            kInvalidInitialRows);
}

TEST(InitialInventorySessions, The129thSessionFailsWhileARepeatStillReplays) {
  InitialStore s;
  const std::string request = s.new_id();
  auto first = initial_inventory_store_issue(s.store, s.input(request), s.services).value();
  // 127 more sessions in other scopes; their contents are never read by this scope.
  for (int i = 0; i < 127; ++i) {
    LegacyScope other = initial_scope();
    other.account_hash = base::sha256_hex(std::to_string(i));
    const std::string key = ledger_scope_key(other).value();
    ledger_exec(s.store.db(), "INSERT INTO initial_inventory_scopes VALUES(?,?,?,?)",
                {key, other.workspace, other.owner_hash, other.account_hash})
        .value();
    ledger_exec(s.store.db(), "INSERT INTO initial_inventory_sessions VALUES(?,?,?,'d','{}','{}','d')",
                {key, s.new_id(), s.new_id()})
        .value();
  }
  auto refused = initial_inventory_store_issue(s.store, s.input(s.new_id()), s.services);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, kLimitExceeded);
  EXPECT_EQ(initial_inventory_store_issue(s.store, s.input(request), s.services).value(), first);
}

TEST(InitialInventorySessions, ListsInIssueOrderAndRefusesDamagedRows) {
  InitialStore s;
  auto a = initial_inventory_store_issue(s.store, s.input(s.new_id()), s.services).value();
  auto b = initial_inventory_store_issue(s.store, s.input(s.new_id()), s.services).value();
  auto list = initial_inventory_sessions_list(s.store, initial_scope(), s.services);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].session_id, a.session_id);
  EXPECT_EQ((*list)[1].session_id, b.session_id);
  // A scope row with another owner hash: the session is not found, not an error.
  EXPECT_EQ(initial_inventory_session_tx(s.store, initial_scope('c'), a.session_id, s.services).value(), std::nullopt);

  struct Damage {
    const char* name;
    const char* sql;
  };
  const Damage damage[] = {
      {"one character of the body", "UPDATE initial_inventory_sessions SET body=replace(body,'prepared','prepareX')"},
      {"a space after a colon, digest recomputed",
       "UPDATE initial_inventory_sessions SET body=replace(body,'\"state\":','\"state\": ')"},
      {"rows at 0, 1, 3", "UPDATE initial_inventory_rows SET position=position+1 WHERE position>=2"},
      {"upper-case ledger digest",
       "UPDATE initial_inventory_sessions SET body=replace(body,'\"ledgerDigest\":\"','\"ledgerDigest\":\"A')"},
  };
  for (const auto& d : damage) {
    InitialStore t;
    auto session = initial_inventory_store_issue(t.store, t.input(t.new_id()), t.services).value();
    testing::raw_exec(t.store.db(), d.sql);
    // Recompute the digest so that only the body's form is wrong.
    auto bodies = t.store.db().query_rows("SELECT session_id,body FROM initial_inventory_sessions", {},
                                          [](const base::Stmt& st) -> base::Result<std::pair<std::string, std::string>> {
                                            return std::pair{st.text(0).value(), st.text(1).value()};
                                          });
    for (const auto& [id, body] : bodies.value())
      if (std::string_view(d.name) != "one character of the body")
        ledger_exec(t.store.db(), "UPDATE initial_inventory_sessions SET body_digest=? WHERE session_id=?",
                    {ledger_digest_hex(body), id})
            .value();
    auto read = initial_inventory_session_tx(t.store, initial_scope(), session.session_id, t.services);
    ASSERT_FALSE(read) << d.name;
    EXPECT_EQ(read.error().code, kOutboxCorrupt) << d.name;
  }
}

}  // namespace
}  // namespace nivra::legacy
