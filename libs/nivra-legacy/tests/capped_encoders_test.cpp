#include "nivra-legacy/capped_encoders.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace nivra::legacy {
namespace {

// Each encoder with a record whose one growable text is `fill` bytes long.
struct Encoder {
  const char* name;
  std::function<LedgerResult<std::string>(std::size_t fill)> encode;
};

TEST(CappedEncoders, PassAtTheCapAndFailOneByteOver) {
  const std::vector<Encoder> encoders = {
      {"ExternalRef", [](std::size_t n) { return external_ref_encode_capped({"selling", std::string(n, 'e'), "u"}); }},
      {"TemplateRow", [](std::size_t n) { TemplateRow r{.row_id = std::string(n, 'r')}; return template_row_encode_capped(r); }},
      {"PhysicalUnit", [](std::size_t n) {
         PhysicalUnit u{.unit_id = "u", .product_name = std::string(n, 'p'), .status = "in_stock"};
         u.inspection_mark = true;
         return physical_unit_encode_capped(u);
       }},
      {"RequestRecord", [](std::size_t n) { return request_record_encode_capped({"q", "h", {std::string(n, 'u')}}); }},
      {"ImportRow", [](std::size_t n) { return import_row_encode_capped({"f", std::string(n, 's'), -1, {}}); }},
  };
  for (const auto& e : encoders) {
    const std::size_t overhead = e.encode(0).value().size();
    auto at_cap = e.encode(kLedgerBodyLimit - overhead);
    ASSERT_TRUE(at_cap) << e.name;
    EXPECT_EQ(at_cap->size(), kLedgerBodyLimit) << e.name;
    EXPECT_EQ(*at_cap, e.encode(kLedgerBodyLimit - overhead).value()) << e.name;  // same bytes every time
    auto over = e.encode(kLedgerBodyLimit - overhead + 1);
    ASSERT_FALSE(over) << e.name;
    EXPECT_EQ(over.error().code, kLimitExceeded) << e.name;
  }
  // Not UTF-8: INVALID_DATA, not the cap.
  auto bad = external_ref_encode_capped({"selling", "\xff", "u"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, kInvalidData);
}

}  // namespace
}  // namespace nivra::legacy
