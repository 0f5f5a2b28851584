// Field checks, Korean-time dates, and the JSON texts whose bytes the front end must
// reproduce (shared vectors).
#include <nlohmann/json.hpp>

#include "nivra-core/envelope.hpp"
#include "nivra-core/kst.hpp"
#include "nivra-core/outbox.hpp"
#include "nivra-core/records.hpp"
#include "test_support.hpp"

namespace nivra::core {
namespace {

TEST(FieldChecks, IdentifiersAndWorkspaces) {
  for (auto w : {"lab-main", "lab-alt", "lab-stress"}) EXPECT_TRUE(workspace_check(w)) << w;
  for (auto w : {"lab-main ", "LAB-MAIN", "lab_main", ""}) EXPECT_EQ(workspace_check(w).error().code, "INVALID_WORKSPACE");
  for (auto t : {"1", "18446744073709551615", "42"}) EXPECT_TRUE(parse_decimal_id(t)) << t;
  for (auto t : {"0", "01", "+1", "-1", " 1", "1 ", "1e3", "18446744073709551616", "99999999999999999999",
                 "123456789012345678901", ""})
    EXPECT_FALSE(parse_decimal_id(t)) << t;
  for (auto t : {"12345678", "a:b_c-d1", "0123456789abcdef0123456789abcdef01234567"}) EXPECT_TRUE(record_id_check(t));
  for (std::string t : {std::string("1234567"), std::string(81, 'a'), std::string("abcd.efgh"),
                        std::string("abcd efgh"), std::string("abcdefg가")})
    EXPECT_EQ(record_id_check(t).error().code, "INVALID_INPUT") << t;
  EXPECT_TRUE(record_id_check(std::string(80, 'a')));
}

TEST(FieldChecks, InputNormalization) {
  auto base = testing::sample_input();
  struct Case {
    const char* what;
    std::function<void(InventoryInput&)> edit;
    bool ok;
  } cases[] = {
      {"plain", [](InventoryInput&) {}, true},
      {"name of 80 syllables", [](InventoryInput& i) { i.name = std::string(); for (int k = 0; k < 80; ++k) i.name += "가"; }, true},
      {"name of 81 syllables", [](InventoryInput& i) { i.name = std::string(); for (int k = 0; k < 81; ++k) i.name += "가"; }, false},
      {"name of ideographic spaces", [](InventoryInput& i) { i.name = "\u3000\u3000"; }, false},
      {"zero-width space stays", [](InventoryInput& i) { i.name = "\u200bx"; }, true},
      {"empty sku, store, memo", [](InventoryInput& i) { i.sku = i.store = i.memo = ""; }, true},
      {"empty size", [](InventoryInput& i) { i.size = " "; }, false},
      {"quantity 0", [](InventoryInput& i) { i.quantity = 0; }, false},
      {"quantity 9999", [](InventoryInput& i) { i.quantity = 9999; }, true},
      {"quantity 10000", [](InventoryInput& i) { i.quantity = 10000; }, false},
      {"price -1", [](InventoryInput& i) { i.buy_price = -1; }, false},
      {"price 10^12", [](InventoryInput& i) { i.buy_price = 1000000000000; }, true},
      {"price 10^12+1", [](InventoryInput& i) { i.buy_price = 1000000000001; }, false},
      {"leap day with spaces", [](InventoryInput& i) { i.buy_date = " 2024-02-29 "; }, true},
      {"no leap day", [](InventoryInput& i) { i.buy_date = "2023-02-29"; }, false},
      {"unpadded date", [](InventoryInput& i) { i.buy_date = "2024-2-9"; }, false},
      {"slashed date", [](InventoryInput& i) { i.buy_date = "2024/02/29"; }, false},
      {"product id 0123", [](InventoryInput& i) { i.product_id = "0123"; }, false},
      {"product id with space", [](InventoryInput& i) { i.product_id = " 12"; }, false},
  };
  for (const auto& c : cases) {
    auto in = base;
    c.edit(in);
    EXPECT_EQ(inventory_input_normalize(in).has_value(), c.ok) << c.what;
  }
  auto spaced = base;
  spaced.name = "  \u3000나이키  ";
  EXPECT_EQ(inventory_input_normalize(spaced)->name, "나이키");
}

TEST(FieldChecks, ExportItemCheckCodes) {
  InventoryItem it{"item-0001", "lab-main", "a", "", "M", 1, std::nullopt, "2026-01-01", "", "", "in_stock", 1,
                   "2024-01-05 10:00:00+09:00", "2024-01-05T01:00:00Z", std::nullopt};
  EXPECT_TRUE(inventory_item_check(it, "lab-main"));
  auto code = [&](std::function<void(InventoryItem&)> edit) {
    auto x = it;
    edit(x);
    auto r = inventory_item_check(x, "lab-main");
    return r ? std::string("ok") : r.error().code;
  };
  EXPECT_EQ(code([](auto& x) { x.id = "short"; }), "INVALID_INPUT");
  EXPECT_EQ(code([](auto& x) { x.workspace = "lab-alt"; }), "INVALID_EXPORT");
  EXPECT_EQ(code([](auto& x) { x.status = "sold"; }), "INVALID_EXPORT");
  EXPECT_EQ(code([](auto& x) { x.revision = 0; }), "INVALID_EXPORT");
  EXPECT_EQ(code([](auto& x) { x.created_at = "2024-01-05T10:00:00"; }), "INVALID_EXPORT");
  EXPECT_EQ(code([](auto& x) { x.name = "a "; }), "INVALID_EXPORT");
  EXPECT_EQ(code([](auto& x) { x.name = std::string(241, 'a'); }), "INVALID_INPUT");
}

TEST(KoreanTime, FormsAndParsing) {
  EXPECT_EQ(kst_format_ms_seconds(0), "19700101090000+0900");
  EXPECT_EQ(kst_format_ms_seconds(-1), "19700101085959+0900");
  EXPECT_EQ(kst_format_ms_seconds(1735657200000), "20250101000000+0900");
  EXPECT_EQ(kst_format_ms_seconds(1735657199999), "20241231235959+0900");
  EXPECT_EQ(kst_format_ms_minutes(1704412800000), "2024-01-05 09:00");
  EXPECT_EQ(kst_format_ms_minutes(1704467045999), "2024-01-06 00:04");
  struct {
    const char* in;
    const char* out;
  } parse[] = {{"2024-01-05T10:00:00Z", "2024-01-05 19:00:00"},
               {"2024-01-05 10:00:00.123+09:00", "2024-01-05 10:00:00"},
               {"2024-01-05t23:30:00-05:00", "2024-01-06 13:30:00"},
               {"2024-12-31T15:00:00z", "2025-01-01 00:00:00"}};
  for (auto& c : parse) EXPECT_EQ(kst_parse_timestamp(c.in), c.out) << c.in;
  for (auto t : {"2024-01-05T10:00:00", "2024-01-05T10:00:00.Z", "2024-01-05T10:00:00.123",
                 "2024-01-05T10:00:00+0900", "2024-01-05T10:00:00Z ", " 2024-01-05T10:00:00Z",
                 "2024-02-30T10:00:00Z", "2023-02-29T10:00:00Z", "2024-01-05T10:00:60Z", "2024-01-05T24:00:00Z",
                 "2024-01-05T10:00:00+24:00", "2024-01-05T10:00:00+09:60", ""})
    EXPECT_EQ(kst_parse_timestamp(t), t) << t;
  EXPECT_TRUE(rfc3339_check("2024-01-05T10:00:60Z"));  // leap second is RFC 3339
  EXPECT_EQ(kst_day_of_timestamp("2024-01-05T14:59:59Z"), "2024-01-05");
  EXPECT_EQ(kst_day_of_timestamp("2024-01-05T15:00:00Z"), "2024-01-06");
  EXPECT_EQ(kst_day_of_timestamp("2024-01-05T15:00:00+09:00"), "2024-01-05");
  EXPECT_EQ(kst_day_of_timestamp("2024-01-05 10:00"), std::nullopt);
  for (auto t : {"2024-02-29", "1999-12-31"}) EXPECT_TRUE(canonical_day_check(t));
  for (auto t : {"2023-02-29", "2024-2-29", "24-02-29", "+2024-02-29", " 2024-02-29", "2024-02-29T00:00:00Z"})
    EXPECT_FALSE(canonical_day_check(t)) << t;
  EXPECT_EQ(kst_creation_days({"2024-01-05T15:00:00Z", "yesterday"}),
            (std::vector<std::string>{"2024-01-06", "9999-12-31"}));
  using namespace std::chrono;
  auto t = sys_days{year{2026} / 10 / 4} + hours{5} + minutes{6} + seconds{7};
  EXPECT_EQ(store_timestamp(t), "2026-10-04T05:06:07+00:00");
  EXPECT_EQ(store_timestamp(t + milliseconds{250}), "2026-10-04T05:06:07.250+00:00");
  EXPECT_EQ(store_timestamp(t + microseconds{1}), "2026-10-04T05:06:07.000001+00:00");
  EXPECT_EQ(store_timestamp(t + nanoseconds{1}), "2026-10-04T05:06:07.000000001+00:00");
  EXPECT_EQ(kst_day(sys_days{year{2026} / 3 / 1} + hours{15}), "2026-03-02");
}

nlohmann::json vectors() {
  return nlohmann::json::parse(testing::file_bytes(std::string(NIVRA_VECTORS_DIR) + "/inventory.json"));
}

TEST(SharedVectors, RequestHashesMatchTheFrontEndsComputation) {
  for (const auto& v : vectors()["requests"]) {
    auto kind = v["kind"].get<std::string>();
    auto hash = outbox_request_hash(kind, v["payload"].dump());
    ASSERT_TRUE(hash) << v["requestText"];
    EXPECT_EQ(*hash, v["requestHash"].get<std::string>()) << v["requestText"];
    EXPECT_EQ(digest_hex(v["requestText"].get<std::string>()), *hash);
  }
}

TEST(SharedVectors, ChecksumsOfEnvelopesMatch) {
  for (const auto& v : vectors()["checksums"]) {
    nlohmann::ordered_json env;
    env["schemaVersion"] = v["schemaVersion"];
    env["workspace"] = "lab-main";
    env["exportedAt"] = "2026-03-02T00:00:00+00:00";
    env["items"] = v["items"];
    if (v.contains("sale")) env["sale"] = v["sale"];
    env["checksum"] = v["checksum"];
    auto verified = export_envelope_verify("lab-main", env.dump(), testing::never_cancelled(), nullptr);
    ASSERT_TRUE(verified) << verified.error().code << " " << v["checksumInput"];
    std::string input;
    base::StringSink sink(input);
    const auto& e = verified->envelope;
    ASSERT_TRUE(export_checksum_input(sink, e.schema_version, e.items, e.sale ? &*e.sale : nullptr));
    EXPECT_EQ(input, v["checksumInput"].get<std::string>());
  }
}

}  // namespace
}  // namespace nivra::core
