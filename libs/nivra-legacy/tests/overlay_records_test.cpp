#include "nivra-legacy/overlay_records.hpp"

#include <gtest/gtest.h>

#include "nivra-base/json_escape.hpp"
#include "nivra-legacy/ledger_digest.hpp"
#include "record_table.hpp"

namespace nivra::legacy {
namespace {

using testing::array_form_of;
using testing::FamilyCase;
using testing::replaced;
using testing::round_trip_of;

const std::string kH3 = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

nlohmann::json vectors() { return testing::ledger_vectors("overlay.json"); }

TEST(OverlayRecords, VectorsReadBackToTheSameBytesAndDigests) {
  const auto v = vectors();
  for (const auto& o : v["observation"]) {
    const auto body = o["body"].get<std::string>();
    auto row = ledger_read_text<LedgerObservation>(body);
    ASSERT_TRUE(row) << body;
    EXPECT_EQ(*ledger_encode_plain(*row), body);
    EXPECT_EQ(*ledger_encode_bounded(*row), body);
    EXPECT_EQ(*ledger_observation_digest(*row), o["digest"].get<std::string>());
  }
  auto native = ledger_read_text<LedgerNativeScope>(v["nativeScope"]["body"].get<std::string>()).value();
  EXPECT_EQ(*overlay_native_binding_digest(native), v["nativeScope"]["digest"].get<std::string>());

  const auto batch_body = v["batch"]["body"].get<std::string>();
  auto batch = ledger_read_text<LedgerOverlayBatch>(batch_body).value();
  EXPECT_EQ(*overlay_batch_request_text(batch), batch_body);
  EXPECT_EQ(*overlay_batch_request_digest(batch), v["batch"]["digest"].get<std::string>());
  EXPECT_EQ(batch.rows.size(), 2U);
  EXPECT_TRUE(batch.rows[0].ship_deadline.has_value());
  EXPECT_FALSE(batch.rows[1].ship_deadline.has_value());

  const auto receipt_body = v["receipt"]["body"].get<std::string>();
  auto receipt = ledger_read_text<LedgerOverlayReceipt>(receipt_body).value();
  EXPECT_EQ(*overlay_receipt_result_text(receipt), receipt_body);
  EXPECT_EQ(receipt.request_digest, v["batch"]["digest"].get<std::string>());

  const auto& obs = v["observation"][0];
  EXPECT_EQ(*overlay_row_digest(v["scopeKey"].get<std::string>(), "selling", "A-1", obs["rowKey"].get<std::string>()),
            obs["event"].get<std::string>());

  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& p : v["pairs"]["pairs"]) pairs.emplace_back(p[0].get<std::string>(), p[1].get<std::string>());
  EXPECT_EQ(*overlay_compaction_digest(pairs), v["pairs"]["digest"].get<std::string>());
  EXPECT_EQ(*overlay_compaction_digest({}), v["pairs"]["empty"].get<std::string>());
  // The pair key of a trade: two quoted texts in a compact array.
  EXPECT_EQ(ledger_string_pair_encode("selling", "A1"), R"(["selling","A1"])");
  EXPECT_EQ(ledger_string_pair_encode("selling", "A\"1").size(), 18U);
}

TEST(OverlayRecords, RoundTripsAndRefusals) {
  const auto v = vectors();
  const std::string full = v["observation"][0]["body"].get<std::string>();
  const std::string min = v["observation"][1]["body"].get<std::string>();
  const std::string min_open = min.substr(0, min.size() - 1);
  const std::string full_array = array_form_of(full);
  const std::string min_array = array_form_of(min);
  // The members of the minimal observation in reverse order.
  std::string reversed = "{";
  {
    auto buffered = base::json_buffered_parse(min).value();
    for (std::size_t i = buffered.items.size(); i-- > 0;)
      reversed += base::json_quote(buffered.names[i]) + ":" + base::json_buffered_text(buffered.items[i]) +
                  (i ? "," : "}");
  }
  const std::string batch = v["batch"]["body"].get<std::string>();
  const std::string receipt = v["receipt"]["body"].get<std::string>();
  const std::string native = v["nativeScope"]["body"].get<std::string>();

  const std::vector<FamilyCase> cases = {
      {"LedgerObservation", round_trip_of<LedgerObservation>(),
       {{full, full},
        {full_array, full},
        {min, min},
        {reversed, min},
        {min_open + R"(,"shipDeadline":null})", min},
        {min_array, min},
        {array_form_of(min, 0, "null"), min},
        {replaced(min, R"("observedAt":5)", R"("observedAt":-5)"), replaced(min, R"("observedAt":5)", R"("observedAt":-5)")},
        {replaced(min, R"("kind":"inventory")", R"("kind":"other")"), replaced(min, R"("kind":"inventory")", R"("kind":"other")")},
        {replaced(min, R"("salePrice":null)", R"("salePrice":-7)"), replaced(min, R"("salePrice":null)", R"("salePrice":-7)")}},
       {array_form_of(min, 1),                                        // 24 elements
        array_form_of(full, 0, "null"),                               // 27 elements
        replaced(min_array, R"(,null,null,null)", R"(,null,null)"),   // the eighth place taken by an amount
        min_open + R"(,"salePrice":null})",                           // repeated, both null
        min_open + R"(,"extra":1})",
        replaced(min, R"("references":[])", R"("references":null)"),
        replaced(min, R"("observedAt":5)", R"("observedAt":5.0)"),
        replaced(min, R"("observedAt":5)", R"("observedAt":"5")"),
        replaced(min, R"("observedAt":5)", R"("observedAt":null)"),
        replaced(min, R"("observedAt":5)", R"("observedAt":-0)"),
        replaced(min, R"(,"evidenceDigest":")" + kH3 + "\"", ""),
        "{}"}},
      {"LedgerReference and evidence", round_trip_of<LedgerReference>(),
       {{R"(["ask","1","ask_id","list"])", R"({"role":"ask","value":"1","source":"ask_id","origin":"list"})"}},
       {R"({"role":"ask","value":"1","source":"ask_id"})", R"({"Role":"ask","value":"1","source":"s","origin":"list"})"}},
      {"LedgerCycleEvidence", round_trip_of<LedgerCycleEvidence>(),
       {{R"(["a","b"])", R"({"original":"a","absolute":"b"})"}},
       {R"(["a"])", R"(["a","b","c"])"}},
      {"LedgerOverlayBatch", round_trip_of<LedgerOverlayBatch>(),
       {{batch, batch},
        {replaced(batch, R"("expectedBaseDigest":null,)", ""), batch},
        {array_form_of(batch), batch}},
       {array_form_of(batch, 1), array_form_of(batch, 0, "[]"),
        batch.substr(0, batch.size() - 1) + R"(,"rows":[]})", batch.substr(0, batch.size() - 1) + R"(,"x":0})",
        batch + " x", std::string(128, '[') + std::string(128, ']')}},
      {"LedgerOverlayReceipt", round_trip_of<LedgerOverlayReceipt>(),
       {{receipt, receipt}, {array_form_of(receipt), receipt}},
       {replaced(receipt, R"("rows":2)", R"("rows":-1)"), receipt.substr(0, receipt.size() - 1) + R"(,"x":0})",
        array_form_of(receipt, 1)}},
      {"LedgerRowOutcome", round_trip_of<LedgerRowOutcome>(),
       {{R"({"kind":"k","externalId":"e","outcome":"applied"})",
         R"({"kind":"k","externalId":"e","outcome":"applied","reason":null})"}},
       {R"({"kind":"k","externalId":"e","outcome":"applied","reason":null,"note":1})", R"(["k","e","applied"])"}},
      {"LedgerNativeScope", round_trip_of<LedgerNativeScope>(),
       {{native, native}, {array_form_of(native), native}},
       {replaced(native, R"("generation":7)", R"("generation":-1)"), array_form_of(native, 1)}},
      {"LedgerWholePage", round_trip_of<LedgerWholePage>(),
       {{R"(["a","b"])", R"({"batchId":"a","requestDigest":"b"})"}},
       {R"(["a"])", R"({"batchId":"a"})"}},
  };
  testing::run_family_cases(cases);
}

TEST(OverlayRecords, AbsentOptionalsAreNullExceptTheShipDeadline) {
  LedgerObservation row;
  const auto text = *ledger_encode_plain(row);
  EXPECT_EQ(text.find("shipDeadline"), std::string::npos);
  EXPECT_TRUE(text.ends_with(R"("evidenceDigest":""})"));
  for (const char* member : {"cancelReason", "salePrice", "fee", "payout", "saleDate", "settledDate", "listCycle",
                             "detailCycle", "listTradeDate", "detailTradeDate", "listSettledDate",
                             "detailSettledDate", "detailObservedAt"})
    EXPECT_NE(text.find("\"" + std::string(member) + "\":null"), std::string::npos) << member;
  row.ship_deadline = "2026-10-05T15:00:00Z";
  EXPECT_TRUE(ledger_encode_plain(row)->ends_with(R"("shipDeadline":"2026-10-05T15:00:00Z"})"));

  // The rows-digest entry is the first fourteen members, ending with observedAt.
  std::string entry;
  base::StringSink sink(entry);
  base::JsonWriter writer(sink);
  ledger_rows_digest_entry_write(writer, row);
  EXPECT_EQ(entry, text.substr(0, text.find(R"(,"references")")) + "}");
}

}  // namespace
}  // namespace nivra::legacy
