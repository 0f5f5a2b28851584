#include "nivra-legacy/initial_inventory_rules.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "initial_inventory_fixture.hpp"

namespace nivra::legacy {
namespace {

using testing::CountingRandom;
using testing::initial_scope;
using testing::open_trade;

TEST(InitialInventoryRules, StageParsers) {
  EXPECT_EQ(initial_stage_from_marker("nivra-initial-v1:selling:bid"), InitialStage{0});
  EXPECT_EQ(initial_stage_from_marker("nivra-initial-v2:inventory:storage_waiting"), InitialStage{10});
  EXPECT_EQ(initial_stage_from_marker("nivra-initial-v2:inventory:in_stock"), std::nullopt);  // v1 only
  EXPECT_EQ(initial_stage_from_market_status("bid"), InitialStage{2});
  EXPECT_EQ(initial_stage_from_market_status("in_stock"), std::nullopt);
  EXPECT_EQ(initial_stage_from_market_status("canceled"), std::nullopt);
}

TEST(InitialInventoryRules, OutputPathAndIds) {
  const struct {
    std::string_view path;
    bool absolute;
  } paths[] = {
      {"/home/u/t.xlsx", true},
      {"/t.xlsx", true},
      {"/home//u/t.xlsx", true},
      {"/home/u/.t.xlsx", true},
      {"/home/u/..t/t.xlsx", true},
      {"t.xlsx", false},
      {"./t.xlsx", false},
      {"", false},
      {"C:\\out\\t.xlsx", false},
      {"\\\\server\\share\\t.xlsx", false},
      {"/home/./t.xlsx", false},
      {"/home/../etc/t.xlsx", false},
      {"/home/u/..", false},
      {"/.", false},
      {std::string_view("/home/u\0/t.xlsx", 15), false},
  };
  for (const auto& c : paths) EXPECT_EQ(initial_output_path_absolute(c.path), c.absolute) << c.path;
  EXPECT_FALSE(initial_id_canonical("00000000-0000-0000-0000-000000000000"));
  EXPECT_FALSE(initial_id_canonical("0F0E0D0C-0B0A-4908-8706-050403020100"));
  EXPECT_TRUE(initial_id_canonical("0f0e0d0c-0b0a-4908-8706-050403020100"));
}

TEST(InitialInventoryRules, PlanPrefillsEligibleTradesThenBlankRows) {
  std::vector<MarketStateEntry> states = {
      {open_trade("inventory", "i1", "in_stock"), 0},      // stage 1
      {open_trade("selling", "s1", "bid"), 0},             // stage 0
      {open_trade("inventory", "i2", "inspecting"), 0},    // stage 7
      {open_trade("inventory", "i3", "in_stock"), 1},      // marked
      {open_trade("inventory", "i4", "sold"), 0},          // no stage
      {open_trade("selling", "s2", "in_stock"), 0},        // not a selling stage
  };
  auto inactive = open_trade("inventory", "x1", "in_stock");
  inactive.active = false;
  auto reviewed = open_trade("inventory", "x2", "in_stock");
  reviewed.review_required = true;
  auto linked = open_trade("inventory", "x3", "in_stock");
  linked.unit_id = "u";
  auto unnamed = open_trade("inventory", "x4", "in_stock");
  unnamed.product_name.reset();
  auto no_model = open_trade("inventory", "x5", "in_stock");  // an invalid trade is passed over
  no_model.model_code = " ";
  for (auto& s : {inactive, reviewed, linked, unnamed, no_model}) states.push_back({s, 0});

  CountingRandom random;
  auto plan = initial_inventory_rows_plan(initial_scope(), 500, states, random);
  ASSERT_TRUE(plan) << plan.error().code;
  ASSERT_EQ(plan->rows.size(), 503u);
  EXPECT_EQ(plan->rows[0].trade->external_id, "i1");
  EXPECT_EQ(plan->rows[0].template_row.stage_marker, "nivra-initial-v1:inventory:in_stock");
  EXPECT_EQ(plan->rows[1].template_row.stage_marker, "nivra-initial-v1:selling:bid");
  EXPECT_EQ(plan->rows[2].template_row.stage_marker, "nivra-initial-v2:inventory:inspecting");
  EXPECT_EQ(plan->rows[2].product_id, "p-i2");
  EXPECT_FALSE(plan->rows[3].trade);
  EXPECT_EQ(plan->rows[3].template_row.product_name, "");
  EXPECT_TRUE(plan->account_marker.starts_with("fi1:"));
  std::set<std::string> ids{plan->session_id, plan->account_marker.substr(4)};
  for (const auto& row : plan->rows) ids.insert(row.template_row.row_id);
  EXPECT_EQ(ids.size(), 505u);
  EXPECT_TRUE(initial_inventory_plan_check(*plan));

  states.push_back({open_trade("inventory", "i1", "in_stock"), 0});
  EXPECT_EQ(initial_inventory_rows_plan(initial_scope(), 500, states, random).error().code, kTradeBindingChanged);

  for (std::uint64_t blank : {499u, 501u, 750u, 5'500u, 0u})
    EXPECT_EQ(initial_inventory_rows_plan(initial_scope(), blank, {}, random).error().code, kInvalidInitialRows)
        << blank;
  for (std::uint64_t blank : {500u, 1'000u, 5'000u})
    EXPECT_EQ(initial_inventory_rows_plan(initial_scope(), blank, {}, random)->rows.size(), blank);
  EXPECT_EQ(initial_inventory_rows_plan(LegacyScope{"main", "A", "b"}, 500, {}, random).error().code,
            kInvalidScope);
}

// A plan with one prefilled row (index 0) and blank rows after it.
struct MatchFixture {
  CountingRandom random;
  std::vector<MarketStateEntry> states{{open_trade("inventory", "i1", "received"), 0}};
  IssuePlan plan = initial_inventory_rows_plan(initial_scope(), 500, states, random).value();
  std::vector<EditableRow> file() const {
    std::vector<EditableRow> rows;
    for (const auto& r : plan.rows) rows.push_back(r.template_row);
    return rows;
  }
};

TEST(InitialInventoryRules, ReturnedRowCases) {
  struct Case {
    const char* name;
    std::size_t row;  // 0: the prefilled row, 1: a blank row
    std::function<void(EditableRow&)> edit;
    std::function<void(MarketState&)> market;
    RowMatchState state;
    std::optional<std::string_view> code;
  };
  auto nop = [](EditableRow&) {};
  auto same = [](MarketState&) {};
  const std::vector<Case> cases = {
      {"untouched blank", 1, nop, same, RowMatchState::kBlank, {}},
      {"filled blank, 3 units", 1, [](EditableRow& r) { r.product_name = "Boots"; r.quantity = 3; }, same,
       RowMatchState::kValid, {}},
      {"prefilled as issued", 0, nop, same, RowMatchState::kValid, {}},
      {"white-space name", 1, [](EditableRow& r) { r.product_name = "  "; }, same, RowMatchState::kInvalid,
       kInvalidInitialRows},
      {"quantity 1000", 1, [](EditableRow& r) { r.product_name = "B"; r.quantity = 1'000; }, same,
       RowMatchState::kValid, {}},
      {"quantity 1001", 1, [](EditableRow& r) { r.product_name = "B"; r.quantity = 1'001; }, same,
       RowMatchState::kInvalid, kInvalidInitialRows},
      {"prefilled quantity 2", 0, [](EditableRow& r) { r.quantity = 2; }, same, RowMatchState::kInvalid,
       kInvalidInitialRows},
      {"top price", 1, [](EditableRow& r) { r.product_name = "B"; r.purchase_price = 9'000'000'000'000; }, same,
       RowMatchState::kValid, {}},
      {"price over", 1, [](EditableRow& r) { r.product_name = "B"; r.purchase_price = 9'000'000'000'001; }, same,
       RowMatchState::kInvalid, kInvalidInitialRows},
      {"negative price", 1, [](EditableRow& r) { r.product_name = "B"; r.purchase_price = -1; }, same,
       RowMatchState::kInvalid, kInvalidInitialRows},
      {"30 February", 1, [](EditableRow& r) { r.product_name = "B"; r.purchase_date = "2024-02-30"; }, same,
       RowMatchState::kInvalid, kInvalidInitialRows},
      {"unpadded date", 1, [](EditableRow& r) { r.product_name = "B"; r.purchase_date = "2024-2-05"; }, same,
       RowMatchState::kInvalid, kInvalidInitialRows},
      {"year 1899", 1, [](EditableRow& r) { r.product_name = "B"; r.purchase_date = "1899-12-31"; }, same,
       RowMatchState::kInvalid, kInvalidInitialRows},
      {"good date", 1, [](EditableRow& r) { r.product_name = "B"; r.purchase_date = "2024-02-29"; }, same,
       RowMatchState::kValid, {}},
      {"prefilled name edited", 0, [](EditableRow& r) { r.product_name = "Other"; }, same, RowMatchState::kInvalid,
       kIssuedRowMismatch},
      {"blank given a trade kind", 1, [](EditableRow& r) { r.product_name = "B"; r.trade_kind = "inventory"; }, same,
       RowMatchState::kInvalid, kIssuedRowMismatch},
      {"trade moved on", 0, nop, [](MarketState& s) { s.last_event_id = "ev-later"; }, RowMatchState::kInvalid,
       kTradeBindingChanged},
      {"trade closed", 0, nop, [](MarketState& s) { s.active = false; }, RowMatchState::kInvalid, kTradeNotEligible},
      {"trade linked", 0, nop, [](MarketState& s) { s.unit_id = "u"; }, RowMatchState::kInvalid, kTradeNotEligible},
  };
  for (const auto& c : cases) {
    MatchFixture f;
    auto file = f.file();
    c.edit(file[c.row]);
    auto states = f.states;
    c.market(states[0].state);
    auto match = initial_inventory_rows_match(f.plan, initial_scope(), file, states);
    ASSERT_TRUE(match) << c.name;
    EXPECT_EQ((*match)[c.row].state, c.state) << c.name;
    EXPECT_EQ((*match)[c.row].code, c.code ? std::optional<std::string>(std::string(*c.code)) : std::nullopt)
        << c.name;
    // The registration check of the same row fails with the same code or passes.
    auto checked = initial_inventory_file_rows_check(f.plan, initial_scope(), file,
                                                     std::vector<std::string>{file[c.row].row_id}, states);
    if (c.state == RowMatchState::kInvalid)
      EXPECT_EQ(checked.error().code, *c.code) << c.name;
    else if (c.state == RowMatchState::kValid)
      EXPECT_TRUE(checked) << c.name;
  }
}

TEST(InitialInventoryRules, WholeFileRefusals) {
  struct Case {
    const char* name;
    std::function<void(std::vector<EditableRow>&, std::vector<std::string>&, LegacyScope&)> edit;
    std::string_view code;
  };
  const std::vector<Case> cases = {
      {"row twice in the file", [](auto& file, auto&, auto&) { file.push_back(file[1]); }, kDuplicateRow},
      {"row the plan lacks", [](auto& file, auto&, auto&) { file[1].row_id = "1f0e0d0c-0b0a-4908-8706-050403020100"; },
       kUnissuedRow},
      {"foreign marker", [](auto& file, auto&, auto&) { file[1].account_marker = "fi1:x"; }, kIssuedRowMismatch},
      {"other scope", [](auto&, auto&, auto& scope) { scope = initial_scope('c'); }, kScopeMismatch},
      {"selected twice", [](auto&, auto& selected, auto&) { selected.push_back(selected[0]); }, kDuplicateRow},
      {"nothing selected", [](auto&, auto& selected, auto&) { selected.clear(); }, kInvalidInitialRows},
      {"selected row not returned", [](auto& file, auto& selected, auto&) { selected = {file.back().row_id}; file.pop_back(); },
       kUnissuedRow},
  };
  for (const auto& c : cases) {
    MatchFixture f;
    auto file = f.file();
    std::vector<std::string> selected{file[0].row_id};
    LegacyScope scope = initial_scope();
    c.edit(file, selected, scope);
    auto checked = initial_inventory_file_rows_check(f.plan, scope, file, selected, f.states);
    ASSERT_FALSE(checked) << c.name;
    EXPECT_EQ(checked.error().code, c.code) << c.name;
  }
}

TEST(InitialInventoryRules, RegistrationBuildMakesUnitsAndReferences) {
  MatchFixture f;
  auto file = f.file();
  file[1].product_name = "Boots";
  file[1].quantity = 3;
  file[1].purchase_price = 1000;
  const std::vector<std::string> selected{file[1].row_id, file[0].row_id};
  auto build = initial_inventory_registration_build(f.plan, initial_scope(), file, selected, f.states, {},
                                                    "2026-01-05T09:30:00Z", f.random);
  ASSERT_TRUE(build) << build.error().code;
  ASSERT_EQ(build->units.size(), 4u);
  ASSERT_EQ(build->external_refs.size(), 1u);
  EXPECT_EQ(build->row_units[0].unit_ids.size(), 3u);
  EXPECT_EQ(build->external_refs[0], (ExternalRef{"inventory", "i1", build->row_units[1].unit_ids[0]}));
  const auto& unit = build->units[0];
  EXPECT_EQ(unit.status, "available");
  EXPECT_EQ(unit.source, "initial_inventory");
  EXPECT_EQ(unit.purchase_price, 1000);
  EXPECT_EQ(unit.source_key_hash, initial_source_key_hash(f.plan.session_id, file[1].row_id));
  EXPECT_EQ(build->units[3].product_id, "p-i1");
  EXPECT_EQ(build->record_count, 5);

  EXPECT_EQ(initial_inventory_registration_build(f.plan, initial_scope(), file, selected, f.states,
                                                 {.records_stored = 99'996}, "2026-01-05T09:30:00Z", f.random)
                .error()
                .code,
            kLimitExceeded);
  EXPECT_EQ(initial_inventory_registration_build(f.plan, initial_scope(), file, selected, f.states,
                                                 {.bytes_stored = 64'000'000}, "2026-01-05T09:30:00Z", f.random)
                .error()
                .code,
            kLimitExceeded);
  EXPECT_EQ(initial_inventory_registration_build(f.plan, initial_scope(), file, selected, f.states, {}, "yesterday",
                                                 f.random)
                .error()
                .code,
            kInvalidInitialRows);
}

}  // namespace
}  // namespace nivra::legacy
