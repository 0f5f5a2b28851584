// The native outbox: a write survives a lost acknowledgement, is never run twice,
// and is discarded only after a definite failure.
#include <nlohmann/json.hpp>

#include "nivra-core/errors.hpp"
#include "nivra-core/items.hpp"
#include "nivra-core/outbox.hpp"
#include "nivra-core/reads.hpp"
#include "test_support.hpp"

namespace nivra::core {
namespace {

using testing::sql;

const char* kCreate =
    R"({"input":{"name":"Nike","sku":"A-1","size":"270","quantity":1,"buyPrice":null,"buyDate":"2026-03-01","store":"","memo":""}})";

class Outbox : public ::testing::Test {
 protected:
  testing::StoreFixture fx;
};

TEST_F(Outbox, LostAcknowledgementIsRecoveredThroughTheReceipt) {
  auto entry = outbox_prepare(fx.store, "lab-main", "create", kCreate, std::nullopt);
  ASSERT_TRUE(entry);
  // The same content again, members reordered, gives the same entry.
  auto again = outbox_prepare(
      fx.store, "lab-main", "create",
      R"({"input":["Nike","A-1","270",1,null,"2026-03-01","","",null]})", std::nullopt);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *entry);
  EXPECT_EQ(outbox_ack(fx.store, "lab-main", entry->id, entry->request_hash).error().code, "OUTBOX_UNCONFIRMED");

  auto item = outbox_execute(fx.store, "lab-main", entry->id);
  ASSERT_TRUE(item);
  EXPECT_EQ(*outbox_execute(fx.store, "lab-main", entry->id), *item);  // replayed, not run twice
  // The acknowledgement is lost; the list still holds the entry.
  auto listed = outbox_list(fx.store, "lab-main");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  auto receipt = command_receipt(fx.store, "lab-main", entry->id);
  EXPECT_EQ(receipt->kind, "create");
  EXPECT_EQ(receipt->request_hash, entry->request_hash);
  EXPECT_EQ(outbox_ack(fx.store, "lab-main", entry->id, std::string(64, '0')).error().code, "COMMAND_ID_REUSED");
  ASSERT_TRUE(outbox_ack(fx.store, "lab-main", entry->id, entry->request_hash));
  EXPECT_TRUE(outbox_ack(fx.store, "lab-main", entry->id, entry->request_hash));  // twice is fine
  EXPECT_TRUE(outbox_list(fx.store, "lab-main")->empty());
  EXPECT_EQ(sql(fx.file(), "SELECT count(*) FROM inventory"), "1");
  EXPECT_EQ(outbox_execute(fx.store, "lab-main", entry->id).error().code, "NOT_FOUND");

  // A restore sent as an update with restore=true passes the kind comparison.
  ASSERT_TRUE(archive_item(fx.store, "lab-main", "archive-0001", item->id, 1));
  nlohmann::json body = {{"id", item->id}, {"expectedRevision", 2}, {"input", nlohmann::json::parse(kCreate)["input"]},
                         {"restore", true}};
  auto restore = outbox_prepare(fx.store, "lab-main", "update", body.dump(), std::nullopt);
  ASSERT_TRUE(restore);
  EXPECT_EQ(outbox_execute(fx.store, "lab-main", restore->id)->status, "in_stock");
  EXPECT_TRUE(outbox_ack(fx.store, "lab-main", restore->id, restore->request_hash));
}

TEST_F(Outbox, BodiesAreStrict) {
  struct Case {
    const char* kind;
    const char* payload;
    bool ok;
  } cases[] = {
      {"archive", R"({"id":"row-0001","expectedRevision":1})", true},
      {"archive", R"(["row-0001",1])", true},
      {"archive", R"({"id":"row-0001","expectedRevision":1,"input":{}})", false},  // extra member
      {"archive", R"({"id":"row-0001","expectedRevision":1,"id":"row-0002"})", false},
      {"archive", R"({"id":"row-0001","expectedRevision":0})", false},
      {"archive", R"({"id":"row-0001","expectedRevision":1.0})", false},
      {"archive", R"({"id":"row.0001","expectedRevision":1})", false},
      {"Archive", R"({"id":"row-0001","expectedRevision":1})", false},
      {"update", R"(["row-0001",1,["n","","M",1,null,"2026-01-01","","",null]])", true},
      {"update", R"(["row-0001",1,["n","","M",1,null,"2026-01-01","","",null],null])", false},
      {"import", R"({"expectedFingerprint":"4f53cda18c2baa0c0354bb5f9a3ecbe5ed12ab4d8e11ba873c2f11161202b945"})", true},
      {"import", R"({"expectedFingerprint":"4F53CDA18C2BAA0C0354BB5F9A3ECBE5ED12AB4D8E11BA873C2F11161202B945"})", false},
      {"create", R"({"input":{"name":"n"}})", false},
      {"create", "null", false},
  };
  for (const auto& c : cases) {
    auto r = outbox_request_hash(c.kind, c.payload);
    EXPECT_EQ(r.has_value(), c.ok) << c.kind << " " << c.payload;
    if (!c.ok) {
      EXPECT_EQ(r.error().code, "INVALID_INPUT");
    }
  }
  // Array and object forms hash alike; restore ignores the input.
  EXPECT_EQ(outbox_request_hash("archive", R"(["row-0001",1])"),
            outbox_request_hash("archive", R"({"expectedRevision":1,"id":"row-0001"})"));
  EXPECT_EQ(outbox_request_hash("update", R"({"id":"row-0001","expectedRevision":1,"restore":true,"input":["a","","M",1,null,"2026-01-01","","",null]})"),
            outbox_request_hash("update", R"({"id":"row-0001","expectedRevision":1,"restore":true,"input":["b","","M",2,null,"2026-01-01","","",null]})"));
}

TEST_F(Outbox, DefiniteFailuresDiscardOthersKeep) {
  auto zero = outbox_prepare(
      fx.store, "lab-main", "create",
      R"({"input":{"name":"n","sku":"","size":"M","quantity":0,"buyDate":"2026-01-01","store":"","memo":""}})",
      std::nullopt);
  ASSERT_TRUE(zero);  // value rules are checked when it runs
  EXPECT_EQ(outbox_execute(fx.store, "lab-main", zero->id).error().code, "INVALID_INPUT");
  EXPECT_TRUE(outbox_list(fx.store, "lab-main")->empty());

  auto imp = outbox_prepare(fx.store, "lab-main", "import", R"({"expectedFingerprint":")" + std::string(64, 'a') + "\"}",
                            std::string("import-0001"));
  ASSERT_TRUE(imp);
  EXPECT_EQ(outbox_execute(fx.store, "lab-main", "import-0001").error().code, "IMPORT_FILE_REQUIRED");
  EXPECT_TRUE(outbox_discard(fx.store, "lab-main", "import-0001", imp->request_hash, "STORAGE_ERROR"));
  EXPECT_EQ(outbox_list(fx.store, "lab-main")->size(), 1u);
  EXPECT_TRUE(outbox_discard(fx.store, "lab-main", "import-0001", imp->request_hash, "IMPORT_CONFLICT"));
  EXPECT_TRUE(outbox_list(fx.store, "lab-main")->empty());
}

TEST_F(Outbox, LimitsAndTamperedRows) {
  for (int i = 0; i < 32; ++i) {
    auto payload = R"({"id":"row-)" + std::to_string(1000 + i) + R"(","expectedRevision":1})";
    ASSERT_TRUE(outbox_prepare(fx.store, i % 2 ? "lab-alt" : "lab-main",
                               "archive", payload, std::nullopt));
  }
  auto full = outbox_prepare(fx.store, "lab-stress", "archive", R"({"id":"row-9999","expectedRevision":1})",
                             std::nullopt);
  EXPECT_EQ(full.error(), errors::outbox_full());
  // Repeating one of the 32 still answers with it.
  EXPECT_TRUE(outbox_prepare(fx.store, "lab-main", "archive", R"({"id":"row-1000","expectedRevision":1})", std::nullopt));
  sql(fx.file(), "DELETE FROM native_outbox");

  // One large memo: a new entry past 128,000 bytes of entry JSON is refused.
  std::string memo(100000, 'm');
  auto big = [&](int n) {
    return R"({"input":{"name":"n","sku":"","size":"M","quantity":1,"buyDate":"2026-01-01","store":"","memo":")" +
           memo + std::to_string(n) + "\"}}";
  };
  ASSERT_TRUE(outbox_prepare(fx.store, "lab-main", "create", big(1), std::nullopt));
  EXPECT_EQ(outbox_prepare(fx.store, "lab-main", "create", big(2), std::nullopt).error().code, "OUTBOX_FULL");

  sql(fx.file(), "UPDATE native_outbox SET payload=replace(payload,'\"n\"','\"x\"')");
  EXPECT_EQ(outbox_list(fx.store, "lab-main").error().code, "STORAGE_ERROR");
  EXPECT_EQ(outbox_prepare(fx.store, "lab-alt", "archive", R"(["row-0001",1])", std::nullopt).error().code,
            "STORAGE_ERROR");
}

}  // namespace
}  // namespace nivra::core
