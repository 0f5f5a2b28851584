#include "nivra-legacy/snapshot_records.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "nivra-base/json_escape.hpp"
#include "nivra-base/json_tree.hpp"
#include "nivra-base/json_value.hpp"
#include "nivra-legacy/import_records.hpp"
#include "nivra-legacy/ledger_value.hpp"
#include "record_table.hpp"

namespace nivra::legacy {
namespace {

using testing::FamilyCase;
using testing::round_trip_of;

nlohmann::json digests() { return testing::ledger_vectors("digests.json"); }

std::string snapshot_body() { return digests()["snapshot"][0]["body"].get<std::string>(); }

// The members of a compact object text in a shuffled order (reversed), and its values
// as an array in declared order.
std::string reversed_object(const std::string& text) {
  auto tree = ledger_value_parse(text).value();
  std::vector<std::string> parts;
  for (auto it = tree.begin(); it != tree.end(); ++it)
    parts.push_back(base::json_quote(it.key()) + ":" + ledger_value_text(it.value()));
  std::string out = "{";
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) out += (it == parts.rbegin() ? "" : ",") + *it;
  return out + "}";
}

template <class T>
std::string array_form(const T& record, std::size_t drop_last = 0, const std::string& extra = {}) {
  // Declared order comes from the compact text; members left out there are left out here.
  return testing::array_form_of(*ledger_encode_plain(record), drop_last, extra);
}

TEST(LegacySnapshotRecord, ObjectAndArrayFormsWriteTheSameBytes) {
  const std::string body = snapshot_body();
  auto read = ledger_read_text<LegacySnapshot>(body);
  ASSERT_TRUE(read) << base::json_error_kind_name(read.error().kind);
  EXPECT_EQ(*ledger_encode_plain(*read), body);
  EXPECT_EQ(*ledger_encode_bounded(*read), body);

  auto shuffled = ledger_read_text<LegacySnapshot>(reversed_object(body));
  ASSERT_TRUE(shuffled);
  EXPECT_EQ(*ledger_encode_plain(*shuffled), body);
  auto array = ledger_read_text<LegacySnapshot>(array_form(*read));
  ASSERT_TRUE(array);
  EXPECT_EQ(*ledger_encode_plain(*array), body);

  const std::string refused[] = {
      array_form(*read, 1),
      array_form(*read, 0, "[]"),
      body.substr(0, body.size() - 1) + ",\"extra\":[]}",
      body.substr(0, body.size() - 1) + ",\"schema\":\"x\"}",
      "\xEF\xBB\xBF" + body,
      body + " x",
  };
  for (const auto& text : refused) EXPECT_FALSE(ledger_read_text<LegacySnapshot>(text)) << text.substr(0, 60);

  std::string negative_zero = body;
  negative_zero.replace(negative_zero.find("\"rowNumber\":-1"), 14, "\"rowNumber\":-0");
  EXPECT_FALSE(ledger_read_text<LegacySnapshot>(negative_zero));
  std::string fraction = body;
  fraction.replace(fraction.find("\"rowNumber\":-1"), 14, "\"rowNumber\":1.0");
  EXPECT_FALSE(ledger_read_text<LegacySnapshot>(fraction));
}

TEST(LegacySnapshotRecord, DigestsMatchIndependentVectors) {
  const auto vectors = digests();
  for (const auto& c : vectors["snapshot"]) {
    auto snapshot = ledger_read_text<LegacySnapshot>(c["body"].get<std::string>());
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(*legacy_snapshot_digest(*snapshot), c["digest"].get<std::string>());
  }
  const auto& p = vectors["projection"][0];
  SourceTableMap tables;
  for (auto it = p["tables"].begin(); it != p["tables"].end(); ++it)
    for (const auto& column : it.value()) tables[it.key()].insert(column.get<std::string>());
  auto snapshot = ledger_read_text<LegacySnapshot>(p["snapshot"].get<std::string>());
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(*legacy_projection_digest(tables, *snapshot), p["digest"].get<std::string>());

  // Both digests from one writing of the snapshot are the two digests above.
  auto both = legacy_source_digests(tables, *snapshot);
  ASSERT_TRUE(both);
  EXPECT_EQ(both->data_digest, *legacy_snapshot_digest(*snapshot));
  EXPECT_EQ(both->fingerprint, p["digest"].get<std::string>());
  const auto empty = legacy_source_digests({}, LegacySnapshot{});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->data_digest, *legacy_snapshot_digest(LegacySnapshot{}));
  EXPECT_EQ(empty->fingerprint, *legacy_projection_digest({}, LegacySnapshot{}));

  // A text that is not UTF-8, in the table map or in the snapshot, writes no digest.
  LegacySnapshot bad_text = *snapshot;
  bad_text.schema = "\xFF";
  SourceTableMap bad_tables = tables;
  bad_tables["\xC3"];
  for (const auto& [map, snap] : {std::pair{&tables, &bad_text}, std::pair{&bad_tables, &*snapshot}})
    EXPECT_EQ(legacy_source_digests(*map, *snap).error().code, "INVALID_DATA");
}

TEST(LegacySnapshotRecord, CanonicalReadAndValueForm) {
  const std::string body = snapshot_body();
  EXPECT_TRUE(ledger_read_canonical<LegacySnapshot>(body).ok);
  std::string spaced = body;
  spaced.insert(spaced.find(':') + 1, " ");
  const auto loose = ledger_read_canonical<LegacySnapshot>(spaced);
  EXPECT_FALSE(loose.ok);
  EXPECT_TRUE(loose.not_canonical);
  const auto cut = ledger_read_canonical<LegacySnapshot>(body.substr(0, body.size() / 2));
  EXPECT_FALSE(cut.ok);
  EXPECT_FALSE(cut.not_canonical);

  // The value form holds exactly the members of the compact text, ordered by name.
  auto snapshot = ledger_read_text<LegacySnapshot>(body).value();
  nlohmann::json value;
  ASSERT_TRUE(ledger_to_value(snapshot, value));
  EXPECT_EQ(value, ledger_value_parse(body).value());
  EXPECT_FALSE(value["units"][1].contains("attentionRef"));
  nlohmann::json empty;
  ASSERT_TRUE(ledger_to_value(LegacySnapshot{}, empty));
  EXPECT_TRUE(empty["units"].is_array() && empty["units"].empty());
}

TEST(LedgerRecordReaders, ParsedValuesKeepTheLastRepeatBufferedAndTextRefuseIt) {
  const std::string text = R"({"kind":"a","kind":"selling","externalId":"A-1"})";
  EXPECT_FALSE(ledger_read_text<AttentionRef>(text));
  EXPECT_FALSE(ledger_read_buffered<AttentionRef>(base::json_buffered_parse(text).value()));
  auto last = ledger_from_value<AttentionRef>(ledger_value_parse(text).value());
  ASSERT_TRUE(last);
  EXPECT_EQ(last->kind, "selling");
  auto buffered = ledger_read_buffered<AttentionRef>(base::json_buffered_parse(R"(["selling","A-1"])").value());
  ASSERT_TRUE(buffered);
  EXPECT_EQ(buffered->external_id, "A-1");
}

TEST(LedgerRecordFamilies, RoundTripsAndRefusals) {
  const std::string h(64, 'a');
  const std::string scope = R"({"workspace":"w","ownerHash":")" + h + R"(","accountHash":")" + h + R"("})";
  const std::string unit_min =
      R"({"unitId":"u","productName":"p","modelCode":null,"size":null,"purchaseSource":null,"purchaseDate":null,"purchasePrice":null,"productId":null,"status":"in_stock","inspectionFailed":0,"createdAt":"c","source":"s","sourceKeyHash":null,"deletedAt":null})";
  const std::string summary =
      R"({"tableCounts":{"sales":1,"units":2},"unitStatuses":{},"purchaseCost":{"known":"-5","unknown":1},"salePrice":{"known":"0","unknown":0},"payout":{"known":"0","unknown":0},"fee":{"known":"0","unknown":0},"orphanCount":0,"openReviewCount":1,"unknownSaleDates":2,"deletedUnits":3,"currentInventory":18446744073709551615})";
  const std::vector<FamilyCase> cases = {
      {"AttentionQuestion", round_trip_of<AttentionQuestion>(),
       {{R"({"kind":"k","externalId":"e","question":"misdelivery"})", R"({"kind":"k","externalId":"e","question":"misdelivery"})"},
        {R"({"kind":"k","externalId":"e","question":{ "reason_unknown" : null }})", R"({"kind":"k","externalId":"e","question":"reason_unknown"})"},
        {R"({"kind":"k","externalId":"e"})", R"({"kind":"k","externalId":"e","question":null})"},
        {R"(["k","e",null])", R"({"kind":"k","externalId":"e","question":null})"}},
       {R"({"kind":"k","externalId":"e","question":"Misdelivery"})", R"({"kind":"k","externalId":"e","question":5})",
        R"({"kind":"k","externalId":"e","question":{"misdelivery":1}})",
        R"({"kind":"k","externalId":"e","question":{"misdelivery":null,"reason_unknown":null}})",
        R"({"kind":"k","externalId":"e","question":{}})", R"(["k","e"])"}},
      {"PhysicalUnit", round_trip_of<PhysicalUnit>(),
       {{unit_min, unit_min},
        {unit_min.substr(0, unit_min.size() - 1) +
             R"(,"attention":null,"attentionRef":null,"attentionQuestions":[],"inspectionMark":false,"statusUnconfirmed":false})",
         unit_min},
        {unit_min.substr(0, unit_min.size() - 1) + R"(,"inspectionMark":true})",
         unit_min.substr(0, unit_min.size() - 1) + R"(,"inspectionMark":true})"},
        {R"(["u","p",null,null,null,null,null,null,"in_stock",0,"c","s",null,null])", unit_min}},
       {unit_min.substr(0, unit_min.size() - 1) + R"(,"attentionQuestions":null})",
        unit_min.substr(0, unit_min.size() - 1) + R"(,"inspectionMark":null})",
        R"(["u","p",null,null,null,null,null,null,"in_stock",0,"c","s",null])",
        R"({"unitId":"u"})"}},
      {"Sale", round_trip_of<Sale>(),
       {{R"({"kind":"selling","externalId":"e","unitId":"u","status":"sold","salePrice":1,"saleDate":null,"payout":null,"settledDate":null,"fee":-1,"detailUnconfirmed":false})",
         R"({"kind":"selling","externalId":"e","unitId":"u","status":"sold","salePrice":1,"saleDate":null,"payout":null,"settledDate":null,"fee":-1})"},
        {R"(["selling","e","u","sold",null,null,null,null,null,true])",
         R"({"kind":"selling","externalId":"e","unitId":"u","status":"sold","salePrice":null,"saleDate":null,"payout":null,"settledDate":null,"fee":null,"detailUnconfirmed":true})"}},
       {R"(["selling","e","u","sold",null,null,null,null,null,null])",
        R"(["selling","e","u","sold",null,null,null,null,null,false,1])",
        R"({"kind":"selling","externalId":"e","unitId":"u","status":"sold","salePrice":1e3,"saleDate":null,"payout":null,"settledDate":null,"fee":null})"}},
      {"MarketState", round_trip_of<MarketState>(),
       {{R"({"kind":"k","externalId":"e","active":true,"reviewRequired":false,"cancelReason":null})",
         R"({"kind":"k","externalId":"e","unitId":null,"active":true,"eventType":null,"lastEventId":null,"observedAt":null,"tradeDate":null,"salePrice":null,"payout":null,"settledDate":null,"fee":null,"productName":null,"modelCode":null,"size":null,"productId":null,"reviewRequired":false})"}},
       {R"({"kind":"k","externalId":"e","active":true})", R"({"kind":"k","externalId":"e","active":1,"reviewRequired":false})"}},
      {"Observation and Review", round_trip_of<Review>(),
       {{R"(["r","k","e","v","h",false])", R"({"reviewId":"r","kind":"k","externalId":"e","eventId":"v","reasonHash":"h","resolved":false})"}},
       {R"(["r","k","e","v","h",0])", R"(["r","k","e","v","h",null])"}},
      {"Observation", round_trip_of<Observation>(),
       {{R"({"eventId":"v","payloadHash":"h","kind":"k","externalId":"e","eventType":"t","outcome":"o"})",
         R"({"eventId":"v","payloadHash":"h","kind":"k","externalId":"e","eventType":"t","occurredAt":null,"outcome":"o"})"}},
       {R"({"eventId":"v","payloadHash":"h","kind":"k","externalId":"e","eventType":null,"outcome":"o"})"}},
      {"Candidate and ExternalRef", round_trip_of<Candidate>(),
       {{R"(["k","e",null])", R"({"kind":"k","externalId":"e","resolvedUnitId":null})"}},
       {R"(["k","e"])", R"({"kind":"k","externalId":"e","resolvedUnitId":1})"}},
      {"ImportRow", round_trip_of<ImportRow>(),
       {{R"({"fileHash":"f","sheetName":"s","rowNumber":-9223372036854775808,"unitIds":["a"]})",
         R"({"fileHash":"f","sheetName":"s","rowNumber":-9223372036854775808,"unitIds":["a"]})"}},
       {R"({"fileHash":"f","sheetName":"s","rowNumber":-9223372036854775809,"unitIds":[]})",
        R"({"fileHash":"f","sheetName":"s","rowNumber":1,"unitIds":null})"}},
      {"TemplateRow", round_trip_of<TemplateRow>(),
       {{R"({"rowId":"t"})", R"({"rowId":"t","kind":null,"externalId":null,"displayStatus":null,"observedAt":null,"productName":null,"modelCode":null,"size":null,"productId":null})"}},
       {R"({"rowId":"t","size":7})"}},
      {"SourceHistoryProof", round_trip_of<SourceHistoryProof>(),
       {{R"({"protocol":1,"scope":)" + scope + R"(,"fingerprint":"f","baseDigest":"d","observationsPresent":true,"candidatesPresent":false,"coveredSellingKeys":["a","b"]})",
         R"({"protocol":1,"scope":)" + scope + R"(,"fingerprint":"f","baseDigest":"d","observationsPresent":true,"candidatesPresent":false,"coveredSellingKeys":["a","b"]})"},
        {R"([2,)" + scope + R"(,"f","d",true,true,[],[]])",
         R"({"protocol":2,"scope":)" + scope + R"(,"fingerprint":"f","baseDigest":"d","observationsPresent":true,"candidatesPresent":true,"coveredSellingKeys":[],"coveredInventoryKeys":[]})"}},
       {R"([4294967296,)" + scope + R"(,"f","d",true,true,[]])"}},
      {"LegacySummary", round_trip_of<LegacySummary>(),
       {{summary, summary},
        {R"({"tableCounts":{"a":1,"a":2},"unitStatuses":{"":0},"purchaseCost":["x",0],"salePrice":["0",0],"payout":["0",0],"fee":["0",0],"orphanCount":0,"openReviewCount":0,"unknownSaleDates":0,"deletedUnits":0,"currentInventory":0})",
         R"({"tableCounts":{"a":2},"unitStatuses":{"":0},"purchaseCost":{"known":"x","unknown":0},"salePrice":{"known":"0","unknown":0},"payout":{"known":"0","unknown":0},"fee":{"known":"0","unknown":0},"orphanCount":0,"openReviewCount":0,"unknownSaleDates":0,"deletedUnits":0,"currentInventory":0})"}},
       {R"({"tableCounts":{"a":-1}})", R"({"tableCounts":[]})"}},
      {"ApplyRequest", round_trip_of<ApplyRequest>(),
       {{R"([)" + scope + R"(,"c",0,"f"])", R"({"scope":)" + scope + R"(,"commandId":"c","expectedRevision":0,"expectedFingerprint":"f"})"}},
       {R"([)" + scope + R"(,"c",0])", R"({"scope":)" + scope + R"(,"commandId":"c","expectedRevision":"0","expectedFingerprint":"f"})"}},
  };
  testing::run_family_cases(cases);
}

}  // namespace
}  // namespace nivra::legacy
