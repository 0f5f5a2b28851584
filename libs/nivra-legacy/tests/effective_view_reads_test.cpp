#include "nivra-legacy/effective_view_reads.hpp"

#include <gtest/gtest.h>

#include "record_table.hpp"
#include "view_fixture.hpp"

namespace nivra::legacy {
namespace {

using testing::code_of;
using testing::test_scope;

std::vector<std::string> ids(const UnitsPage& page) {
  std::vector<std::string> out;
  for (const auto& unit : page.items) out.push_back(unit.unit_id + ":" + unit.status);
  return out;
}

TEST(UnitsView, PagesTheMergedUnitsWithTheEffectiveRevision) {
  testing::ViewLedger ledger;
  // Before any overlay: the migrated units and the base revision.
  auto base = legacy_units_view(ledger.s.store, test_scope(), 0, 2);
  ASSERT_TRUE(base) << base.error().code;
  EXPECT_EQ(ids(*base), (std::vector<std::string>{"u-base:available", "u-bid:available"}));
  EXPECT_EQ(base->total, 6u);
  EXPECT_EQ(base->revision, 3);

  ledger.apply_batches();
  auto page = legacy_units_view(ledger.s.store, test_scope(), 3, 2);
  ASSERT_TRUE(page) << page.error().code;
  // Overlay units replace the migrated ones of the same id.
  EXPECT_EQ(ids(*page), (std::vector<std::string>{"u-sale:selling", "u-settled:sold"}));
  EXPECT_EQ(page->total, 6u);
  EXPECT_EQ(page->revision, 5);
  for (const auto& unit : page->items) EXPECT_FALSE(unit.status_unconfirmed);

  const struct {
    std::uint64_t offset, limit;
    std::string code;
  } limits[] = {{0, 0, "LIMIT_EXCEEDED"}, {0, 1001, "LIMIT_EXCEEDED"}, {100'001, 1, "LIMIT_EXCEEDED"},
                {100'000, 1000, "ok"}};
  for (const auto& c : limits)
    EXPECT_EQ(code_of(legacy_units_view(ledger.s.store, test_scope(), c.offset, c.limit)), c.code) << c.offset;
  EXPECT_EQ(code_of(legacy_units_view(ledger.s.store, {"bad scope", "", ""}, 0, 1)), "INVALID_SCOPE");

  // A stored overlay unit that does not match its digest fails the pages that hold it.
  testing::raw_exec(ledger.s.db(), "UPDATE ledger_overlay_records SET body=replace(body,'Dunk','Dunc') WHERE "
                                   "kind='units' AND record_key='u-sale'");
  EXPECT_EQ(code_of(legacy_units_view(ledger.s.store, test_scope(), 3, 1)), "RECONCILIATION_FAILED");
  EXPECT_EQ(code_of(legacy_units_view(ledger.s.store, test_scope(), 0, 3)), "ok");
}

TEST(UnitsView, ScopeWithoutLedgerAndVerifiedStores) {
  testing::OverlayStore s;
  auto empty = legacy_units_view(s.store, test_scope(), 0, 10);
  ASSERT_TRUE(empty) << empty.error().code;
  EXPECT_EQ(*empty, UnitsPage{});
  EXPECT_EQ(overlay_effective_view_read_tx(s.store, test_scope()).value(), std::nullopt);
  EXPECT_EQ(overlay_effective_view_snapshot_tx(s.store, test_scope()).value(), std::nullopt);
  // Without verification there is no consumer page; a verified store answers with it.
  EXPECT_EQ(code_of(legacy_units_consumer_page(s.store, test_scope(), 0, 10, nullptr)), "BACKUP_INVALID");
  auto verified = legacy_store_open(s.path(), nullptr);
  ASSERT_TRUE(verified) << verified.error().code;
  struct OnePage final : ManualConsumerView {
    LedgerResult<UnitsPage> page(LegacyStore&, const LegacyScope&, std::uint64_t, std::uint64_t) override {
      return UnitsPage{{testing::unit_of("u-consumer")}, 1, 7};
    }
  } consumer;
  auto page = legacy_units_view(*verified, test_scope(), 0, 10, {}, &consumer);
  ASSERT_TRUE(page) << page.error().code;
  EXPECT_EQ(page->revision, 7);
  EXPECT_EQ(code_of(legacy_units_view(*verified, test_scope(), 0, 10)), "BACKUP_INVALID");
}

// Without manual entries the consumer view is the units view: the same units, flags,
// total and revision, before and after the overlay.
TEST(UnitsView, ConsumerViewWithoutManualEntriesIsTheUnitsView) {
  testing::ViewLedger ledger;
  auto& consumer = manual_consumer_view_none();
  for (bool overlay : {false, true}) {
    if (overlay) ledger.apply_batches();
    auto verified = legacy_store_open(ledger.s.path(), nullptr);
    ASSERT_TRUE(verified) << verified.error().code;
    for (auto [offset, limit] : {std::pair<std::uint64_t, std::uint64_t>{0, 1000}, {1, 3}, {6, 5}}) {
      auto plain = legacy_units_view(ledger.s.store, test_scope(), offset, limit);
      auto page = legacy_units_view(*verified, test_scope(), offset, limit, {}, &consumer);
      ASSERT_TRUE(plain && page) << code_of(plain) << code_of(page);
      EXPECT_EQ(*page, *plain) << overlay << " " << offset;
    }
    auto never = legacy_units_view(*verified, {"main", std::string(64, 'f'), std::string(64, 'f')}, 0, 10, {}, &consumer);
    ASSERT_TRUE(never) << never.error().code;
    EXPECT_EQ(*never, UnitsPage{});
  }

  // Bounds first, then the scope; manual entries it cannot read refuse the page.
  auto verified = legacy_store_open(ledger.s.path(), nullptr);
  ASSERT_TRUE(verified);
  EXPECT_EQ(code_of(legacy_units_view(*verified, {"bad scope", "", ""}, 0, 0, {}, &consumer)), "LIMIT_EXCEEDED");
  EXPECT_EQ(code_of(legacy_units_view(*verified, {"bad scope", "", ""}, 0, 1, {}, &consumer)), "INVALID_SCOPE");
  testing::raw_exec(ledger.s.db(), "INSERT INTO ledger_manual_intents VALUES('s','c','{}','d','prepared',1)");
  EXPECT_EQ(code_of(legacy_units_consumer_page(*verified, test_scope(), 0, 10, &consumer)), "BACKUP_INVALID");
}

}  // namespace
}  // namespace nivra::legacy
