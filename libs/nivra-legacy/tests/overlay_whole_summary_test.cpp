#include "nivra-legacy/overlay_whole_summary.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "nivra-base/sha256.hpp"
#include "nivra-legacy/overlay_tables.hpp"
#include "test_support.hpp"

namespace nivra::legacy {
namespace {

using testing::raw_exec;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

StoredReceiptSummary full(std::int64_t revision) { return {"r" + std::to_string(revision), revision, false, false}; }
StoredReceiptSummary active(std::int64_t revision) { return {"r" + std::to_string(revision), revision, false, true}; }

TEST(OverlayWholeKeepWindow, ReachesTheNewestPairOfConsecutiveFullListings) {
  struct Case {
    std::string name;
    std::vector<StoredReceiptSummary> summaries;  // newest first
    std::size_t window;
  };
  const std::vector<Case> cases = {
      {"none", {}, 0},
      {"a single receipt", {full(9)}, 1},
      {"two consecutive full listings", {full(9), full(8)}, 2},
      {"an active-only listing before the pair", {active(9), full(8), full(7)}, 3},
      {"no consecutive pair", {full(9), full(7), full(5)}, 3},
      {"the older of a pair active-only", {full(9), active(8), full(7), full(6), full(5)}, 4},
      {"only the newest pair counts", {full(9), full(8), full(7), full(6)}, 2},
      {"revisions that do not rise by one", {full(8), full(9)}, 2},
      {"the largest revision never has a successor", {full(kMin), full(kMax)}, 2},
      {"pairs of active-only listings do not count", {active(9), active(8), active(7)}, 3},
  };
  for (const auto& c : cases) EXPECT_EQ(overlay_whole_keep_window(c.summaries), c.window) << c.name;
}

TEST(OverlayWholeKeepWindow, UnresolvedLookupTakesTheFlagOfTheNamedReceipt) {
  const std::vector<StoredReceiptSummary> summaries = {{"a", 3, true, false}, {"b", 2, false, false}};
  EXPECT_TRUE(overlay_whole_receipt_unresolved(summaries, "a"));
  EXPECT_FALSE(overlay_whole_receipt_unresolved(summaries, "b"));
  EXPECT_FALSE(overlay_whole_receipt_unresolved(summaries, "c"));
}

// Stands in for the whole-listing record reader: the result is an object whose
// overlayRevision is an integer.
LedgerResult<std::int64_t> revision_of(std::string_view result) {
  auto value = nlohmann::json::parse(result, nullptr, false);
  if (!value.is_object() || !value.contains("overlayRevision") || !value["overlayRevision"].is_number_integer())
    return ledger_fail(kInvalidData);
  return value["overlayRevision"].get<std::int64_t>();
}

class OverlayWholeScan : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_TRUE(overlay_tables_create(db_));
    raw_exec(db_, "INSERT INTO ledger_overlay_scopes VALUES('s','w','o','a',0),('t','w','o','b',0)");
  }
  void store(const std::string& scope, const std::string& id, const std::string& request, const std::string& result,
             std::optional<std::string> digest = std::nullopt) {
    ASSERT_TRUE(db_.exec("INSERT INTO ledger_overlay_whole_receipts VALUES(?,?,?,?,?,?)",
                         {scope, id, "d", request, result, digest.value_or(base::sha256_hex(result))}));
  }
  static std::string receipt(std::int64_t revision) {
    return "{\"receiptId\":\"x\",\"overlayRevision\":" + std::to_string(revision) + "}";
  }
  std::string scan_code(std::string_view scope = "s") {
    auto scanned = overlay_whole_receipts_scan(db_, scope, revision_of);
    return scanned ? "ok" : scanned.error().code;
  }
  base::Db db_ = std::move(base::Db::open_memory().value());
};

TEST_F(OverlayWholeScan, SummariesComeBackNewestFirstWithTheirFlags) {
  store("s", "old", R"({"activeOnly":true,"unresolvedAskIds":["1"]})", receipt(4));
  store("t", "other", "{}", receipt(9));
  // The search is plain text: a text value of that name counts; a spaced member does not.
  store("s", "mid", R"({"runId":"unresolvedAskIds","activeOnly" : true})", receipt(5));
  store("s", "new", R"({"activeOnly":false})", receipt(6));
  auto scanned = overlay_whole_receipts_scan(db_, "s", revision_of);
  ASSERT_TRUE(scanned) << scanned.error().code;
  const std::vector<StoredReceiptSummary> expected = {
      {"new", 6, false, false}, {"mid", 5, true, false}, {"old", 4, true, true}};
  EXPECT_EQ(*scanned, expected);
  EXPECT_EQ(overlay_whole_receipts_scan(db_, "none", revision_of).value().size(), 0u);
}

TEST_F(OverlayWholeScan, StoredResultsThatDoNotVerifyAreRefused) {
  struct Case {
    std::string name;
    std::function<void(OverlayWholeScan&)> make;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"a digest of other bytes", [](OverlayWholeScan& t) { t.store("s", "a", "{}", receipt(1), std::string(64, 'a')); },
       "RECONCILIATION_FAILED"},
      {"an upper-case digest",
       [](OverlayWholeScan& t) {
         std::string digest = base::sha256_hex(receipt(1));
         for (auto& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         t.store("s", "a", "{}", receipt(1), digest);
       },
       "RECONCILIATION_FAILED"},
      {"a result that is not a receipt", [](OverlayWholeScan& t) { t.store("s", "a", "{}", "[1]"); },
       "RECONCILIATION_FAILED"},
      {"a result past the cap",
       [](OverlayWholeScan& t) {
         t.store("s", "a", "{}", "{\"overlayRevision\":1,\"pad\":\"" + std::string(kWholeResultCap, 'x') + "\"}");
       },
       "RECONCILIATION_FAILED"},
      {"a result stored as a blob",
       [](OverlayWholeScan& t) {
         raw_exec(t.db_, "INSERT INTO ledger_overlay_whole_receipts VALUES('s','a','d','{}',X'7B7D','d')");
       },
       "STORAGE_ERROR"},
      {"a bad row in another scope is not read",
       [](OverlayWholeScan& t) { t.store("t", "a", "{}", receipt(1), std::string(64, 'a')); }, "ok"},
  };
  for (const auto& c : cases) {
    raw_exec(db_, "DELETE FROM ledger_overlay_whole_receipts");
    store("s", "good", "{}", receipt(1));
    c.make(*this);
    EXPECT_EQ(scan_code(), c.code) << c.name;
  }
}

TEST_F(OverlayWholeScan, AResultOfExactlyTheCapIsRead) {
  const std::string head = "{\"overlayRevision\":3,\"pad\":\"";
  store("s", "a", "{}", head + std::string(kWholeResultCap - head.size() - 2, 'x') + "\"}");
  EXPECT_EQ(scan_code(), "ok");
}

}  // namespace
}  // namespace nivra::legacy
