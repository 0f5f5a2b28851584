// The sale deduction run as one table of scenarios: each starts from fresh stock,
// performs runs and checks the rows, marks, deals and counts they leave.
#include "nivra-core/errors.hpp"
#include "nivra-core/items.hpp"
#include "nivra-core/sale_deduct.hpp"
#include "test_support.hpp"

namespace nivra::core {
namespace {

using testing::sql;

struct Row {
  std::string sku, size;
  std::int64_t quantity;
  std::string buy_date = "2026-03-01";
};

struct SaleRunStep {
  std::string mode;
  std::vector<SaleObservation> observations;
  std::vector<SaleAnswer> answers = {};
  std::int64_t deducted = 0, restored = 0;
  std::size_t pending = 0;
  std::optional<bool> awaiting_evidence = std::nullopt;  // of the first pending entry, when given
  std::string before_sql = {};                           // run on the store before this run
};

struct Scenario {
  const char* name;
  std::vector<Row> rows;
  std::vector<SaleRunStep> runs;
  // Expected per row "status:quantity:mark" (mark "-" when none, else revision/unlocked).
  std::vector<std::string> final_rows;
  std::string deal_states;  // "trade_key=state,..." ordered by trade key
  std::int64_t revision_gain;
  std::function<void(testing::StoreFixture&, const std::vector<std::string>& ids)> extra = {};
};

SaleObservation sale(std::string key, std::string model, std::string size, std::string day = "2026-03-03",
                     std::string status = "sale") {
  return {"selling:" + key, std::move(model), std::move(size), std::move(status), std::move(day)};
}

std::string row_state(const std::filesystem::path& f, const std::string& id) {
  return sql(f, "SELECT status || ':' || quantity || ':' || coalesce((SELECT revision || '/' || unlocked FROM "
                "inventory_sale_soldout WHERE inventory_id='" + id + "'),'-') FROM inventory WHERE id='" + id + "'");
}

TEST(SaleDeduction, Scenarios) {
  Scenario scenarios[] = {
      {"last unit archives the row with a locked mark",
       {{"DD1391-100", "270", 1}},
       {{"auto", {sale("1", "DD1391-100", "270")}, {}, 1}},
       {"archived:1:2/0"},
       "selling:1=deducted",
       1,
       [](testing::StoreFixture& fx, const std::vector<std::string>& ids) {
         EXPECT_EQ(restore_item(fx.store, "lab-main", "restore-0001", ids[0], 2).error(), errors::sold_out_locked());
       }},
      {"a cancellation restores the unit and removes the mark",
       {{"DD1391-100", "270", 1}},
       {{"auto", {sale("1", "DD1391-100", "270")}, {}, 1},
        {"auto", {sale("1", "DD1391-100", "270", "2026-03-03", "canceled")}, {}, 0, 1}},
       {"in_stock:1:-"},
       "selling:1=restored",
       2},
      {"a second identical run changes nothing",
       {{"DD1391-100", "270", 3}},
       {{"auto", {sale("1", "DD1391-100", "270"), sale("2", "DD1391-100", "270")}, {}, 2},
        {"auto", {sale("1", "DD1391-100", "270"), sale("2", "DD1391-100", "270")}}},
       {"in_stock:1:-"},
       "selling:1=deducted,selling:2=deducted",
       1},
      {"confirm mode proposes; only an answer naming the row at its revision takes the unit",
       {{"DD1391-100", "270", 2}},
       {{"confirm", {sale("1", "dd1391-100 ", " 270")}, {}, 0, 0, 1},
        {"confirm", {sale("1", "dd1391-100 ", " 270")}, {{"selling:1", true, "wrong-id-1", 1}}, 0, 0, 1},
        {"confirm", {sale("1", "dd1391-100 ", " 270")}, {{"selling:1", true, std::nullopt, 1}}, 0, 0, 1},
        {"confirm", {sale("1", "dd1391-100 ", " 270")}, {{"selling:1", true, "$ID0", 1}}, 1}},
       {"in_stock:1:-"},
       "selling:1=deducted",
       1},
      {"a declined proposal is final",
       {{"A", "M", 2}},
       {{"confirm", {sale("1", "A", "M")}, {}, 0, 0, 1},
        {"auto", {sale("1", "A", "M")}, {{"selling:1", false}}}},
       {"in_stock:2:-"},
       "selling:1=declined",
       0},
      {"auto settles pending proposals still observed, nomatch for the rest",
       {{"A", "M", 1}},
       {{"confirm", {sale("1", "A", "M"), sale("2", "A", "M", "2026-03-04")}, {}, 0, 0, 2},
        {"auto", {sale("1", "A", "M"), sale("2", "A", "M", "2026-03-04")}, {}, 1}},
       {"archived:1:2/0"},
       "selling:1=deducted,selling:2=nomatch",
       1},
      {"a cancelled sale never takes a row past 9999",
       {{"A", "M", 10}},
       {{"auto", {sale("1", "A", "M")}, {}, 1},
        {"auto", {sale("1", "A", "M", "2026-03-03", "return_requested")}, {}, 0, 0, 0, std::nullopt,
         "UPDATE inventory SET quantity=9999"}},
       {"in_stock:9999:-"},
       "selling:1=deducted",
       1,
       {}},
      {"sales on or before the activation day and unknown statuses are ignored",
       {{"A", "M", 5}},
       {{"auto", {sale("1", "A", "M", "2026-03-02"), sale("2", "A", "M", "2026-03-03", "pending")}}},
       {"in_stock:5:-"},
       "",
       0},
      {"a row archived by hand gets its unit back from a cancelled sale and stays archived",
       {{"A", "M", 2}},
       {{"auto", {sale("1", "A", "M")}, {}, 1},
        {"auto", {sale("1", "A", "M", "2026-03-03", "canceled")}, {}, 0, 1, 0, std::nullopt,
         "UPDATE inventory SET status='archived'"}},
       {"archived:2:-"},
       "selling:1=restored",
       2},
      // The second run observes only a sale of the activation day, which makes no deal.
      {"a pending sale no longer observed awaits evidence and an accepting answer is skipped",
       {{"A", "M", 2}},
       {{"confirm", {sale("1", "A", "M")}, {}, 0, 0, 1, false},
        {"confirm", {sale("9", "A", "M", "2026-03-02")}, {{"selling:1", true, "$ID0", 1}}, 0, 0, 1, true}},
       {"in_stock:2:-"},
       "selling:1=pending",
       0},
      {"capital sigma matches its small letter at the end of a word too",
       {{"ΣΑΣ", "Μ", 2}},
       {{"auto", {sale("1", "σασ", "μ")}, {}, 1}},
       {"in_stock:1:-"},
       "selling:1=deducted",
       1},
      {"earliest bought row gives the unit; empty SKU never matches",
       {{"A", "M", 1, "2026-02-01"}, {"A", "M", 1, "2026-01-01"}, {"", "M", 1}},
       {{"auto", {sale("1", "A", "M"), sale("2", "", "M")}, {}, 1}},
       {"in_stock:1:-", "archived:1:2/0", "in_stock:1:-"},
       "selling:1=deducted,selling:2=nomatch",
       1},
  };
  for (auto& sc : scenarios) {
    SCOPED_TRACE(sc.name);
    testing::StoreFixture fx;
    std::vector<std::string> ids;
    int n = 0;
    for (const auto& r : sc.rows) {
      InventoryInput in{"row", r.sku, r.size, r.quantity, std::nullopt, r.buy_date, "", "", std::nullopt};
      auto it = create_item(fx.store, "lab-main", "create-000" + std::to_string(n++), in);
      ASSERT_TRUE(it);
      ids.push_back(it->id);
    }
    auto rev = [&] { return std::stoll(sql(fx.file(), "SELECT revision FROM workspace_revisions")); };
    auto start = rev();
    for (std::size_t i = 0; i < sc.runs.size(); ++i) {
      SaleRunStep run = sc.runs[i];
      for (auto& a : run.answers)
        if (a.item_id == "$ID0") a.item_id = ids[0];
      if (!run.before_sql.empty()) sql(fx.file(), run.before_sql);
      auto r = sale_sync(fx.store, {"lab-main", "acct-1", run.mode, run.observations, run.answers});
      ASSERT_TRUE(r) << "run " << i << ": " << r.error().code;
      EXPECT_EQ(r->deducted, run.deducted) << "run " << i;
      EXPECT_EQ(r->restored, run.restored) << "run " << i;
      EXPECT_EQ(r->pending.size(), run.pending) << "run " << i;
      if (!r->pending.empty()) {
        EXPECT_EQ(r->pending[0].item_id, ids[0]);
        EXPECT_EQ(r->pending[0].model_code, trim_white_space(run.observations[0].model_code));  // case kept
        if (run.awaiting_evidence) {
          EXPECT_EQ(r->pending[0].awaiting_evidence, *run.awaiting_evidence) << "run " << i;
        }
      }
    }
    for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(row_state(fx.file(), ids[i]), sc.final_rows[i]) << i;
    EXPECT_EQ(sql(fx.file(), "SELECT coalesce(group_concat(trade_key || '=' || state, ','),'') FROM "
                             "(SELECT * FROM inventory_sale_deals ORDER BY trade_key)"),
              sc.deal_states);
    EXPECT_EQ(rev() - start, sc.revision_gain);
    if (sc.extra) sc.extra(fx, ids);
  }
}

TEST(SaleDeduction, InputLimitsAndRowsCreatedAfterTheSale) {
  testing::StoreFixture fx;
  auto in = [](std::function<void(SaleSyncInput&)> edit) {
    SaleSyncInput s{"lab-main", "acct-1", "auto", {sale("1", "A", "M")}, {}};
    edit(s);
    return s;
  };
  struct {
    const char* what;
    SaleSyncInput input;
  } bad[] = {
      {"mode", in([](auto& s) { s.mode = "Auto"; })},
      {"account of 129 bytes", in([](auto& s) { s.account = std::string(129, 'a'); })},
      {"account with a period", in([](auto& s) { s.account = "a.b"; })},
      {"200,001 observations", in([](auto& s) { s.observations.resize(200001, sale("1", "A", "M")); })},
      {"201 answers", in([](auto& s) { s.answers.resize(201, SaleAnswer{"selling:"}); })},
      {"observation key selling:", in([](auto& s) { s.observations[0].trade_key = "selling:"; })},
  };
  for (auto& b : bad) EXPECT_EQ(sale_sync(fx.store, b.input).error().code, "INVALID_INPUT") << b.what;
  EXPECT_TRUE(sale_sync(fx.store, in([](auto& s) { s.answers = {{"selling:", true}}; })));
  EXPECT_EQ(sale_sync(fx.store, in([](auto& s) { s.workspace = "x"; })).error().code, "INVALID_WORKSPACE");

  // A row registered (Korean day) after the sale day is not used for it.
  fx.advance(std::chrono::hours(24 * 3));
  ASSERT_TRUE(create_item(fx.store, "lab-main", "create-0001",
                          {"row", "A", "M", 1, std::nullopt, "2026-01-01", "", "", std::nullopt}));
  auto r = sale_sync(fx.store, {"lab-main", "acct-1", "auto", {sale("9", "A", "M", "2026-03-04")}, {}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->deducted, 0);
  EXPECT_EQ(sale_normal_form("  DD1391-100\u3000"), "dd1391-100");
  EXPECT_EQ(sale_normal_form("ÄB"), "äb");
  EXPECT_EQ(sale_normal_form(" ΟΔΟΣ "), "οδοσ");
}

}  // namespace
}  // namespace nivra::core
