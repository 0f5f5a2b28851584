#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>

#include "nivra-market/kream_draft.hpp"
#include "nivra-market/market_digests.hpp"
#include "nivra-market/stored_trade.hpp"
#include "nivra-market/validated_traversal.hpp"
#include "test_support.hpp"

namespace nm = nivra::market;
using nm::testing::fixture;
using nm::testing::json;
using nm::testing::kListTime;

namespace {

// Computes every vector from the stored texts (and, when `build`, builds the texts first
// from the selling_bidding fixture with its detail reply, as record_digests.json notes).
nm::Json compute(const nm::Json& texts) {
  nm::Json out = nm::Json::object();
  auto scope = nm::market_scope_parse(texts["scope"].get<std::string>()).value();
  out["scope"] = texts["scope"];
  out["scopeKey"] = nm::market_scope_key(scope).value();
  out["scopeDigest"] = nm::market_scope_digest(scope);
  nm::MarketRunRecord run{scope, texts["runId"].get<std::string>(), "active", kListTime - 600, 2};
  out["runId"] = run.run_id;
  out["runText"] = nm::market_run_serialize(run);
  out["runDigest"] = nm::market_run_digest(run);
  auto body = nm::page_body_parse(texts["typedPage"].get<std::string>()).value();
  out["typedPage"] = texts["typedPage"];
  out["typedDigest"] = nm::market_digest_hex(texts["typedPage"].get<std::string>());
  out["pageDigest"] = nm::page_response_digest(body.page);
  out["pageMaterialDigest"] = nm::market_page_material_digest(body.page);
  out["pagesDigest"] = nm::market_pages_digest(run, {body.page});
  nm::TypedPage typed{body.page, texts["typedPage"].get<std::string>(), out["typedDigest"].get<std::string>(), std::nullopt};
  out["replayMaterialDigest"] = nm::market_replay_material_digest(typed).value();
  out["stableId"] = nm::page_key_digest(out["scopeKey"].get<std::string>(), run.run_id, body.page.category, body.page.page);
  auto receipt = nm::receipt_body_build(out["scopeKey"].get<std::string>(), run, body.page, typed, kListTime + 120).value();
  out["receipt"] = nm::receipt_body_serialize(receipt.receipt).value();
  out["receiptDigest"] = receipt.digest;
  nm::AskPriceChange change{"cmd-1", "1001", "501", "270", 125000, 1};
  out["changeRequest"] = nm::change_request_serialize(change);
  out["changeRequestHash"] = nm::market_change_request_hash(scope, change).value();
  nm::Json rows = nm::Json::array();
  for (const auto& row : body.rows)
    rows.push_back({{"businessMaterialDigest", row.business_material_digest}, {"evidenceDigest", row.evidence_digest}});
  out["rows"] = rows;
  return out;
}

nm::Json build_texts() {
  const auto ev = nm::testing::resolved_bidding_evidence();
  const nm::PageResponse p = nm::testing::page_response_of(ev);
  nm::Json texts = nm::Json::object();
  texts["scope"] = nm::market_scope_serialize(nm::MarketScope{"lab-main", std::string(64, 'a'), std::string(64, 'b'),
                                                              std::string(64, 'c'), std::string(64, 'd'),
                                                              std::string(64, 'e'), 1});
  texts["runId"] = "8c1f0e52-3a7d-4b1e-9f00-000000000001";
  texts["typedPage"] = nm::page_body_encode(nm::PageBody{1, p, ev.trade_evidence}).value();
  return texts;
}

}  // namespace

TEST(RecordVectors, StoredTextsReadBackAndGiveTheirPinnedDigests) {
  const nm::Json pinned = json(fixture("record_digests.json"));
  if (std::getenv("NIVRA_PRINT_VECTORS")) std::cout << compute(build_texts()).dump(2) << "\n";
  const nm::Json& vectors = pinned["vectors"];
  const nm::Json actual = compute(vectors);
  for (auto it = vectors.begin(); it != vectors.end(); ++it)
    EXPECT_TRUE(nm::json_value_equal(actual[it.key()], *it)) << it.key() << ": " << actual[it.key()].dump();
  // Every stored text is the writer's own form.
  EXPECT_EQ(nm::market_scope_serialize(nm::market_scope_parse(vectors["scope"].get<std::string>()).value()),
            vectors["scope"].get<std::string>());
  EXPECT_EQ(nm::page_body_encode(nm::page_body_parse(vectors["typedPage"].get<std::string>()).value()).value(),
            vectors["typedPage"].get<std::string>());
  auto body = nm::page_body_parse(vectors["typedPage"].get<std::string>()).value();
  EXPECT_TRUE(nm::page_body_check(body, body.page));
  // The texts built today from the fixture are the pinned ones.
  EXPECT_EQ(build_texts()["typedPage"], vectors["typedPage"]);
}
