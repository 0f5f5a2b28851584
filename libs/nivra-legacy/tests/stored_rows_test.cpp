#include "nivra-legacy/stored_rows.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "nivra-legacy/ledger_checks.hpp"
#include "overlay_fixture.hpp"
#include "record_table.hpp"

namespace nivra::legacy {
namespace {

TEST(StoredRows, BodyCheckPass) {
  const auto unit = testing::unit_of("u-1");
  const auto body = ledger_encode_plain(unit).value();
  const std::string digest = ledger_digest_hex(body);
  std::string upper = digest;
  std::ranges::transform(upper, upper.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
  const Sale sale{"selling", "A", "u-1", "sold", {}, {}, {}, {}, {}, false};
  const auto sale_body = ledger_encode_plain(sale).value();
  struct Case {
    std::string name;
    std::vector<StoredBodyRow> rows;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"no rows", {}, "ok"},
      {"with and without digest", {{body, digest}, {body, std::nullopt}}, "ok"},
      {"upper-case digest", {{body, upper}}, "RECONCILIATION_FAILED"},
      {"a sale where a unit belongs", {{sale_body, ledger_digest_hex(sale_body)}}, "INVALID_DATA"},
      {"wrong digest before an unreadable body", {{"{", digest}}, "RECONCILIATION_FAILED"},
      {"the first bad row decides", {{body, digest}, {"{", std::nullopt}, {body, upper}}, "INVALID_DATA"},
  };
  for (const auto& c : cases) {
    auto units = stored_unit_rows_decode(c.rows);
    EXPECT_EQ(testing::code_of(units), c.code) << c.name;
    if (units) {
      EXPECT_EQ(units->size(), c.rows.size()) << c.name;
    }
  }
  const std::vector<StoredBodyRow> sales = {{sale_body, std::nullopt}};
  EXPECT_EQ(stored_sale_rows_decode(sales).value(), std::vector{sale});
  const ImportRow row{"f", "s", 3, {}};
  EXPECT_EQ(import_rows_keyed(std::vector{row})[0].first, "[\"f\",\"s\",3]");
}

}  // namespace
}  // namespace nivra::legacy
