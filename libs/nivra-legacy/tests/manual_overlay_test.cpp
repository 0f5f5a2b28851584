#include "nivra-legacy/manual_overlay.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.hpp"

namespace nivra::legacy {
namespace {

using testing::make_fixture;
using testing::raw_exec;
using testing::raw_open;
using testing::TempDir;

constexpr char kManualIntent[] = "INSERT INTO ledger_manual_intents VALUES('s','c','{}','d','prepared',1)";

template <class T>
std::string code_of(const LedgerResult<T>& r) {
  return r ? "ok" : r.error().code;
}

class NoManualLayerTest : public ::testing::Test {
 protected:
  base::Db open(int version) {
    make_fixture(dir_.file("legacy.sqlite3"), version);
    return raw_open(dir_.file("legacy.sqlite3"));
  }
  ManualOverlayLayer& layer_ = manual_overlay_layer_none();
  LegacyScope scope_{"main", std::string(64, 'a'), std::string(64, 'b')};
  LegacySnapshot snapshot_{};
  TempDir dir_;
};

TEST_F(NoManualLayerTest, EmptyManualTablesGiveTheEmptyStateAndPassEveryCheck) {
  for (int version : {5, 6}) {
    TempDir dir;
    make_fixture(dir.file("legacy.sqlite3"), version);
    auto db = raw_open(dir.file("legacy.sqlite3"));
    auto totals = layer_.schema_verify(db);
    ASSERT_TRUE(totals) << version << ": " << totals.error().code;
    EXPECT_EQ(totals->rows, 3);  // the three protocol rows
    auto state = layer_.batch_check(db, scope_);
    ASSERT_TRUE(state) << version << ": " << state.error().code;
    EXPECT_TRUE(state->empty());
    EXPECT_EQ(*state, ManualOverlayState{});
    EXPECT_TRUE(layer_.apply_check(db, scope_, *state, snapshot_, true)) << version;
    EXPECT_TRUE(layer_.write_check(db, *state)) << version;
  }
}

TEST_F(NoManualLayerTest, ManualEntriesItCannotReadAreRefused) {
  auto db = open(6);
  auto state = layer_.batch_check(db, scope_);
  ASSERT_TRUE(state);
  // An entry written after the state was read: the layer no longer matches it.
  raw_exec(db, kManualIntent);
  EXPECT_EQ(code_of(layer_.apply_check(db, scope_, *state, snapshot_, false)), "RECONCILIATION_FAILED");
  EXPECT_EQ(code_of(layer_.write_check(db, *state)), "BACKUP_INVALID");
  EXPECT_EQ(code_of(layer_.batch_check(db, scope_)), "BACKUP_INVALID");
  EXPECT_EQ(code_of(layer_.schema_verify(db)), "BACKUP_INVALID");
}

TEST_F(NoManualLayerTest, AStateWithEntriesIsNotOneThisLayerGave) {
  auto db = open(6);
  ManualOverlayState state;
  state.holds_entries = true;
  EXPECT_EQ(code_of(layer_.apply_check(db, scope_, state, snapshot_, false)), "RECONCILIATION_FAILED");
  EXPECT_EQ(code_of(layer_.write_check(db, state)), "RECONCILIATION_FAILED");
}

TEST_F(NoManualLayerTest, AVersion6StoreWithoutManualTablesIsNotALedgerStore) {
  auto db = open(6);
  raw_exec(db, "DROP TABLE ledger_manual_heads; DROP TABLE ledger_manual_receipts; DROP TABLE ledger_manual_intents;");
  EXPECT_EQ(code_of(layer_.batch_check(db, scope_)), "TARGET_NOT_STONELEAF");
}

TEST(ManualRowGoverned, TradeOrAnyReferenceValueDecides) {
  ManualOverlayState state;
  state.holds_entries = true;
  state.governed_trades = {{"selling", "A1"}};
  state.governed_references = {"R9"};
  struct Case {
    std::string kind, external_id;
    std::vector<std::string> references;
    bool governed;
  };
  const std::vector<Case> cases = {
      {"selling", "A1", {}, true},
      {"inventory", "A1", {}, false},  // the kind is part of the trade
      {"selling", "A2", {"R1", "R9"}, true},
      {"selling", "A2", {"R1"}, false},
      {"selling", "R9", {}, false},  // a reference value is not a trade id
  };
  for (const auto& c : cases)
    EXPECT_EQ(ledger_manual_row_governed(state, c.kind, c.external_id, c.references), c.governed)
        << c.kind << "/" << c.external_id;
  EXPECT_FALSE(ledger_manual_row_governed(ManualOverlayState{}, "selling", "A1", std::vector<std::string>{"R9"}));
}

}  // namespace
}  // namespace nivra::legacy
