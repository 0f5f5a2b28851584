#include "nivra-legacy/initial_links.hpp"

#include <gtest/gtest.h>

#include "initial_inventory_fixture.hpp"
#include "nivra-legacy/effective_view.hpp"
#include "nivra-legacy/initial_inventory_registration.hpp"
#include "nivra-legacy/ledger_checks.hpp"
#include "nivra-legacy/overlay_tables.hpp"
#include "record_table.hpp"
#include "view_fixture.hpp"

namespace nivra::legacy {
namespace {

using testing::code_of;
using testing::test_scope;

// The initial-inventory store's reads as the registration below stored them.
class ScriptedLinks final : public InitialLinkStore {
 public:
  InitialLinkRegistration registration_value{"session-1", 4, std::string(64, 'f'), {{"row-1", {"u-new"}}}};
  InitialLinkSession session_value{3, {"row-1"}};
  LedgerResult<std::optional<InitialLinkRegistration>> registration(LegacyStore&, const LegacyScope&,
                                                                    std::string_view) override {
    return registration_value;
  }
  LedgerResult<std::optional<InitialLinkSession>> session(LegacyStore&, const LegacyScope&,
                                                          std::string_view) override {
    return session_value;
  }
};

MarketState trade_state(const OptText& unit) {
  MarketState state;
  state.kind = "selling";
  state.external_id = "S-7";
  state.unit_id = unit;
  state.active = true;
  state.event_type = "bid";
  return state;
}

// A base of revision 3 that knows trade S-7 without a unit; a registration that added
// unit u-new for it, its reference and the overlay market state that names u-new.
struct LinkedLedger {
  testing::OverlayStore s;
  std::string key = ledger_scope_key(test_scope()).value();
  PhysicalUnit unit = testing::unit_of("u-new");
  ExternalRef ref{"selling", "S-7", "u-new"};
  InitialLinkRequest request;
  InitialLinkProof proof;

  LinkedLedger() {
    testing::put_base(s.store, test_scope(), 3, {testing::unit_of("u-old")}, {trade_state(std::nullopt)});
    const auto before = overlay_revisions_read(s.store, test_scope()).value().view.value();
    request.expected_ledger_digest = before.unit_set_digest;
    proof.units = {unit};
    proof.external_refs = {ref};
    proof.publication = before.snapshot;
    proof.publication.units.push_back(unit);
    proof.publication.external_refs.push_back(ref);
    proof.publication.market_states = {trade_state("u-new")};
    proof.trade_evidence = {{trade_state(std::nullopt)}};

    auto& db = s.db();
    testing::raw_exec(db, "INSERT INTO initial_inventory_scopes VALUES('" + key + "','lab-main','" +
                              test_scope().owner_hash + "','" + test_scope().account_hash + "')");
    testing::raw_exec(db, "INSERT INTO initial_inventory_sessions VALUES('" + key +
                              "','session-1','req-1','d','{}','{}','d')");
    for (const auto& [kind, record_key, body] :
         {std::tuple{std::string("units"), std::string("u-new"), ledger_encode_plain(unit).value()},
          std::tuple{std::string("externalRefs"), ledger_string_pair_encode("selling", "S-7"),
                     ledger_encode_plain(ref).value()}})
      ledger_exec(db, "INSERT INTO initial_inventory_records VALUES(?,?,?,?,?)",
                  {key, kind, record_key, body, ledger_digest_hex(body)})
          .value();
    testing::raw_exec(db, "INSERT INTO ledger_overlay_scopes VALUES('" + key + "','lab-main','" +
                              test_scope().owner_hash + "','" + test_scope().account_hash + "',1)");
    const std::string state = ledger_encode_plain(trade_state("u-new")).value();
    overlay_record_upsert(db, key, "marketStates", ledger_string_pair_encode("selling", "S-7"), state,
                          ledger_digest_hex(state))
        .value();
  }
  void register_proof(const std::string& command_id) {
    ledger_exec(s.db(), "INSERT INTO initial_inventory_registrations VALUES(?,?,'session-1','d',?,?,'d','{}','d')",
                {key, command_id, ledger_encode_plain(request).value(), ledger_encode_plain(proof).value()})
        .value();
  }
};

TEST(InitialLinks, OneRegistrationProvesTheLinkedMarketState) {
  const struct {
    const char* name;
    std::function<void(LinkedLedger&, ScriptedLinks&)> change;
    std::string answer;  // of the proof check: "true", "false" or the error code
  } cases[] = {
      {"proved", [](LinkedLedger&, ScriptedLinks&) {}, "true"},
      {"evidence market state differs from the base",
       [](LinkedLedger& l, ScriptedLinks&) { l.proof.trade_evidence[0].market.event_type = "sale"; },
       "RECONCILIATION_FAILED"},
      {"expected live revision past the view's revision",
       [](LinkedLedger&, ScriptedLinks& links) { links.registration_value.expected_live_revision = 5; },
       "RECONCILIATION_FAILED"},
      {"expected live revision the session's own (first registration after issue)",
       [](LinkedLedger&, ScriptedLinks& links) { links.session_value.live_revision = 4; }, "true"},
      {"session newer than the expected live revision",
       [](LinkedLedger&, ScriptedLinks& links) { links.session_value.live_revision = 5; }, "RECONCILIATION_FAILED"},
      {"the trade named twice", [](LinkedLedger& l, ScriptedLinks&) { l.proof.external_refs.push_back(l.ref); },
       "RECONCILIATION_FAILED"},
      {"publication that does not rebuild the expected ledger",
       [](LinkedLedger& l, ScriptedLinks&) { l.proof.publication.units.push_back(testing::unit_of("u-extra")); },
       "RECONCILIATION_FAILED"},
      {"a registration of another trade proves nothing",
       [](LinkedLedger& l, ScriptedLinks&) { l.proof.external_refs[0].external_id = "S-8"; }, "false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LinkedLedger ledger;
    ScriptedLinks links;
    c.change(ledger, links);
    ledger.register_proof("cmd-1");
    const auto view = overlay_revisions_read(ledger.s.store, test_scope()).value().view.value();
    auto proved = initial_link_proof_check(ledger.s.store, test_scope(), view, trade_state(std::nullopt),
                                           trade_state("u-new"), false, links);
    EXPECT_EQ(proved ? (*proved ? "true" : "false") : proved.error().code, c.answer);
    // The builder accepts the overlay record only when it is a proved link.
    auto built = overlay_effective_view_build(ledger.s.store, test_scope(), {.initial_links = &links});
    EXPECT_EQ(code_of(built), c.answer == "true" ? "ok" : "RECONCILIATION_FAILED");
    if (built && *built)
      EXPECT_EQ((*built)->base_only_market_states, (std::set<TradeKey>{{"selling", "S-7"}}));
  }
}

TEST(InitialLinks, ShapesThatAreNeverProved) {
  LinkedLedger ledger;
  ScriptedLinks links;
  ledger.register_proof("cmd-1");
  ledger.register_proof("cmd-2");
  const auto view = overlay_revisions_read(ledger.s.store, test_scope()).value().view.value();
  auto check = [&](const MarketState& base, const MarketState& overlay, bool review) {
    return initial_link_proof_check(ledger.s.store, test_scope(), view, base, overlay, review, links);
  };
  // Two registrations proving the same link: not proved, and no error.
  EXPECT_EQ(check(trade_state(std::nullopt), trade_state("u-new"), false).value(), false);
  // A base that already names a unit, or an overlay that changes more than the unit.
  EXPECT_EQ(check(trade_state("u-old"), trade_state("u-new"), false).value(), false);
  auto changed = trade_state("u-new");
  changed.active = false;
  EXPECT_EQ(check(trade_state(std::nullopt), changed, false).value(), false);
  auto reviewed = trade_state("u-new");
  reviewed.review_required = true;
  EXPECT_EQ(check(trade_state(std::nullopt), reviewed, false).value(), false);
  // The store's own checked reads refuse these hand-made registration rows: nothing is proved.
  EXPECT_EQ(code_of(overlay_effective_view_build(ledger.s.store, test_scope())), "RECONCILIATION_FAILED");
}

// A migrated base that knows inventory trade i1 without a unit; a session issued with it
// prefilled and marked issued, and the prefilled row registered, all through the
// initial-inventory store itself.
struct StoreRegisteredLink : testing::InitialStore {
  MarketState base_state = testing::open_trade("inventory", "i1", "received");
  StoredReceipt receipt;

  StoreRegisteredLink() {
    const LegacyScope scope = testing::initial_scope();
    // A migrated base at revision 1 and no overlay row yet: the session starts at live revision 0.
    testing::put_base(store, scope, 1, {testing::unit_of("u-old")}, {base_state});
    const auto issued = initial_inventory_store_issue(store, input(new_id(), true), services).value();
    const auto session =
        initial_inventory_store_mark_issued(store, scope, issued.session_id, testing::kFileSha, services).value();
    std::vector<EditableRow> rows;
    for (const auto& r : session.plan.rows) rows.push_back(r.template_row);
    const auto view = initial_inventory_view_read(store, scope).value().value();
    const StoredRequest request{scope, new_id(),        session.session_id,   view.live_revision, view.ledger_digest,
                                std::string(64, 'f'), rows, {rows[0].row_id}, "2026-01-06T10:00:00Z"};
    receipt = initial_inventory_store_register(store, request, services).value();
  }
  OverlayScopeView view() { return overlay_revisions_read(store, testing::initial_scope()).value().view.value(); }
  MarketState linked_state() {
    for (const auto& state : view().snapshot.market_states)
      if (state.external_id == "i1") return state;
    return {};
  }
};

TEST(InitialLinks, TheStoreProvesALinkItRegistered) {
  const struct {
    const char* name;
    std::function<void(StoreRegisteredLink&, MarketState& base, MarketState& overlay)> change;
    std::string answer;  // of the proof check: "true", "false" or the error code
    std::string built;   // of the builder with its default services
  } cases[] = {
      {"proved", [](StoreRegisteredLink&, MarketState&, MarketState&) {}, "true", "ok"},
      {"evidence market state differs from the base",
       [](StoreRegisteredLink&, MarketState& base, MarketState& overlay) {
         base.event_type = overlay.event_type = "storage_waiting";
       },
       "RECONCILIATION_FAILED", "ok"},
      {"a registration whose stored receipt no longer proves",
       [](StoreRegisteredLink& l, MarketState&, MarketState&) {
         testing::raw_exec(l.store.db(), "UPDATE initial_inventory_registrations SET result_digest='" +
                                             std::string(64, '0') + "'");
       },
       "OUTBOX_CORRUPT", "RECONCILIATION_FAILED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoreRegisteredLink ledger;
    MarketState base = ledger.base_state;
    MarketState overlay = ledger.linked_state();
    ASSERT_EQ(overlay.unit_id, OptText(ledger.receipt.row_units[0].unit_ids[0]));
    c.change(ledger, base, overlay);
    auto proved = initial_link_proof_check(ledger.store, testing::initial_scope(), ledger.view(), base, overlay, false,
                                           initial_link_store_stored());
    EXPECT_EQ(proved ? (*proved ? "true" : "false") : proved.error().code, c.answer);
    auto built = overlay_effective_view_build(ledger.store, testing::initial_scope());
    EXPECT_EQ(code_of(built), c.built);
    if (built && *built) {
      EXPECT_EQ((*built)->base_only_market_states, (std::set<TradeKey>{{"inventory", "i1"}}));
    }
  }
}

}  // namespace
}  // namespace nivra::legacy
