// The ledger reads through the command road, over a ledger holding one import of the
// synthetic older-edition copy: the scope list, the unsettled imports, the revision, the
// dashboard and the two pages, and how each refuses what it cannot read.
#include "ledger/legacy_views.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ledger/legacy_import.hpp"
#include "nivra-legacy/legacy_fixture.hpp"
#include "nivra-legacy/outbox.hpp"
#include "nivra-legacy/source_snapshot.hpp"
#include "support/ledger_road.hpp"

using namespace nivra::app;
using nivra::app::testing::fixture_scope_json;
using nivra::app::testing::kFixtureAccount;
using nivra::app::testing::kFixtureOwner;
using nivra::app::testing::LedgerRoad;
using nivra::app::testing::Reply;
namespace fs = std::filesystem;
namespace lg = nivra::legacy;

namespace {

const std::string kScope = fixture_scope_json();
const std::string kNeverImported = fixture_scope_json("lab-alt", std::string(64, 'f'));

std::string page(const std::string& scope, std::uint64_t offset, std::uint64_t limit) {
  return R"({"scope":)" + scope + R"(,"offset":)" + std::to_string(offset) + R"(,"limit":)" + std::to_string(limit) +
         "}";
}

// The road with the synthetic copy's main scope imported into "lab-alt" (revision 1),
// and the import's request, still pending until it is recovered.
struct ImportedLedger : LedgerRoad {
  lg::ApplyRequest request;
  ImportedLedger() {
    const auto copy = (dir.path() / "copy.sqlite3").string();
    if (!lg::legacy_fixture_write(copy, lg::LegacyFixtureVariant::kPlain)) throw std::runtime_error("fixture");
    auto preview = lg::source_preview_read(copy, lg::LegacyScope{"lab-alt", kFixtureOwner, kFixtureAccount});
    auto store = legacy_store_open_for_command(ledger_file, std::nullopt);
    if (!preview || !store) throw std::runtime_error("open");
    auto prepared = lg::legacy_pending_prepare(*store, preview->scope, 0, preview->fingerprint);
    if (!prepared) throw std::runtime_error("prepare");
    request = *prepared;
    if (!legacy_import_apply_outbox(*store, copy, request, nullptr, nullptr)) throw std::runtime_error("import");
  }
  std::string request_json() const { return lg::ledger_encode_plain(request).value(); }
};

struct Case {
  const char* command;
  std::string payload;
  const char* code;
};

// Refusals before any store is opened: the ledger file is never created.
TEST(LegacyViews, PayloadsThatDoNotReadOpenNoStore) {
  LedgerRoad road;
  const std::string lab_x = fixture_scope_json("lab-x");
  const Case cases[] = {
      {"legacy_sales", R"({"scope":)" + kScope + R"(,"offset":0})", "INVALID_INPUT"},
      {"legacy_sales", R"({"scope":)" + kScope + R"(,"limit":10})", "INVALID_INPUT"},
      {"legacy_sales", R"({"scope":)" + kScope + R"(,"offset":0,"limit":10,"extra":1})", "INVALID_INPUT"},
      {"legacy_sales", R"({"scope":)" + kScope + R"(,"offset":-1,"limit":10})", "INVALID_INPUT"},
      {"legacy_sales", R"({"scope":)" + kScope + R"(,"offset":2.0,"limit":10})", "INVALID_INPUT"},
      {"legacy_inventory", R"({"scope":)" + kScope + R"(,"offset":0,"limit":null})", "INVALID_INPUT"},
      {"legacy_inventory", R"([)" + kScope + R"(,0,10])", "INVALID_INPUT"},
      {"legacy_dashboard", R"({"scope":{"Workspace":"lab-alt","ownerHash":"a","accountHash":"b"}})", "INVALID_INPUT"},
      {"legacy_dashboard", R"({"scope":)" + kScope + R"(,"offset":0})", "INVALID_INPUT"},
      {"legacy_revision", "null", "INVALID_INPUT"},
      {"legacy_scopes", R"({"workspace":"lab-alt","other":1})", "INVALID_INPUT"},
      {"legacy_scopes", "{}", "INVALID_INPUT"},
      {"legacy_pending", R"({"workspace":7})", "INVALID_INPUT"},
      // The gate refuses a workspace other than the binding's before the command runs.
      {"legacy_scopes", R"({"workspace":"lab-x"})", "AUTH_REQUIRED"},
      {"legacy_pending", R"({"workspace":"lab-main"})", "AUTH_REQUIRED"},
      {"legacy_revision", R"({"scope":)" + lab_x + "}", "AUTH_REQUIRED"},
      {"legacy_sales", page(lab_x, 0, 0), "AUTH_REQUIRED"},
  };
  for (const auto& c : cases) EXPECT_EQ(road.code(c.command, c.payload), c.code) << c.command << " " << c.payload;
  EXPECT_EQ(road.call("legacy_sales", R"({"scope":)" + kScope + "}").json,
            R"({"code":"INVALID_INPUT","message":"입력값을 확인해 주세요."})");
  // With four ordinary tickets out each read is refused at once.
  {
    auto admission = road.road.states.get<Admission>(StateSlot::admission);
    std::vector<AdmissionTicket> held;
    for (int i = 0; i < 4; ++i) held.push_back(admission->try_acquire(TicketKind::ordinary).value());
    for (const char* command : {"legacy_scopes", "legacy_pending"})
      EXPECT_EQ(road.code(command, R"({"workspace":"lab-alt"})"), "WORK_BUSY") << command;
    for (const char* command : {"legacy_revision", "legacy_dashboard"})
      EXPECT_EQ(road.code(command, R"({"scope":)" + kScope + "}"), "WORK_BUSY") << command;
    for (const char* command : {"legacy_sales", "legacy_inventory"})
      EXPECT_EQ(road.code(command, page(kScope, 0, 10)), "WORK_BUSY") << command;
  }
  EXPECT_FALSE(fs::exists(road.ledger_file));
  // A caller that is not signed in is refused whatever the payload.
  road.connection->status.lock_any()->account_verified = false;
  EXPECT_EQ(road.code("legacy_sales", "null"), "AUTH_REQUIRED");
  EXPECT_EQ(road.code("legacy_scopes", R"({"workspace":"lab-alt"})"), "AUTH_REQUIRED");
}

// The store's own checks: the scope's hashes, then the page bounds.
TEST(LegacyViews, ScopeAndPageBounds) {
  ImportedLedger road;
  std::string upper = kScope;
  upper.replace(upper.find(kFixtureOwner), 64, std::string(64, 'A'));
  std::string short_hash = kScope;
  short_hash.replace(short_hash.find(kFixtureOwner), 64, std::string(63, 'a'));
  const Case cases[] = {
      {"legacy_revision", R"({"scope":)" + upper + "}", "INVALID_SCOPE"},
      {"legacy_dashboard", R"({"scope":)" + upper + "}", "INVALID_SCOPE"},
      {"legacy_sales", page(short_hash, 0, 0), "INVALID_SCOPE"},
      {"legacy_sales", page(kScope, 0, 0), "LIMIT_EXCEEDED"},
      {"legacy_sales", page(kScope, 0, 1001), "LIMIT_EXCEEDED"},
      {"legacy_sales", page(kScope, 100001, 1), "LIMIT_EXCEEDED"},
      {"legacy_sales", page(kScope, 100000, 1000), ""},
      {"legacy_inventory", page(short_hash, 0, 10), "INVALID_SCOPE"},
      {"legacy_inventory", page(kScope, 0, 0), "LIMIT_EXCEEDED"},
      {"legacy_inventory", page(kScope, 0, 1001), "LIMIT_EXCEEDED"},
      {"legacy_inventory", page(kScope, 100001, 1), "LIMIT_EXCEEDED"},
      {"legacy_inventory", page(kScope, 100000, 1000), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(road.code(c.command, c.payload), c.code) << c.command << " " << c.payload;
  EXPECT_EQ(road.call("legacy_sales", page(kScope, 0, 0)).json,
            R"({"code":"LIMIT_EXCEEDED","message":"파일 크기 또는 자료 수가 이전 허용 한도를 넘었습니다."})");
}

TEST(LegacyViews, ScopesPendingAndRevision) {
  ImportedLedger road;
  EXPECT_EQ(road.call("legacy_scopes", R"({"workspace":"lab-alt"})").json, "[" + kScope + "]");
  // A repeated member keeps its last value.
  EXPECT_EQ(road.call("legacy_scopes", R"({"workspace":"lab-x","workspace":"lab-alt"})").json, "[" + kScope + "]");
  EXPECT_EQ(road.call("legacy_revision", R"({"scope":)" + kScope + "}").json, "1");
  EXPECT_EQ(road.call("legacy_revision", R"({"scope":)" + kNeverImported + "}").json, "0");

  EXPECT_EQ(road.call("legacy_pending", R"({"workspace":"lab-alt"})").json, "[" + road.request_json() + "]");
  ASSERT_TRUE(road.call("legacy_recover", road.request_json()).ok);
  EXPECT_EQ(road.call("legacy_pending", R"({"workspace":"lab-alt"})").json, "[]");

  LedgerRoad empty;
  for (const char* command : {"legacy_scopes", "legacy_pending"})
    EXPECT_EQ(empty.call(command, R"({"workspace":"lab-alt"})").json, "[]") << command;
}

TEST(LegacyViews, PendingWithABodyThatNoLongerMatchesItsRowFailsWhole) {
  ImportedLedger road;
  {
    auto store = legacy_store_open_for_command(road.ledger_file, std::nullopt);
    ASSERT_TRUE(store);
    lg::ApplyRequest second = road.request;
    second.command_id = "c0ffee00-0000-4000-8000-000000000000";
    ASSERT_TRUE(lg::legacy_pending_record(*store, second));
    ASSERT_TRUE(store->db().exec("UPDATE legacy_pending SET command_id='other' WHERE command_id='" +
                                 second.command_id + "'"));
  }
  EXPECT_EQ(road.code("legacy_pending", R"({"workspace":"lab-alt"})"), "OUTBOX_CORRUPT");
}

TEST(LegacyViews, SalesAndInventoryPages) {
  ImportedLedger road;
  auto sales = road.ok("legacy_sales", page(kScope, 0, 1000));
  ASSERT_EQ(sales["items"].size(), 2u);
  EXPECT_EQ(sales["items"][0]["externalId"], "s1");
  EXPECT_EQ(sales["items"][0]["salePrice"], 300);
  EXPECT_EQ(sales["items"][1]["externalId"], "s2");
  EXPECT_FALSE(sales["items"][1].contains("detailUnconfirmed"));
  EXPECT_EQ(sales["total"], 2);
  EXPECT_EQ(sales["revision"], 1);

  // Units by unit id; a page past the end keeps the full count.
  const struct {
    std::uint64_t offset, limit;
    std::vector<std::string> ids;
  } pages[] = {
      {0, 1000, {"u-deleted", "u-known", "u-unknown", "u-zero"}},
      {1, 2, {"u-known", "u-unknown"}},
      {4, 10, {}},
      {100000, 1000, {}},
  };
  for (const auto& p : pages) {
    Reply reply = road.call("legacy_inventory", page(kScope, p.offset, p.limit));
    ASSERT_TRUE(reply.ok) << reply.json;
    auto units = nlohmann::ordered_json::parse(reply.json);
    std::vector<std::string> ids;
    for (const auto& unit : units["items"]) ids.push_back(unit["unitId"]);
    EXPECT_EQ(ids, p.ids) << p.offset;
    EXPECT_EQ(units["total"], 4);
    EXPECT_EQ(units["revision"], 1);
  }
  // Members in their order, none beside them.
  Reply first = road.call("legacy_inventory", page(kScope, 0, 1));
  EXPECT_EQ(first.json.rfind(R"({"items":[{"unitId":"u-deleted",)", 0), 0u) << first.json;
  EXPECT_TRUE(first.json.ends_with(R"(],"total":4,"revision":1})")) << first.json;

  // A scope never imported: an empty page, not a failure.
  for (const char* command : {"legacy_sales", "legacy_inventory"})
    EXPECT_EQ(road.call(command, page(kNeverImported, 0, 25)).json, R"({"items":[],"total":0,"revision":0})")
        << command;
}

TEST(LegacyViews, Dashboard) {
  ImportedLedger road;
  Reply reply = road.call("legacy_dashboard", R"({"scope":)" + kScope + "}");
  ASSERT_TRUE(reply.ok) << reply.json;
  EXPECT_EQ(reply.json.rfind(R"({"scope":)" + kScope + R"(,"summary":{"tableCounts":)", 0), 0u) << reply.json;
  auto d = nlohmann::ordered_json::parse(reply.json);
  std::vector<std::string> members;
  for (const auto& [name, value] : d.items()) members.push_back(name);
  EXPECT_EQ(members, (std::vector<std::string>{"scope", "summary", "total", "months", "years", "heldSales",
                                                "unknownTradeDates", "complete", "notes"}));
  // s1 sold on 2026-10-01 in Korea for 300 (payout 250, unit bought for 100); s2 still
  // selling for 50, without a date; three units not deleted, one without a price.
  EXPECT_EQ(d["total"]["sales"], 2);
  EXPECT_EQ(d["total"]["revenue"], (nlohmann::ordered_json{{"known", "350"}, {"unknown", 0}}));
  EXPECT_EQ(d["total"]["confirmedProfit"]["known"], "150");
  EXPECT_EQ(d["total"]["purchases"], 3);
  EXPECT_EQ(d["total"]["purchaseCost"], (nlohmann::ordered_json{{"known", "100"}, {"unknown", 1}}));
  EXPECT_EQ(d["months"]["2026-10"]["sales"], 1);
  EXPECT_EQ(d["years"]["2026"]["sales"], 1);
  EXPECT_EQ(d["unknownTradeDates"], 1);
  EXPECT_EQ(d["complete"], false);
  // A scope the ledger holds nothing of has no view.
  EXPECT_EQ(road.call("legacy_dashboard", R"({"scope":)" + kNeverImported + "}").json, "null");
}

}  // namespace
