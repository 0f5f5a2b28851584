#include <gtest/gtest.h>

#include "nivra-market/kream_row.hpp"
#include "test_support.hpp"

namespace nm = nivra::market;
using nm::MarketCategory;
using nm::NormalizeFailure;
using nm::testing::json;

namespace {

template <class F>
std::vector<nm::KreamFieldNote> in_note_mode(F&& body) {
  nm::kream_field_notes_begin();
  body();
  return nm::kream_field_notes_take();
}

constexpr auto kBidding = MarketCategory::kSellingBidding;
constexpr auto kPending = MarketCategory::kSellingPending;
constexpr auto kShipped = MarketCategory::kInventoryShipped;
constexpr auto kInStock = MarketCategory::kInventoryInStock;

}  // namespace

TEST(KreamStatus, Vocabulary) {
  struct Case {
    const char* text;
    MarketCategory category;
    std::optional<std::string> word;
  };
  const Case cases[] = {
      {"  Bidding ", kBidding, "bid"},  {"  Bidding ", kShipped, "bid"},       {"LIVE", kInStock, "bid"},
      {"LIVE", kBidding, std::nullopt}, {"판매 입찰중", kPending, "bid"},        {"판매 입찰중", kShipped, std::nullopt},
      {"정산 대기", kShipped, "sale"},    {"정산대기", kShipped, std::nullopt},    {"Expired", kInStock, "storage_expired"},
      {"Expired", kShipped, std::nullopt}, {"in transit", kShipped, "warehouse_moving"},
      {"in_transit", kBidding, std::nullopt}, {"판매자 지급 완료", kShipped, "settled"},
  };
  for (const auto& c : cases) EXPECT_EQ(nm::kream_status_word(c.text, c.category), c.word) << c.text;
}

TEST(KreamStatus, Readings) {
  auto expired = nm::kream_status_read(json(R"({"status":"Expired"})"), kInStock).value();
  EXPECT_EQ(expired.status, "storage_expired");
  auto labelled = nm::kream_status_read(
      json(R"({"label_item":{"items":[{"text_element":{"default_variation":{"text":"Expired"}}}]}})"), kInStock).value();
  EXPECT_EQ(labelled.status, std::nullopt);
  EXPECT_EQ(labelled.text, "Expired");
  EXPECT_TRUE(labelled.from_label);
  auto coded = nm::kream_status_read(json(R"({"status":{"code":"shipped"}})"), kShipped).value();
  EXPECT_EQ(coded.status, "shipping_completed");
  EXPECT_EQ(coded.text, "shipped");
  auto number = nm::kream_status_read(json(R"({"status":3})"), kShipped).value();
  EXPECT_EQ(number.status, std::nullopt);
  EXPECT_EQ(number.text, std::string("\0number", 7));
  nm::KreamStatusReading display;
  auto notes = in_note_mode([&] { display = nm::kream_status_read(json(R"({"status_display":"검수중"})"), kShipped).value(); });
  EXPECT_EQ(display.status, "inspecting");
  EXPECT_FALSE(display.from_label);
  EXPECT_EQ(notes, (std::vector<nm::KreamFieldNote>{
                       {"status_display.text", "text:3", "object", "PARENT_NOT_OBJECT_IGNORED"}}));
  EXPECT_EQ(nm::kream_status_read(json(R"({"label_item":{"items":{"labels":"x"}}})"), kShipped).error(),
            NormalizeFailure::kEnvelopeInvalid);
}

TEST(KreamIdentity, AskIdAliasesAndActions) {
  auto agreed = nm::kream_row_identity(
      json(R"({"order_id":"ask-77","ask_id":77,"actions":[{"url":"https://kream.co.kr/my/selling/77?tab=1"}]})"),
      kBidding, std::nullopt);
  ASSERT_TRUE(agreed);
  EXPECT_EQ(agreed->ask_id, "77");
  ASSERT_EQ(agreed->references.size(), 3u);
  EXPECT_EQ(agreed->references[2], (nm::Reference{"77", "action_order", 0, 0}));

  const auto conflict = json(R"({"order_id":"A-SW77","ask_id":78})");
  EXPECT_EQ(nm::kream_row_identity(conflict, kBidding, std::nullopt).error(), NormalizeFailure::kAliasesConflict);
  in_note_mode([&] {
    EXPECT_EQ(nm::kream_row_identity(conflict, kBidding, std::nullopt).error(), NormalizeFailure::kAliasesConflict);
  });

  const auto action_conflict = json(R"({"ask_id":77,"actions":[{"parameters":{"ask_id":[78]}}]})");
  EXPECT_EQ(nm::kream_row_identity(action_conflict, kBidding, std::nullopt).error(), NormalizeFailure::kAliasesConflict);
  std::optional<nm::KreamRowIdentity> noted;
  auto notes = in_note_mode([&] { noted = nm::kream_row_identity(action_conflict, kBidding, "90").value(); });
  EXPECT_EQ(noted->ask_id, "90");  // neither value is kept; the caller's fallback stands
  EXPECT_EQ(notes.at(0).path, "order_id/order_no/ask_id/actions");

  EXPECT_EQ(nm::kream_row_identity(json(R"({"actions":[{"parameters":{"ask_oid":["a","b"]}}]})"), kBidding, std::nullopt)
                .error(),
            NormalizeFailure::kAliasesConflict);
  std::string many = R"({"actions":[)";
  for (int i = 0; i < 65; ++i) many += i ? ",{}" : "{}";
  many += "]}";
  EXPECT_EQ(nm::kream_row_identity(json(many), kBidding, std::nullopt).error(), NormalizeFailure::kEnvelopeInvalid);
}

TEST(KreamIdentity, StoragePrefixOptionListedAskAndLayout) {
  EXPECT_TRUE(nm::kream_row_identity(json(R"({"storage_id":"A-SW77","ask_id":77})"), kShipped, std::nullopt));
  EXPECT_EQ(nm::kream_row_identity(json(R"({"storage_id":"A-SW77","ask_id":78})"), kShipped, std::nullopt).error(),
            NormalizeFailure::kReferenceInvalid);
  auto notes = in_note_mode([&] {
    auto id = nm::kream_row_identity(json(R"({"storage_id":"A-SW77"})"), kShipped, std::nullopt).value();
    EXPECT_EQ(id.storage_id, "A-SW77");  // kept
  });
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].path, "oid/receipt_number/storage_id/inventory_id");

  EXPECT_EQ(nm::kream_row_identity(json(R"({"option":{"name_display":"270"}})"), kShipped, std::nullopt)->option, "270");
  const auto numeric = json(R"({"option":270,"product_option":{"name_display":"275"}})");
  EXPECT_EQ(nm::kream_row_identity(numeric, kShipped, std::nullopt).error(), NormalizeFailure::kEnvelopeInvalid);
  in_note_mode([&] { EXPECT_EQ(nm::kream_row_identity(numeric, kShipped, std::nullopt)->option, "275"); });

  const auto stock = json(R"({"id":55,"order_no":"ask-55"})");
  EXPECT_EQ(nm::kream_row_identity(stock, kInStock, std::nullopt)->listed_ask, "55");
  EXPECT_EQ(nm::kream_row_identity(stock, kShipped, std::nullopt)->listed_ask, std::nullopt);
  EXPECT_EQ(nm::kream_row_identity(json(R"({"id":55,"order_no":"ask-55","order_id":"ask-56"})"), kInStock, std::nullopt)
                ->listed_ask,
            std::nullopt);

  auto empty_status = nm::kream_row_identity(json(R"({"status":{}})"), kShipped, std::nullopt).value();
  EXPECT_FALSE(empty_status.status->text);
  EXPECT_TRUE(empty_status.status_member_unread);

  EXPECT_TRUE(nm::kream_layout_check(json(R"({"display_type":"product_list_info_action","type":"ProductListInfoActionSDItem"})")));
  EXPECT_EQ(nm::kream_layout_check(json(R"({"display_type":"product_list_info_action","type":"Other"})")).error(),
            NormalizeFailure::kLayoutUnsupported);
}
