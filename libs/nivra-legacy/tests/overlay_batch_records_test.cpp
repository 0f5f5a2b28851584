#include "nivra-legacy/overlay_batch_records.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "nivra-legacy/ledger_checks.hpp"
#include "record_table.hpp"

namespace nivra::legacy {
namespace {

LedgerOverlayBatch vector_batch() {
  const auto v = testing::ledger_vectors("overlay.json");
  return ledger_read_text<LedgerOverlayBatch>(v["batch"]["body"].get<std::string>()).value();
}

TEST(OverlayBatchCheck, RulesInOrder) {
  const LedgerOverlayBatch batch = vector_batch();
  ASSERT_TRUE(overlay_batch_validate(batch));
  struct Case {
    const char* name;
    std::function<void(LedgerOverlayBatch&)> change;
    std::string_view code;  // empty: passes
  };
  const std::vector<Case> cases = {
      {"bad scope", [](auto& b) { b.scope.workspace = "a b"; }, kInvalidScope},
      {"upper-case batch id", [](auto& b) { b.batch_id[0] = 'A'; }, kInvalidData},
      {"63-digit receipt id", [](auto& b) { b.page_receipt_id.pop_back(); }, kInvalidData},
      {"run id of 128 bytes", [](auto& b) { b.run_id = std::string(128, 'r'); }, ""},
      {"run id of 129 bytes", [](auto& b) { b.run_id = std::string(129, 'r'); }, kInvalidData},
      {"blank run id", [](auto& b) { b.run_id = "  "; }, kInvalidData},
      {"NUL in run id", [](auto& b) { b.run_id = std::string("r\0", 2); }, kInvalidData},
      {"revision -1", [](auto& b) { b.expected_overlay_revision = -1; }, kInvalidData},
      {"short base digest", [](auto& b) { b.expected_base_digest = "abc"; }, kInvalidData},
      {"no rows", [](auto& b) { b.rows.clear(); }, kInvalidData},
      {"50 rows", [](auto& b) {
         auto row = b.rows[1];
         b.rows.clear();
         for (int i = 0; i < 50; ++i) { row.external_id = "B" + std::to_string(i); b.rows.push_back(row); }
       }, ""},
      {"51 rows", [](auto& b) { b.rows.resize(51, b.rows[1]); }, kInvalidData},
      {"repeated trade", [](auto& b) { b.rows.push_back(b.rows[1]); }, kInvalidData},
      {"bad row", [](auto& b) { b.rows[0].status = "sold"; }, kInvalidData},
  };
  for (const auto& c : cases) {
    LedgerOverlayBatch b = batch;
    c.change(b);
    auto result = overlay_batch_validate(b);
    if (c.code.empty())
      EXPECT_TRUE(result) << c.name;
    else
      EXPECT_EQ(result ? std::string("ok") : result.error().code, c.code) << c.name;
  }
}

TEST(OverlayBatchCheck, StoredRowVerification) {
  const auto v = testing::ledger_vectors("overlay.json");
  const LedgerOverlayBatch batch = vector_batch();
  const std::string body = v["batch"]["body"].get<std::string>();
  const std::string digest = v["batch"]["digest"].get<std::string>();
  const std::string result = v["receipt"]["body"].get<std::string>();
  const StoredBatchRow good{digest, body, result, ledger_digest_hex(result)};
  auto verified = overlay_batch_row_verify(batch.scope, batch.batch_id, digest, good);
  ASSERT_TRUE(verified);
  EXPECT_EQ(verified->batch, batch);
  EXPECT_EQ(verified->receipt.rows, 2U);

  // A stored result rewritten with its digest to match, and a body changed by one byte.
  auto with_result = [&](const std::string& text) { return StoredBatchRow{digest, body, text, ledger_digest_hex(text)}; };
  std::string edited = body;
  edited[edited.find("run-1") + 4] = '2';
  struct Case {
    const char* name;
    StoredBatchRow row;
    std::string expected_digest;
    std::string_view code;
  };
  const std::vector<Case> cases = {
      {"other request digest", good, std::string(64, 'f'), kCommandConflict},
      {"body edited", StoredBatchRow{digest, edited, result, good.result_digest}, digest, kOutboxCorrupt},
      {"result digest off", StoredBatchRow{digest, body, result, std::string(64, '0')}, digest, kOutboxCorrupt},
      {"complete set", with_result(testing::replaced(result, R"("complete":false)", R"("complete":true)")), digest, kOutboxCorrupt},
      {"replayed set", with_result(testing::replaced(result, R"("replayed":false)", R"("replayed":true)")), digest, kOutboxCorrupt},
      {"revision 0", with_result(testing::replaced(result, R"("overlayRevision":1)", R"("overlayRevision":0)")), digest, kOutboxCorrupt},
      {"row count off", with_result(testing::replaced(result, R"("rows":2)", R"("rows":3)")), digest, kOutboxCorrupt},
      {"result unreadable", with_result(result.substr(1)), digest, kInvalidData},
      {"other batch id", with_result(testing::replaced(result, R"("batchId":"0)", R"("batchId":"1)")), digest, kOutboxCorrupt},
  };
  for (const auto& c : cases) {
    auto r = overlay_batch_row_verify(batch.scope, batch.batch_id, c.expected_digest, c.row);
    EXPECT_EQ(r ? std::string("ok") : r.error().code, c.code) << c.name;
  }
  // A body that reads but breaks the batch check reports that check's code.
  LedgerOverlayBatch negative = batch;
  negative.expected_overlay_revision = -1;
  const std::string negative_body = *ledger_encode_plain(negative);
  const std::string negative_digest = ledger_digest_hex(negative_body);
  auto r = overlay_batch_row_verify(batch.scope, batch.batch_id, negative_digest,
                                    StoredBatchRow{negative_digest, negative_body, result, good.result_digest});
  EXPECT_EQ(r.error().code, kInvalidData);
}

}  // namespace
}  // namespace nivra::legacy
