#include "nivra-legacy/source_snapshot.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "nivra-base/sha256.hpp"
#include "nivra-legacy/legacy_fixture.hpp"
#include "nivra-legacy/sales_summary.hpp"
#include "test_support.hpp"

namespace nivra::legacy {
namespace {

using testing::raw_exec;
using testing::raw_open;
using testing::TempDir;

const LegacyScope kScope{"lab-alt", base::sha256_hex("owner-fixture"), base::sha256_hex("account-fixture")};

std::string fixture(const TempDir& dir, LegacyFixtureVariant variant = LegacyFixtureVariant::kPlain,
                    const std::string& sql = "") {
  const auto path = dir.file("copy.sqlite3");
  EXPECT_TRUE(legacy_fixture_write(path, variant));
  if (!sql.empty()) {
    auto db = raw_open(path);
    raw_exec(db, sql);
  }
  return path;
}

const PhysicalUnit& unit(const LegacySnapshot& s, std::string_view id) {
  for (const auto& u : s.units)
    if (u.unit_id == id) return u;
  throw std::runtime_error("no unit");
}

TEST(SourceSnapshot, PlainFixtureReadsCleanWithoutPrivateTexts) {
  TempDir dir;
  const auto path = fixture(dir);
  auto read = source_snapshot_read(path, kScope);
  ASSERT_TRUE(read) << read.error().code;
  const auto& p = read->preview;
  EXPECT_TRUE(p.can_apply);
  EXPECT_TRUE(p.blockers.empty());
  EXPECT_EQ(p.schema, "nivra-inventory-ledger-v20260930");
  EXPECT_EQ(p.summary.table_counts.at("units"), 4u);
  EXPECT_EQ(p.summary.table_counts.at("sales"), 2u);
  EXPECT_EQ(p.summary.deleted_units, 1u);
  EXPECT_EQ(p.summary.purchase_cost, (AmountTotal{"107", 1}));
  EXPECT_EQ(p.source_scopes.size(), 2u);
  EXPECT_EQ(p.excluded_fields.size(), 8u);
  EXPECT_TRUE(read->history.has_value());

  const auto& unknown = unit(read->snapshot, "u-unknown");
  EXPECT_TRUE(unknown.inspection_mark);
  EXPECT_EQ(unknown.attention, "reason_unknown");
  EXPECT_EQ(unknown.attention_ref, (AttentionRef{"selling", "historical"}));
  EXPECT_FALSE(unknown.purchase_price);
  EXPECT_EQ(unit(read->snapshot, "u-zero").purchase_price, 0);
  EXPECT_EQ(read->snapshot.market_states.front().cancel_reason, "buyer_canceled");
  EXPECT_EQ(p.data_digest, legacy_snapshot_digest(read->snapshot).value());

  auto preview_json = ledger_encode_plain(p).value();
  auto snapshot_json = ledger_encode_plain(read->snapshot).value();
  for (const auto* text : {&preview_json, &snapshot_json}) {
    EXPECT_EQ(text->find("PRIVATE_"), std::string::npos);
    EXPECT_EQ(text->find("owner-fixture"), std::string::npos);
    EXPECT_EQ(text->find("account-fixture"), std::string::npos);
  }

  auto again = source_preview_read(path, kScope);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, p);
}

TEST(SourceSnapshot, QuestionsVariantCarriesThreeQuestions) {
  TempDir dir;
  auto read = source_snapshot_read(fixture(dir, LegacyFixtureVariant::kQuestions), kScope);
  ASSERT_TRUE(read) << read.error().code;
  EXPECT_EQ(read->preview.summary.table_counts.at("units"), 4u);
  const auto& questions = unit(read->snapshot, "u-unknown").attention_questions;
  ASSERT_EQ(questions.size(), 3u);
  EXPECT_EQ(questions[0], (AttentionQuestion{"inventory", "historical-inventory", CancelAttention::kMisdelivery}));
  EXPECT_EQ(questions[1], (AttentionQuestion{"selling", "historical", CancelAttention::kReasonUnknown}));
  EXPECT_EQ(questions[2], (AttentionQuestion{"selling", "suppressed", std::nullopt}));
}

TEST(SourceSnapshot, LayoutChangesMoveTheFingerprintNotTheData) {
  TempDir a, b;
  auto plain = source_preview_read(fixture(a), kScope);
  auto extra = source_preview_read(fixture(b, LegacyFixtureVariant::kPlain, "CREATE TABLE notes(x TEXT);"), kScope);
  ASSERT_TRUE(plain && extra);
  EXPECT_EQ(plain->data_digest, extra->data_digest);
  EXPECT_NE(plain->fingerprint, extra->fingerprint);
  EXPECT_EQ(extra->unsupported_tables, std::vector<std::string>{"notes"});
  EXPECT_EQ(extra->blockers, std::vector<std::string>{"UNSUPPORTED_TABLES"});
  EXPECT_FALSE(extra->can_apply);
}

TEST(SourceSnapshot, BlockersAndFailures) {
  const struct {
    std::string_view sql;
    std::string_view code;  // "ok" when the read succeeds
    std::vector<std::string> blockers;
  } cases[] = {
      {"ALTER TABLE sales ADD COLUMN a TEXT; ALTER TABLE reviews ADD COLUMN b TEXT;", "ok",
       {"UNSUPPORTED_COLUMNS", "UNSUPPORTED_COLUMNS"}},
      {"INSERT INTO sales VALUES('owner-fixture','other','selling','x','u-known','sold',1,NULL,NULL,NULL,NULL);"
       "INSERT INTO external_refs VALUES('owner-fixture','other','selling','x','u-known');",
       "ok", {"OWNER_HAS_OTHER_ACCOUNT_RECORDS"}},
      {"INSERT INTO reviews VALUES('review-2','owner-fixture','account-fixture','selling','s1','nope','r',0);", "ok",
       {"ORPHAN_RELATIONSHIPS"}},
      {"UPDATE units SET attention='reason_unknown',attention_ref='{\"account-fixture:selling:s1\":null}' "
       "WHERE unit_id='u-known';",
       "ok", {"ATTENTION_QUESTIONS_CONFLICT"}},
      {"UPDATE units SET inspection_mark=2 WHERE unit_id='u-zero';", "STORAGE_ERROR", {}},
      {"UPDATE sales SET sale_price=1.5 WHERE external_id='s1';", "STORAGE_ERROR", {}},
      {"UPDATE units SET status=X'41' WHERE unit_id='u-zero';", "STORAGE_ERROR", {}},
      {"UPDATE requests SET unit_ids='[1]';", "STORAGE_ERROR", {}},
      {"UPDATE requests SET unit_ids='[] x';", "STORAGE_ERROR", {}},
      {"UPDATE market_states SET raw_fields='{\"cancel_reason\":3}';", "STORAGE_ERROR", {}},
      {"ALTER TABLE market_states DROP COLUMN review_required;", "UNSUPPORTED_SCHEMA", {}},
      {"UPDATE owners SET account_id=NULL WHERE owner_id='owner-fixture';", "SCOPE_MISMATCH", {}},
      {"UPDATE units SET purchase_price=9000000000001 WHERE unit_id='u-known';", "INVALID_DATA", {}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto read = source_preview_read(fixture(dir, LegacyFixtureVariant::kPlain, std::string(c.sql)), kScope);
    if (c.code == "ok") {
      ASSERT_TRUE(read) << c.sql << " " << read.error().code;
      EXPECT_EQ(read->blockers, c.blockers) << c.sql;
      EXPECT_FALSE(read->can_apply);
    } else {
      ASSERT_FALSE(read) << c.sql;
      EXPECT_EQ(read.error().code, c.code) << c.sql;
    }
  }
}

TEST(SourceSnapshot, OptionalTablesAndColumnsMayBeMissing) {
  TempDir dir;
  auto read = source_snapshot_read(
      fixture(dir, LegacyFixtureVariant::kPlain,
              "DROP TABLE market_states; DROP TABLE registration_candidates; DROP TABLE requests; DROP TABLE "
              "import_rows; DROP TABLE restock_requests; DROP TABLE bulk_template_rows; ALTER TABLE units DROP "
              "COLUMN attention_ref; ALTER TABLE units DROP COLUMN inspection_mark; ALTER TABLE sales DROP COLUMN fee;"),
      kScope);
  ASSERT_TRUE(read) << read.error().code;
  EXPECT_TRUE(read->snapshot.market_states.empty());
  EXPECT_TRUE(read->snapshot.template_rows.empty());
  EXPECT_FALSE(unit(read->snapshot, "u-unknown").inspection_mark);
  EXPECT_FALSE(unit(read->snapshot, "u-unknown").attention_ref);
  for (const auto& s : read->snapshot.sales) EXPECT_FALSE(s.fee);
}

TEST(SourceSnapshot, ScopeIsCheckedBeforeTheFile) {
  auto read = source_snapshot_read("/nonexistent/x.txt", LegacyScope{"lab-alt", "ABC", "x"});
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().code, "INVALID_SCOPE");
}

// ---- validation ----

LegacySnapshot clean_snapshot() {
  LegacySnapshot s;
  s.scope = kScope;
  s.schema = std::string(kLegacySnapshotSchema);
  PhysicalUnit u;
  u.unit_id = "u1";
  u.product_name = "shoe";
  u.status = "available";
  u.created_at = "2024-01-01T00:00:00+09:00";
  u.purchase_date = "2024-02-29";
  u.purchase_price = 9'000'000'000'000;
  s.units.push_back(u);
  s.external_refs.push_back({"selling", "t1", "u1"});
  s.sales.push_back(Sale{"selling", "t1", "u1", "sold", 10, "2024-03-01T01:00:00Z", 8, "2024-03-02", 2, false});
  s.observations.push_back({"e1", "h", "selling", "t1", "settled", "2024-03-01T01:00:00Z", "applied"});
  s.reviews.push_back({"", "selling", "t1", "e1", "rh", false});
  return s;
}

TEST(SourceValidate, IssuesAndRefusals) {
  using Edit = std::function<void(LegacySnapshot&)>;
  const struct {
    std::string_view what;
    Edit edit;
    std::vector<std::string> issues;  // when no error
    std::string_view error = "";
  } cases[] = {
      {"clean", [](LegacySnapshot&) {}, {}},
      {"duplicate and blank units",
       [](LegacySnapshot& s) {
         s.units.push_back(s.units[0]);
         s.units.push_back(s.units[0]);
         s.units.back().unit_id = "u2";
         s.units.back().product_name = " \u3000";
       },
       {"DUPLICATE_OR_MISSING_UNIT_ID"}},
      {"same key across lists is fine",
       [](LegacySnapshot& s) { s.market_states.push_back(MarketState{.kind = "selling", .external_id = "t1"}); }, {}},
      {"duplicate sale key", [](LegacySnapshot& s) { s.sales.push_back(s.sales[0]); }, {"DUPLICATE_TRADE_KEY"}},
      {"event ids and types, sorted",
       [](LegacySnapshot& s) {
         s.observations.push_back(s.observations[0]);
         s.observations.back().event_type = "shipped";
       },
       {"DUPLICATE_EVENT_ID", "UNSUPPORTED_EVENT_TYPE"}},
      {"two empty review ids", [](LegacySnapshot& s) { s.reviews.push_back(s.reviews[0]); }, {"DUPLICATE_REVIEW_ID"}},
      {"import row zero",
       [](LegacySnapshot& s) { s.import_rows.push_back({"f", "Sheet1", 0, {"u1"}}); }, {"DUPLICATE_IMPORT_ROW"}},
      {"bad trade kind", [](LegacySnapshot& s) { s.external_refs[0].kind = "bid"; },
       {"UNSUPPORTED_TRADE_IDENTITY"}},
      {"sale state", [](LegacySnapshot& s) { s.sales[0].status = "pending"; }, {"UNSUPPORTED_SALE_STATE"}},
      {"orphan", [](LegacySnapshot& s) { s.sales[0].unit_id = "nobody"; }, {"ORPHAN_RELATIONSHIPS"}},
      {"storage event ok",
       [](LegacySnapshot& s) {
         s.market_states.push_back(MarketState{.kind = "inventory", .external_id = "k", .event_type = "storage_expired"});
       },
       {}},
      {"price over bound", [](LegacySnapshot& s) { s.units[0].purchase_price = 9'000'000'000'001; }, {}, "INVALID_DATA"},
      {"negative fee", [](LegacySnapshot& s) { s.sales[0].fee = -1; }, {}, "INVALID_DATA"},
      {"no leap day", [](LegacySnapshot& s) { s.units[0].purchase_date = "2023-02-29"; }, {}, "INVALID_DATA"},
      {"purchase date-time",
       [](LegacySnapshot& s) { s.units[0].purchase_date = "2024-01-01T00:00:00Z"; }, {}, "INVALID_DATA"},
      {"long text", [](LegacySnapshot& s) { s.units[0].source = std::string(4097, 'x'); }, {}, "INVALID_DATA"},
      {"cancel reason",
       [](LegacySnapshot& s) {
         s.market_states.push_back(MarketState{.kind = "selling", .external_id = "t1", .cancel_reason = "Buyer"});
       },
       {}, "INVALID_DATA"},
      {"active storage event",
       [](LegacySnapshot& s) {
         s.market_states.push_back(
             MarketState{.kind = "inventory", .external_id = "k", .active = true, .event_type = "storage_expired"});
       },
       {}, "INVALID_DATA"},
  };
  for (const auto& c : cases) {
    auto s = clean_snapshot();
    c.edit(s);
    auto issues = source_snapshot_validate(s);
    if (c.error.empty()) {
      ASSERT_TRUE(issues) << c.what << " " << issues.error().code;
      EXPECT_EQ(*issues, c.issues) << c.what;
    } else {
      ASSERT_FALSE(issues) << c.what;
      EXPECT_EQ(issues.error().code, c.error) << c.what;
    }
  }
}

TEST(SnapshotCounts, CountsAndOrphans) {
  auto s = clean_snapshot();
  s.units.push_back(s.units[0]);
  s.units.back().unit_id = "u2";
  s.units.back().deleted_at = "2024-01-02T00:00:00Z";
  s.units.back().purchase_price.reset();
  s.sales.push_back(Sale{"inventory", "t2", "u2", "selling", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                         std::nullopt, false});
  s.reviews.push_back({"r2", "selling", "t1", "missing-event", "rh", true});
  s.market_states.push_back(MarketState{.kind = "selling", .external_id = "t1", .unit_id = "u2"});
  auto c = legacy_snapshot_counts(s);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->table_counts.at("units"), 2u);
  EXPECT_EQ(c->table_counts.at("templateRows"), 0u);
  EXPECT_EQ(c->unit_statuses.at("available"), 2u);
  EXPECT_EQ(c->purchase_cost, (AmountTotal{"9000000000000", 1}));
  EXPECT_EQ(c->sale_price, (AmountTotal{"10", 1}));
  EXPECT_EQ(c->deleted_units, 1u);
  EXPECT_EQ(c->current_inventory, 1u);
  EXPECT_EQ(c->unknown_sale_dates, 1u);
  EXPECT_EQ(c->open_review_count, 1u);
  // The review names no observation; the market state's unit is not the one its trade's reference names.
  EXPECT_EQ(c->orphan_count, 2u);

  s.units[0].purchase_price = std::numeric_limits<std::int64_t>::max();
  s.units[1].purchase_price = 1;
  auto over = legacy_snapshot_counts(s);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().code, "LIMIT_EXCEEDED");
}

}  // namespace
}  // namespace nivra::legacy
