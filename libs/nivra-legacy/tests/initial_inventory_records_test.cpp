#include "nivra-legacy/initial_inventory_records.hpp"

#include <gtest/gtest.h>

#include "nivra-legacy/capped_encoders.hpp"
#include "nivra-legacy/initial_inventory_reads.hpp"

namespace nivra::legacy {
namespace {

const std::string kBlankRow =
    R"({"rowId":"r","productName":"","modelCode":null,"size":null,"quantity":1,"purchaseSource":null,)"
    R"("purchaseDate":null,"purchasePrice":null,"accountMarker":"fi1:m","tradeKind":null,"stageMarker":null,)"
    R"("externalId":null,"observedAt":null})";

TEST(InitialInventoryRecords, BlankRowWritesEveryMemberAndReadsBothForms) {
  EditableRow row{.row_id = "r", .product_name = "", .account_marker = "fi1:m"};
  EXPECT_EQ(ledger_encode_plain(row).value(), kBlankRow);
  EXPECT_EQ(ledger_read_text<EditableRow>(kBlankRow).value(), row);
  EXPECT_EQ(ledger_read_text<EditableRow>(R"({"accountMarker":"fi1:m","quantity":1,"productName":"","rowId":"r"})")
                .value(),
            row);
  EXPECT_EQ(ledger_read_text<EditableRow>(
                R"(["r","",null,null,1,null,null,null,"fi1:m",null,null,null,null])")
                .value(),
            row);
}

TEST(InitialInventoryRecords, EditableRowRefusals) {
  const char* refused[] = {
      R"({"rowId":"r","productName":"","accountMarker":"fi1:m"})",                     // no quantity
      R"({"rowId":"r","productName":"","quantity":-1,"accountMarker":"fi1:m"})",       // negative
      R"({"rowId":"r","productName":"","quantity":4294967296,"accountMarker":"fi1:m"})",
      R"({"rowId":"r","rowId":"r","productName":"","quantity":1,"accountMarker":"fi1:m"})",
      R"({"rowid":"r","productName":"","quantity":1,"accountMarker":"fi1:m"})",       // case differs
      R"(["r","",null,null,1,null,null,null,"fi1:m",null,null,null])",                  // 12 elements
  };
  for (const char* text : refused) EXPECT_FALSE(ledger_read_text<EditableRow>(text)) << text;
}

TEST(InitialInventoryRecords, EvidenceAndProofLeaveOutTheirDefaults) {
  CreationTradeEvidence evidence{.market = MarketState{.kind = "inventory", .external_id = "x"}};
  const std::string plain = ledger_encode_plain(evidence).value();
  EXPECT_EQ(plain.find("policy"), std::string::npos);
  evidence.policy = CreationEvidencePolicy::kInventoryCurrentBindHistoryV2;
  EXPECT_NE(ledger_encode_plain(evidence).value().find(R"("policy":"inventoryCurrentBindHistoryV2")"),
            std::string::npos);
  // null, the text and the {text:null} form read; another text does not.
  const std::string market = ledger_encode_plain(evidence.market).value();
  for (const char* policy : {"null", R"("inventoryCurrentBindHistoryV2")", R"({"inventoryCurrentBindHistoryV2":null})"})
    EXPECT_TRUE(ledger_read_text<CreationTradeEvidence>(R"({"market":)" + market +
                                                       R"(,"historicalFailure":false,"policy":)" + policy + "}"))
        << policy;
  EXPECT_FALSE(ledger_read_text<CreationTradeEvidence>(R"({"market":)" + market +
                                                      R"(,"historicalFailure":false,"policy":"other"})"));

  CreationProof proof;
  proof.publication.schema = "s";
  const std::string body = creation_proof_encode_capped(proof).value();
  EXPECT_EQ(body.find("tradeEvidence"), std::string::npos);
  auto back = ledger_read_text<CreationProof>(body);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->trade_evidence.empty());
  // A spelled-out empty list reads, but is not the canonical body.
  std::string spelled = body;
  spelled.insert(spelled.size() - 1, R"(,"tradeEvidence":[])");
  EXPECT_TRUE(ledger_read_text<CreationProof>(spelled));
  EXPECT_TRUE(ledger_read_canonical<CreationProof>(spelled).not_canonical);
}

TEST(InitialInventoryRecords, SessionRowAndTradeForms) {
  StoredSession session{.scope = {"w", "o", "a"}, .session_id = "s", .state = "prepared"};
  const std::string body = stored_session_encode_capped(session).value();
  EXPECT_NE(body.find(R"("baseDigest":null)"), std::string::npos);
  EXPECT_NE(body.find(R"("issuedFileSha":null)"), std::string::npos);
  EXPECT_EQ(ledger_read_text<StoredSession>(body).value(), session);
  EXPECT_TRUE(ledger_read_canonical<StoredSession>(body).ok);
  std::string without = body;
  without.replace(without.find(R"("baseDigest":null,)"), std::string(R"("baseDigest":null,)").size(), "");
  EXPECT_TRUE(ledger_read_canonical<StoredSession>(without).not_canonical);

  EXPECT_TRUE(ledger_read_text<StoredTrade>(R"(["st","inventory","x","e","t","p",null,null,null])"));
  EXPECT_FALSE(ledger_read_text<StoredRow>(R"([)" + kBlankRow + R"(,null])"));  // 2 of 3 elements
  EXPECT_TRUE(ledger_read_text<StoredRow>(R"([)" + kBlankRow + R"(,null,null])"));
}

TEST(InitialInventoryRecords, CappedEncodersPassAtTheCap) {
  auto request = [](std::size_t n) {
    StoredRequest r;
    r.created_at = std::string(n, 'c');
    return stored_request_encode_capped(r);
  };
  const std::size_t overhead = request(0).value().size();
  EXPECT_EQ(request(kLedgerBodyLimit - overhead).value().size(), kLedgerBodyLimit);
  auto over = request(kLedgerBodyLimit - overhead + 1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().code, kLimitExceeded);
  IssueRequest bad;
  bad.output_path = "\xff";
  EXPECT_EQ(issue_request_encode_capped(bad).error().code, kInvalidData);
}

TEST(InitialInventoryRecords, StoredBodiesAreReadOnlyInTheirCanonicalForm) {
  IssueRequest request{.scope = {"w", "o", "a"}, .request_id = "r", .blank_rows = 500, .output_path = ""};
  const std::size_t overhead = issue_request_encode_capped(request).value().size();
  request.output_path = std::string(kLedgerBodyLimit - overhead, 'p');
  const std::string at_cap = issue_request_encode_capped(request).value();
  EXPECT_EQ(initial_inventory_body_decode<IssueRequest>(at_cap).value(), request);
  EXPECT_EQ(initial_inventory_body_decode<IssueRequest>(at_cap + " ").error().code, kOutboxCorrupt);

  request.output_path = "/t.xlsx";
  const std::string body = issue_request_encode_capped(request).value();
  std::string spaced = body;
  spaced.insert(spaced.find(':') + 1, " ");
  for (const std::string& text : {spaced, std::string("[") + body.substr(1), body.substr(0, body.size() - 1)})
    EXPECT_EQ(initial_inventory_body_decode<IssueRequest>(text).error().code, kOutboxCorrupt) << text;
  EXPECT_EQ(initial_inventory_body_decode<IssueRequest>(body).value(), request);
}

}  // namespace
}  // namespace nivra::legacy
