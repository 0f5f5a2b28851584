// Export and import: the envelope's exact text, its strict reading, the round trip,
// limits, conflicts, replays and cancellation.
#include <nlohmann/json.hpp>

#include "nivra-core/errors.hpp"
#include "nivra-core/import.hpp"
#include "nivra-core/items.hpp"
#include "nivra-core/reads.hpp"
#include "test_support.hpp"

namespace nivra::core {
namespace {

using testing::sql;

struct Recorder final : JobProgress {
  std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>> reports;
  void report(std::string_view stage, std::uint64_t done, std::uint64_t total) override {
    reports.emplace_back(std::string(stage), done, total);
  }
  void counts(std::uint64_t, std::uint64_t) override {}
};

InventoryItem make_item(int n, std::string ws = "lab-main") {
  char id[32];
  std::snprintf(id, sizeof id, "item-%06d", n);
  return {id, std::move(ws), "상품 " + std::to_string(n), "SKU-" + std::to_string(n), "M", 1 + n % 5,
          n % 3 ? std::optional<std::int64_t>(1000 * n) : std::nullopt, "2026-01-01", "", "",
          n % 7 ? "in_stock" : "archived", 1, "2026-01-01T00:00:00+00:00", "2026-01-01T00:00:00+00:00",
          std::nullopt};
}

std::string envelope_text(std::uint32_t version, std::vector<InventoryItem> items,
                          std::optional<SaleSnapshot> sale = std::nullopt, std::optional<std::string> origin = {},
                          std::string exported_at = "2026-01-01T00:00:00+00:00") {
  ExportEnvelope e{version, "lab-main", std::move(exported_at), std::move(items), std::move(sale), std::move(origin), ""};
  e.checksum = *export_checksum(version, e.items, e.sale ? &*e.sale : nullptr);
  return export_envelope_serialize(e);
}

Result<VerifiedEnvelope> verify(std::string_view text, std::string_view ws = "lab-main") {
  return export_envelope_verify(ws, text, testing::never_cancelled(), nullptr);
}

TEST(Envelope, EmptyExportHasTheGoldenChecksumAndNoWhitespace) {
  testing::StoreFixture fx;
  auto text = store_export(fx.store, "lab-main");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "{\"schemaVersion\":3,\"workspace\":\"lab-main\",\"exportedAt\":\"2026-03-02T03:00:00+00:00\","
            "\"items\":[],\"sale\":{\"soldout\":[],\"deals\":[]},"
            "\"checksum\":\"be3f3eeb33285b604a3053793fa6088635b14a79306b3aee15392f2cd3e060f3\"}");
  EXPECT_EQ(*export_checksum(2, {}, nullptr), "4f53cda18c2baa0c0354bb5f9a3ecbe5ed12ab4d8e11ba873c2f11161202b945");
  EXPECT_EQ(store_export(fx.store, "nope").error().code, "INVALID_WORKSPACE");
}

TEST(Envelope, ReadingIsStrict) {
  auto valid = envelope_text(2, {make_item(1), make_item(2)});
  auto j = nlohmann::ordered_json::parse(valid);
  auto variant = [&](std::function<void(nlohmann::ordered_json&)> edit) {
    auto c = j;
    edit(c);
    return c.dump();
  };
  auto with_productid = make_item(3);
  with_productid.product_id = "77";
  auto upper = valid;
  auto at = upper.rfind("\"checksum\":\"") + 12;
  for (std::size_t i = at; i < at + 64; ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
  struct Case {
    const char* what;
    std::string text;
    std::string ws = "lab-main";
    const char* code = "INVALID_EXPORT";
  } cases[] = {
      {"re-spaced and reordered", variant([](auto& c) {
         auto sum = c["checksum"];
         c.erase("checksum");
         c["checksum"] = sum;
       }).insert(1, "  \n"),
       "lab-main", nullptr},
      {"sale null in v2", variant([](auto& c) { c["sale"] = nullptr; }), "lab-main", nullptr},
      {"array form", [&] {
         nlohmann::ordered_json a = nlohmann::ordered_json::array(
             {j["schemaVersion"], j["workspace"], j["exportedAt"], j["items"], nullptr, nullptr, j["checksum"]});
         return a.dump();
       }(), "lab-main", nullptr},
      {"eighth member", variant([](auto& c) { c["note"] = 1; })},
      {"checksum twice", valid.substr(0, valid.size() - 1) + ",\"checksum\":\"x\"}"},
      {"uppercase checksum", upper},
      {"trailing character", valid + "x"},
      {"byte order mark", "\xEF\xBB\xBF" + valid},
      {"version 4", variant([](auto& c) { c["schemaVersion"] = 4; })},
      {"v3 without sale", envelope_text(2, {make_item(1)}).replace(17, 1, "3")},
      {"v1 with productId", envelope_text(1, {with_productid})},
      {"other workspace", valid, "lab-alt"},
      {"unknown workspace", valid, "lab", "INVALID_WORKSPACE"},
      {"fraction quantity", variant([](auto& c) { c["items"][0]["quantity"] = 1.0; })},
      {"duplicate ids", envelope_text(2, {make_item(1), make_item(1)})},
      {"untrimmed name", [] {
         auto it = make_item(1);
         it.name += " ";
         return envelope_text(2, {it});
       }()},
      {"origin other than register", envelope_text(2, {make_item(1)}, std::nullopt, "import")},
      {"register at revision 2", [] {
         auto it = make_item(1);
         it.revision = 2;
         return envelope_text(2, {it}, std::nullopt, "register");
       }()},
      {"register updated later", [] {
         auto it = make_item(1);
         it.updated_at = "2026-01-01T00:00:00.001+00:00";
         return envelope_text(2, {it}, std::nullopt, "register");
       }()},
  };
  for (const auto& c : cases) {
    auto r = verify(c.text, c.ws);
    if (!c.code) {
      EXPECT_TRUE(r) << c.what << ": " << (r ? "" : r.error().code);
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().code, c.code) << c.what;
    }
  }
  auto reg = make_item(5);
  reg.status = "in_stock";
  EXPECT_TRUE(verify(envelope_text(2, {reg}, std::nullopt, "register")));
}

TEST(Envelope, ItemAndSizeLimits) {
  std::vector<InventoryItem> items;
  for (int n = 1; n <= 100000; ++n) items.push_back(make_item(n));
  auto at_cap = envelope_text(2, items);
  EXPECT_TRUE(verify(at_cap));
  items.push_back(make_item(100001));
  EXPECT_EQ(verify(envelope_text(2, items)).error().code, "INVALID_EXPORT");

  auto small = envelope_text(2, {make_item(1)});
  std::string padded = small + std::string(kMaxEnvelopeBytes - small.size(), ' ');
  EXPECT_TRUE(verify(padded));
  padded.push_back(' ');
  EXPECT_EQ(verify(padded).error().code, "INVALID_EXPORT");
}

TEST(Envelope, SnapshotChecks) {
  SaleDeal deal{"acct", "selling:1", "deducted", "item-000001", "M", "L", "2026-01-02",
                "2026-01-02T00:00:00+00:00", "2026-01-02T00:00:00+00:00"};
  auto with = [&](std::function<void(SaleSnapshot&)> edit) {
    SaleSnapshot s{{{"item-000001", 2, false}}, {deal}};
    edit(s);
    return verify(envelope_text(3, {make_item(1)}, s)).has_value();
  };
  EXPECT_TRUE(with([](auto&) {}));
  EXPECT_TRUE(with([](auto& s) { s.deals[0].model_code = std::string(4096, 'x'); }));  // what the run stores
  EXPECT_FALSE(with([](auto& s) { s.deals[0].model_code = std::string(4097, 'x'); }));
  EXPECT_FALSE(with([](auto& s) { s.soldout[0].inventory_id = "item-000009"; }));
  EXPECT_FALSE(with([](auto& s) { s.soldout.push_back(s.soldout[0]); }));
  EXPECT_FALSE(with([](auto& s) { s.soldout[0].revision = -1; }));
  EXPECT_FALSE(with([](auto& s) { s.deals.push_back(s.deals[0]); }));
  EXPECT_TRUE(with([](auto& s) { s.deals.push_back(s.deals[0]), s.deals[1].account = "acct2"; }));
  EXPECT_FALSE(with([](auto& s) { s.deals[0].trade_key = "selling:"; }));
  EXPECT_TRUE(with([](auto& s) { s.deals[0].trade_key = "selling:" + std::string(504, 'k'); }));
  EXPECT_FALSE(with([](auto& s) { s.deals[0].trade_key = "selling:" + std::string(505, 'k'); }));
  EXPECT_FALSE(with([](auto& s) { s.deals[0].state = "Deducted"; }));
  EXPECT_FALSE(with([](auto& s) { s.deals[0].inventory_id = ""; }));
  EXPECT_FALSE(with([](auto& s) { s.deals[0].sold_day = "2026-1-2"; }));
  EXPECT_FALSE(with([](auto& s) { s.deals[0].updated_at = "2026-01-02T00:00:00"; }));
}

TEST(Envelope, FuzzCorpusReplaysThroughTheSameOracle) {
  namespace fs = std::filesystem;
  int accepted = 0;
  for (const auto& entry : fs::directory_iterator(fs::path(NIVRA_REPO_ROOT) / "fuzz/corpus/envelope_fuzz")) {
    auto text = testing::file_bytes(entry.path());
    auto first = verify(text);
    if (!first) continue;
    ++accepted;
    const auto& e = first->envelope;
    auto again = verify(export_envelope_serialize(e));
    ASSERT_TRUE(again) << entry.path();
    EXPECT_EQ(again->envelope.checksum, e.checksum);
    EXPECT_EQ(again->envelope.items, e.items);
    EXPECT_EQ(again->envelope.sale, e.sale);
  }
  EXPECT_GT(accepted, 0);
}

TEST(Envelope, ExportOfMoreThanTheRowCapIsRefused) {
  testing::StoreFixture fx;
  sql(fx.file(),
      "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n+1 FROM c WHERE n<100001) "
      "INSERT INTO inventory(id,workspace,name,sku,size,quantity,buy_price,buy_date,store,memo,status,revision,"
      "created_at,updated_at) SELECT printf('row-%08d',n),'lab-alt','n','','M',1,NULL,'2026-01-01','','',"
      "'in_stock',1,'2026-01-01T00:00:00+00:00','2026-01-01T00:00:00+00:00' FROM c");
  EXPECT_EQ(store_export(fx.store, "lab-alt").error(), errors::export_too_large());
  sql(fx.file(), "DELETE FROM inventory WHERE id='row-00000001'");
  auto text = store_export(fx.store, "lab-alt");
  ASSERT_TRUE(text);
  EXPECT_EQ(nlohmann::json::parse(*text)["items"].size(), 100000u);
}

class Import : public ::testing::Test {
 protected:
  testing::StoreFixture fx;
  std::string revision() {
    return sql(fx.file(), "SELECT coalesce((SELECT revision FROM workspace_revisions WHERE workspace='lab-main'),0)");
  }
  Result<ImportApply> apply(const std::string& text, const std::string& command_id,
                            const std::atomic<bool>& cancel = testing::never_cancelled(),
                            std::optional<std::string> fingerprint = {}) {
    return import_apply(fx.store, {"lab-main", text, fingerprint.value_or(digest_hex(text)), command_id}, cancel);
  }
};

TEST_F(Import, RoundTripIntoTheSameAndIntoAnEmptyWorkspace) {
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(create_item(fx.store, "lab-main", "create-000" + std::to_string(i), testing::sample_input()));
  auto text = store_export(fx.store, "lab-main");
  ASSERT_TRUE(text);
  auto preview = import_preview(fx.store, "lab-main", *text);
  ASSERT_TRUE(preview);
  EXPECT_EQ(preview->new_count, 0u);
  EXPECT_EQ(preview->duplicate_count, 3u);
  EXPECT_EQ(preview->fingerprint, digest_hex(*text));
  EXPECT_EQ(*apply(*text, "import-0001"), (ImportApply{0, 3}));
  EXPECT_EQ(revision(), "3");

  testing::StoreFixture empty;
  auto into_empty = import_apply(empty.store, {"lab-main", *text, digest_hex(*text), "import-0001"},
                                 testing::never_cancelled());
  EXPECT_EQ(*into_empty, (ImportApply{3, 0}));
  EXPECT_EQ(sql(empty.file(), "SELECT revision FROM workspace_revisions WHERE workspace='lab-main'"), "1");
  // Re-exported, the rows are byte-identical.
  auto again = store_export(empty.store, "lab-main");
  auto items_of = [](const std::string& t) { return nlohmann::json::parse(t)["items"]; };
  EXPECT_EQ(items_of(*again), items_of(*text));
}

TEST_F(Import, ConflictFingerprintReplayAndCancel) {
  auto item = create_item(fx.store, "lab-main", "create-0001", testing::sample_input());
  auto old_text = *store_export(fx.store, "lab-main");
  ASSERT_TRUE(update_item(fx.store, "lab-main", "update-0001", item->id, 1, testing::sample_input("changed")));
  // A file with a new row and the stale row: nothing at all is written.
  auto env = nlohmann::ordered_json::parse(old_text);
  auto stale = *export_envelope_verify("lab-main", old_text, testing::never_cancelled(), nullptr);
  auto items = stale.envelope.items;
  items.insert(items.begin(), make_item(1));
  auto mixed = envelope_text(3, items, stale.envelope.sale);
  EXPECT_EQ(import_preview(fx.store, "lab-main", mixed).error().code, "IMPORT_CONFLICT");
  EXPECT_EQ(apply(mixed, "import-0001").error().code, "IMPORT_CONFLICT");
  EXPECT_EQ(sql(fx.file(), "SELECT count(*) FROM inventory"), "1");

  auto fresh = envelope_text(2, {make_item(1), make_item(7)});
  EXPECT_EQ(apply(fresh, "import-0002", testing::never_cancelled(), digest_hex(fresh + " ")).error().code,
            "INVALID_EXPORT");
  std::atomic<bool> cancel{true};
  EXPECT_EQ(apply(fresh, "import-0002", cancel).error().code, "CANCELLED");
  EXPECT_EQ(sql(fx.file(), "SELECT count(*) FROM command_journal WHERE command_id='import-0002'"), "0");
  EXPECT_EQ(*apply(fresh, "import-0002"), (ImportApply{2, 0}));
  // A repeat replays even with the flag set; another file under the id is refused.
  EXPECT_EQ(*apply(fresh, "import-0002", cancel), (ImportApply{2, 0}));
  EXPECT_EQ(apply(mixed, "import-0002").error().code, "COMMAND_ID_REUSED");
  // The archived row of a file without sale data gets a revision-0 mark.
  EXPECT_EQ(sql(fx.file(), "SELECT revision || ':' || unlocked FROM inventory_sale_soldout "
                           "WHERE inventory_id='item-000007'"),
            "0:0");
  EXPECT_EQ(restore_item(fx.store, "lab-main", "restore-0001", "item-000007", 1).error().code, "INVALID_INPUT");
}

TEST_F(Import, JobReportsItsStages) {
  std::vector<InventoryItem> items;
  for (int n = 1; n <= 130; ++n) items.push_back(make_item(n));
  auto text = envelope_text(2, items);
  Recorder rec;
  ASSERT_TRUE(import_apply(fx.store, {"lab-main", text, digest_hex(text), "import-0001"}, testing::never_cancelled(),
                           &rec));
  using R = std::tuple<std::string, std::uint64_t, std::uint64_t>;
  std::vector<R> expected = {{"parsing", 0, 0}};
  for (auto stage : {"validating", "validating", "applying"})
    for (std::uint64_t c : {0, 64, 128, 130}) expected.emplace_back(stage, c, 130);
  expected.emplace_back("committing", 130, 130);
  EXPECT_EQ(rec.reports, expected);
}

}  // namespace
}  // namespace nivra::core
