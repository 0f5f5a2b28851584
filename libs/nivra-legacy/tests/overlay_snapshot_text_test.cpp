#include "nivra-legacy/overlay_snapshot_text.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

#include "nivra-legacy/overlay_scope.hpp"

namespace nivra::legacy {
namespace {

std::string id(const char* prefix, int n) {
  char text[32];
  std::snprintf(text, sizeof text, "%s%04d", prefix, n);
  return text;
}

Observation observation(const std::string& event_id, const std::string& outcome = "applied") {
  return Observation{event_id, "p", "inventory", "X", "in_stock", std::nullopt, outcome};
}

MarketState market_state(const std::string& external_id) {
  MarketState state;
  state.kind = "inventory";
  state.external_id = external_id;
  state.active = true;
  return state;
}

// Enough elements that a digest resumes from hash states kept inside a list.
LegacySnapshot starting_snapshot() {
  LegacySnapshot s = overlay_snapshot_empty(LegacyScope{"main", std::string(64, 'b'), std::string(64, 'c')});
  for (int i = 600; i > 0; i -= 2) s.observations.push_back(observation(id("o-", i)));
  for (int i = 0; i < 300; ++i) s.market_states.push_back(market_state(id("m-", 2 * i)));
  s.units.push_back(PhysicalUnit{.unit_id = "u-2", .product_name = "Dunk", .status = "available"});
  s.units.push_back(PhysicalUnit{.unit_id = "u-1", .product_name = "Dunk", .status = "available"});
  s.sales.push_back(Sale{"selling", "S-1", "u-1", "selling", 1000, {}, {}, {}, {}, false});
  return s;
}

struct Step {
  const char* name;
  std::function<void(LegacySnapshot&, OverlaySnapshotEdits&)> change;
};

// Each step changes the working snapshot as a batch would; the kept text must then
// give the bytes, length and digest of the whole snapshot written afresh in canonical
// order, and leave the snapshot in that order.
TEST(OverlaySnapshotText, FollowsEveryChangeAsTheWholeText) {
  const std::vector<Step> steps = {
      {"nothing", [](LegacySnapshot&, OverlaySnapshotEdits&) {}},
      {"appended before, between and after, with an equal key after its twin",
       [](LegacySnapshot& s, OverlaySnapshotEdits&) {
         s.observations.push_back(observation(id("o-", 999)));
         s.observations.push_back(observation(id("o-", 301)));
         s.observations.push_back(observation(id("o-", 0)));
         s.observations.push_back(observation(id("o-", 300), "review"));
         s.observations.push_back(observation(id("o-", 301), "duplicate"));
         s.market_states.push_back(market_state(id("m-", 7)));
       }},
      {"changed in place, keys kept",
       [](LegacySnapshot& s, OverlaySnapshotEdits& edits) {
         s.market_states[200].fee = 17'010;
         edits.touch("marketStates", 200);
         s.units[0].status = "sold";
         edits.touch("units", 0);
         s.sales[0].status = "sold";
         edits.touch("sales", 0);
       }},
      {"changed in place and appended in one list",
       [](LegacySnapshot& s, OverlaySnapshotEdits& edits) {
         s.market_states[3].review_required = true;
         edits.touch("marketStates", 3);
         s.market_states.push_back(market_state(id("m-", 5)));
         s.sales.push_back(Sale{"inventory", "S-0", "u-2", "selling", {}, {}, {}, {}, {}, false});
       }},
      {"a change that moves an element out of its place",
       [](LegacySnapshot& s, OverlaySnapshotEdits& edits) {
         s.units[0].unit_id = "u-9";
         edits.touch("units", 0);
       }},
      {"a list that shrank", [](LegacySnapshot& s, OverlaySnapshotEdits&) { s.observations.pop_back(); }},
      {"lists kept in their own order, and the members that are no lists",
       [](LegacySnapshot& s, OverlaySnapshotEdits&) {
         s.candidates.push_back(Candidate{"selling", "Z", std::nullopt});
         s.candidates.push_back(Candidate{"selling", "A", std::nullopt});
         s.restock_requests.push_back(RestockRequest{"r-2", "u-1"});
         s.schema = "other";
       }},
      {"the first element of the first list",
       [](LegacySnapshot& s, OverlaySnapshotEdits& edits) {
         s.units[0].product_name = "Jordan";
         edits.touch("units", 0);
       }},
  };
  LegacySnapshot working = starting_snapshot();
  OverlaySnapshotText text;
  ASSERT_TRUE(text.rebuild(working));
  for (const auto& step : steps) {
    OverlaySnapshotEdits edits;
    step.change(working, edits);
    LegacySnapshot expected = working;
    overlay_snapshot_canonical_sort(expected);
    ASSERT_TRUE(text.update(working, edits)) << step.name;
    EXPECT_EQ(working, expected) << step.name;
    const std::string whole = ledger_encode_plain(expected).value();
    EXPECT_EQ(text.text(), whole) << step.name;
    EXPECT_EQ(text.size(), whole.size()) << step.name;
    EXPECT_EQ(text.digest(), legacy_snapshot_digest(expected).value()) << step.name;
  }
}

TEST(OverlaySnapshotText, TextThatIsNotUtf8IsInvalidData) {
  LegacySnapshot working = starting_snapshot();
  OverlaySnapshotText text;
  ASSERT_TRUE(text.rebuild(working));
  working.observations.push_back(observation("\xff"));
  auto updated = text.update(working, {});
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error().code, "INVALID_DATA");
}

}  // namespace
}  // namespace nivra::legacy
