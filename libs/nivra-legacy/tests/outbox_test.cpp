#include "nivra-legacy/outbox.hpp"

#include <gtest/gtest.h>

#include "nivra-base/ids.hpp"
#include "nivra-legacy/ledger_checks.hpp"
#include "nivra-legacy/snapshot.hpp"
#include "test_support.hpp"

namespace nivra::legacy {
namespace {

using testing::count;
using testing::raw_exec;
using testing::TempDir;

const std::string kHashA(64, 'a');
const std::string kHashB(64, 'b');
const std::string kPrint(64, 'f');

LegacyScope scope_of(std::string workspace = "lab-main", std::string owner = kHashA) {
  return LegacyScope{std::move(workspace), std::move(owner), kHashB};
}

class Outbox : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = legacy_store_open_create(dir_.file("legacy.sqlite3"));
    ASSERT_TRUE(opened) << opened.error().code;
    store_.emplace(std::move(*opened));
  }
  LegacyStore& store() { return *store_; }
  base::Db& db() { return store_->db(); }

  // Stores a committed import of `request` with `result`, as the import's transaction does.
  void store_result(const ApplyRequest& request, const ApplyResult& result) {
    const auto key = *ledger_scope_key(request.scope);
    const auto body = *ledger_encode_plain(request);
    ASSERT_TRUE(db().exec("INSERT OR IGNORE INTO legacy_scopes VALUES(?,?,?,?,1,?,'d','s')",
                          {key, request.scope.workspace, request.scope.owner_hash, request.scope.account_hash,
                           request.expected_fingerprint}));
    ASSERT_TRUE(db().exec("INSERT INTO legacy_commands VALUES(?,?,?,?)",
                          {key, request.command_id, ledger_digest_hex(body), *ledger_encode_plain(result)}));
  }

  TempDir dir_;
  std::optional<LegacyStore> store_;
};

TEST_F(Outbox, PrepareReusesTheSameRequestAndMintsNewIds) {
  auto first = legacy_pending_prepare(store(), scope_of(), 0, kPrint);
  ASSERT_TRUE(first) << first.error().code;
  EXPECT_TRUE(base::uuid_text_canonical(first->command_id));
  EXPECT_EQ(first->command_id.size(), 36u);
  auto again = legacy_pending_prepare(store(), scope_of(), 0, kPrint);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(count(db(), "SELECT count(*) FROM legacy_pending"), 1);
  auto other = legacy_pending_prepare(store(), scope_of(), 1, kPrint);
  ASSERT_TRUE(other);
  EXPECT_NE(other->command_id, first->command_id);
  auto listed = legacy_pending_list(store(), "lab-main");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0], *first);
  EXPECT_EQ((*listed)[1], *other);

  // The stored body is the request's compact text and the hash is its digest.
  const auto body = *ledger_encode_plain(*first);
  EXPECT_EQ(count(db(), "SELECT count(*) FROM legacy_pending WHERE body='" + body + "' AND request_hash='" +
                            ledger_digest_hex(body) + "'"),
            1);

  for (const auto& [revision, print] : std::vector<std::pair<std::int64_t, std::string>>{
           {0, std::string(64, 'F')}, {0, std::string(63, 'f')}, {0, std::string(65, 'f')}, {-1, kPrint}})
    EXPECT_EQ(legacy_pending_prepare(store(), scope_of(), revision, print).error().code, "INVALID_DATA");
  EXPECT_EQ(legacy_pending_prepare(store(), scope_of("lab main"), 0, kPrint).error().code, "INVALID_SCOPE");
  EXPECT_EQ(legacy_pending_list(store(), "").error().code, "INVALID_SCOPE");
}

TEST_F(Outbox, EntryLimitCountsEveryWorkspace) {
  for (int i = 0; i < 31; ++i) {
    const std::string workspace = i % 2 ? "lab-main" : "lab-alt";
    ASSERT_TRUE(legacy_pending_record(store(), ApplyRequest{scope_of(workspace), "c" + std::to_string(i), 0, kPrint}));
  }
  ASSERT_TRUE(legacy_pending_record(store(), ApplyRequest{scope_of("lab-stress"), "c31", 0, kPrint}));
  auto over = legacy_pending_record(store(), ApplyRequest{scope_of("lab-stress"), "c32", 0, kPrint});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().code, "OUTBOX_LIMIT");
  EXPECT_EQ(count(db(), "SELECT count(*) FROM legacy_pending"), 32);
}

TEST_F(Outbox, BodyBytesLimitIsInclusive) {
  // Bodies of 4,000 bytes each, the last one sized to land exactly on 128,000.
  const std::string base_body = *ledger_encode_plain(ApplyRequest{scope_of(), "", 0, kPrint});
  auto request_with_body = [&](std::size_t size, const std::string& tag) {
    return ApplyRequest{scope_of(), tag + std::string(size - base_body.size() - tag.size(), 'x'), 0, kPrint};
  };
  std::int64_t total = 0;
  for (int i = 0; i < 31; ++i) {
    auto request = request_with_body(4000, std::to_string(i) + "-");
    ASSERT_TRUE(legacy_pending_record(store(), request));
    total += 4000;
  }
  auto last = request_with_body(static_cast<std::size_t>(kOutboxMaxBodyBytes - total) + 1, "last-");
  EXPECT_EQ(legacy_pending_record(store(), last).error().code, "OUTBOX_LIMIT");
  last = request_with_body(static_cast<std::size_t>(kOutboxMaxBodyBytes - total), "last-");
  ASSERT_TRUE(legacy_pending_record(store(), last));
  EXPECT_EQ(count(db(), "SELECT sum(length(CAST(body AS BLOB))) FROM legacy_pending"), kOutboxMaxBodyBytes);
}

TEST_F(Outbox, RecordAcceptsTheSameRequestAndRefusesAnother) {
  const ApplyRequest request{scope_of(), "cmd", 0, kPrint};
  ASSERT_TRUE(legacy_pending_record(store(), request));
  const auto changes = db().total_changes();
  ASSERT_TRUE(legacy_pending_record(store(), request));
  EXPECT_EQ(db().total_changes(), changes);
  auto conflict = legacy_pending_record(store(), ApplyRequest{scope_of(), "cmd", 1, kPrint});
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().code, "COMMAND_CONFLICT");
  EXPECT_EQ(conflict.error().message, "같은 요청 번호에 다른 자료를 사용할 수 없습니다.");
}

TEST_F(Outbox, HandEditedBodiesAreCorrupt) {
  auto request = legacy_pending_prepare(store(), scope_of(), 7, kPrint);
  ASSERT_TRUE(request);
  raw_exec(db(), "UPDATE legacy_pending SET body=replace(body,'\"expectedRevision\":7','\"expectedRevision\":8')");
  EXPECT_EQ(legacy_pending_list(store(), "lab-main").error().code, "OUTBOX_CORRUPT");
  EXPECT_EQ(legacy_pending_prepare(store(), scope_of(), 7, kPrint).error().code, "OUTBOX_CORRUPT");
  raw_exec(db(), "UPDATE legacy_pending SET body='{not json'");
  EXPECT_EQ(legacy_pending_list(store(), "lab-main").error().code, "OUTBOX_CORRUPT");
}

TEST_F(Outbox, StoredResultsAnswerReplaysAndSettleDiscards) {
  const ApplyRequest request{scope_of(), "cmd", 0, kPrint};
  ASSERT_TRUE(legacy_pending_record(store(), request));
  EXPECT_EQ(legacy_command_result_read(store(), request.scope, "cmd").value(), std::nullopt);

  ApplyResult result;
  result.revision = 1;
  result.fingerprint = kPrint;
  result.data_digest = kHashA;
  result.reconciliation.source_digest = kHashA;
  result.reconciliation.target_digest = kHashA;
  result.reconciliation.source_summary.table_counts = {{"sales", 2}, {"units", 3}};
  result.reconciliation.target_summary = result.reconciliation.source_summary;
  store_result(request, result);
  EXPECT_TRUE(apply_result_clean(result));

  auto replay = legacy_command_result_read(store(), request.scope, "cmd");
  ASSERT_TRUE(replay);
  ASSERT_TRUE(*replay);
  EXPECT_EQ(**replay, result);
  // A committed command keeps its entry on discard: its resolution settles it.
  ASSERT_TRUE(legacy_pending_discard(store(), request));
  EXPECT_EQ(count(db(), "SELECT count(*) FROM legacy_pending"), 1);

  // A command without a result is discarded; a changed body is corrupt.
  const ApplyRequest failed{scope_of(), "failed", 0, kPrint};
  ASSERT_TRUE(legacy_pending_record(store(), failed));
  ASSERT_TRUE(legacy_pending_discard(store(), failed));
  EXPECT_EQ(count(db(), "SELECT count(*) FROM legacy_pending WHERE command_id='failed'"), 0);
  ASSERT_TRUE(legacy_pending_discard(store(), failed));  // nothing left to remove

  raw_exec(db(), "UPDATE legacy_commands SET result='{}'");
  EXPECT_EQ(legacy_command_result_read(store(), request.scope, "cmd").error().code, "INVALID_DATA");

  auto scopes = legacy_scope_lookup(store(), "lab-main");
  ASSERT_TRUE(scopes);
  ASSERT_EQ(scopes->size(), 1u);
  EXPECT_EQ(scopes->front(), request.scope);
}

TEST_F(Outbox, ResolveSettlesOnlyACleanMatchingResult) {
  // The import stored the scope's snapshot (no records) and a result over it.
  LegacySnapshot snapshot;
  snapshot.scope = scope_of();
  snapshot.schema = "s";
  const auto digest = *legacy_snapshot_digest(snapshot);
  const LegacySummary summary{.table_counts = {{"units", 0}}};
  auto counts = [&](const LegacySnapshot&) -> LedgerResult<LegacySummary> { return summary; };
  const ApplyRequest request{scope_of(), "cmd", 0, kPrint};
  ASSERT_TRUE(legacy_pending_record(store(), request));
  EXPECT_EQ(legacy_pending_resolve(store(), request.scope, "cmd", counts).error().code, "RESULT_UNCONFIRMED");

  ApplyResult result;
  result.revision = 1;
  result.fingerprint = kPrint;
  result.data_digest = digest;
  result.reconciliation = {summary, summary, digest, digest, 0};
  store_result(request, result);
  raw_exec(db(), "UPDATE legacy_scopes SET schema_name='s'");

  // Differences, or a digest the snapshot no longer has, keep the entry.
  raw_exec(db(), "UPDATE legacy_commands SET result=replace(result,'\"differenceCount\":0','\"differenceCount\":1')");
  EXPECT_EQ(legacy_pending_resolve(store(), request.scope, "cmd", counts).error().code, "OUTBOX_CORRUPT");
  raw_exec(db(), "UPDATE legacy_commands SET result=replace(result,'\"differenceCount\":1','\"differenceCount\":0')");
  raw_exec(db(), "UPDATE legacy_scopes SET schema_name='other'");
  EXPECT_EQ(legacy_pending_resolve(store(), request.scope, "cmd", counts).error().code, "OUTBOX_CORRUPT");
  raw_exec(db(), "UPDATE legacy_scopes SET schema_name='s'");
  EXPECT_EQ(count(db(), "SELECT count(*) FROM legacy_pending"), 1);

  ASSERT_TRUE(legacy_pending_resolve(store(), request.scope, "cmd", counts));
  EXPECT_EQ(count(db(), "SELECT count(*) FROM legacy_pending"), 0);
  // Once settled, resolving again succeeds and deletes nothing.
  ASSERT_TRUE(legacy_pending_resolve(store(), request.scope, "cmd", counts));
}

TEST_F(Outbox, ManualEntriesBlockOutboxWrites) {
  raw_exec(db(), "INSERT INTO ledger_manual_intents VALUES('k','c','{}','d','prepared',1)");
  EXPECT_EQ(legacy_pending_prepare(store(), scope_of(), 0, kPrint).error().code, "BACKUP_INVALID");
  EXPECT_EQ(legacy_pending_record(store(), ApplyRequest{scope_of(), "c", 0, kPrint}).error().code, "BACKUP_INVALID");
  EXPECT_EQ(count(db(), "SELECT count(*) FROM legacy_pending"), 0);
}

}  // namespace
}  // namespace nivra::legacy
