#include "nivra-legacy/ledger_error.hpp"

#include <gtest/gtest.h>

#include "nivra-legacy/ledger_checks.hpp"

namespace nivra::legacy {
namespace {

constexpr std::string_view kGeneric = "이전 자료를 읽거나 저장하지 못했습니다. 선택한 복사본을 확인해 주세요.";

TEST(LedgerError, MessagesComeFromTheLedgerTableByExactCode) {
  struct Case {
    std::string_view code;
    std::string_view message;
  };
  const Case cases[] = {
      {"CANCELLED", "이전을 중단했습니다. 저장된 원장은 바뀌지 않았습니다."},
      {"OUTBOX_CORRUPT", "보관한 이전 요청을 대조하지 못했습니다. 원래 요청은 유지했습니다."},
      {"RESTORE_FENCE_REQUIRED", "복원 요청의 현재 권한을 확인하지 못해 저장을 보류했습니다."},
      {"STORAGE_ERROR", kGeneric},
      {"TARGET_NOT_FOUND", kGeneric},
      {"cancelled", kGeneric},
      {"CANCELLED ", kGeneric},
      {"CANCELLED\n", kGeneric},
      {"", kGeneric},
  };
  for (const auto& c : cases) {
    const LedgerError e = ledger_error_new(c.code);
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.message, c.message) << c.code;
  }
  EXPECT_EQ(ledger_error_new("TARGET_NOT_STONELEAF").message, "새 Stoneleaf 전용 이전 원장만 적용 대상으로 사용할 수 있습니다.");
}

TEST(LedgerError, ForeignFailuresKeepOnlyTheLedgerCode) {
  EXPECT_EQ(ledger_error_storage().code, "STORAGE_ERROR");
  EXPECT_EQ(ledger_error_invalid_data().code, "INVALID_DATA");
  EXPECT_EQ(ledger_error_outbox_corrupt_json().code, "OUTBOX_CORRUPT");
  EXPECT_EQ(ledger_error_outbox_corrupt(ledger_error_new("INVALID_DATA")).code, "OUTBOX_CORRUPT");
  std::atomic<bool> flag{false};
  EXPECT_TRUE(ledger_cancel_check(nullptr));
  EXPECT_TRUE(ledger_cancel_check(&flag));
  flag = true;
  EXPECT_EQ(ledger_cancel_check(&flag).error().code, "CANCELLED");
  EXPECT_EQ(archive_cell_text(Cell{std::int64_t{0}}).error().code, "BACKUP_INVALID");
  EXPECT_EQ(archive_cell_text(Cell{std::string()}).value(), "");
}

TEST(LedgerError, InitialSourceTags) {
  EXPECT_TRUE(initial_source_tag_check("nivra-initial-v1:inventory:in_stock"));
  EXPECT_TRUE(initial_source_tag_check("nivra-initial-v2:inventory:shipping_completed"));
  for (std::string_view refused : {"nivra-initial-v2:inventory:bid", "nivra-initial-v1:selling:bid",
                                   "nivra-initial-v2:inventory:in_stock", "NIVRA-initial-v1:inventory:in_stock", ""})
    EXPECT_EQ(initial_source_tag_check(refused).error().code, "OUTBOX_CORRUPT") << refused;
  EXPECT_TRUE(initial_source_tag_writable("nivra-initial-v2:inventory:bid"));
  EXPECT_TRUE(initial_source_tag_writable("nivra-initial-v1:selling:bid"));
  EXPECT_FALSE(initial_source_tag_writable("nivra-initial-v2:selling:bid"));
}

TEST(LedgerChecks, TextAndDigestTexts) {
  EXPECT_TRUE(ledger_text_check(std::string(4096, 'a')));
  EXPECT_FALSE(ledger_text_check(std::string(4097, 'a')));
  std::string korean;
  for (int i = 0; i < 1366; ++i) korean += "가";
  EXPECT_EQ(ledger_text_check(korean).error().code, "INVALID_DATA");
  EXPECT_FALSE(ledger_text_check(std::string("a\0", 2)));

  const std::string hex(64, 'a');
  EXPECT_FALSE(ledger_digest_text_invalid(hex));
  EXPECT_TRUE(ledger_digest_text_invalid(std::string(64, 'A')));
  EXPECT_TRUE(ledger_digest_text_invalid(std::string(63, 'a')));
  EXPECT_TRUE(ledger_digest_text_invalid(std::string(65, 'a')));
  std::string with_g(64, 'a');
  with_g.back() = 'g';
  EXPECT_TRUE(ledger_digest_text_invalid(with_g));
  const std::string digest = ledger_digest_hex("abc");
  EXPECT_EQ(digest, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(LedgerChecks, CalendarDays) {
  struct Case {
    std::string_view text;
    std::optional<std::string_view> day;
  };
  const Case cases[] = {
      {"2024-02-29", "2024-02-29"},
      {"2023-02-29", std::nullopt},
      {"2024-2-29", std::nullopt},
      {"2024/02/29", std::nullopt},
      {"20240229", std::nullopt},
      {"2024-03-31T15:00:00Z", "2024-04-01"},
      {"2024-03-31T14:59:59Z", "2024-03-31"},
      {"2024-03-31 23:30:00+09:00", "2024-03-31"},
      {"2024-03-31T23:30:00", std::nullopt},
  };
  for (const auto& c : cases) {
    auto day = ledger_date_text(c.text);
    if (c.day) {
      ASSERT_TRUE(day) << c.text;
      EXPECT_EQ(*day, *c.day);
    } else {
      ASSERT_FALSE(day) << c.text;
      EXPECT_EQ(day.error().code, "INVALID_DATA");
      EXPECT_FALSE(ledger_date_text_opt(c.text));
    }
  }
}

TEST(LedgerChecks, TextListFindWalksForward) {
  const std::vector<std::string> list = {"x", "y", "x"};
  auto first = ledger_text_list_find(list, 0, "x");
  EXPECT_EQ(first.index, 0u);
  auto second = ledger_text_list_find(list, first.next, "x");
  EXPECT_EQ(second.index, 2u);
  auto none = ledger_text_list_find(list, second.next, "x");
  EXPECT_FALSE(none.index);
  EXPECT_EQ(none.next, list.size());
}

}  // namespace
}  // namespace nivra::legacy
