#pragma once
// Marketplace list requests and the list-page reader: the nine list categories, the GET
// request of one list page, and the strict reading of one list reply into a checked
// page envelope with its two digests and the codes of the alias keys it used.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nivra-market/kream_value.hpp"

namespace nivra::market {

// The nine list categories; 0 to 2 are the selling categories, 3 to 8 inventory.
enum class MarketCategory : std::uint8_t {
  kSellingBidding = 0,
  kSellingPending = 1,
  kSellingFinished = 2,
  kInventoryShipmentRequired = 3,
  kInventoryShipped = 4,
  kInventoryInTransit = 5,
  kInventorySoldPending = 6,
  kInventoryPayoutCompleted = 7,
  kInventoryInStock = 8,
};
inline constexpr std::size_t kMarketCategoryCount = 9;
inline constexpr std::array<MarketCategory, kMarketCategoryCount> kAllMarketCategories = {
    MarketCategory::kSellingBidding,        MarketCategory::kSellingPending,
    MarketCategory::kSellingFinished,       MarketCategory::kInventoryShipmentRequired,
    MarketCategory::kInventoryShipped,      MarketCategory::kInventoryInTransit,
    MarketCategory::kInventorySoldPending,  MarketCategory::kInventoryPayoutCompleted,
    MarketCategory::kInventoryInStock};

// The category's name ("selling_bidding"...), its text form in records and stores.
std::string_view market_category_name(MarketCategory category);
// The category named exactly by `name` (byte for byte), or none.
std::optional<MarketCategory> market_category_parse(std::string_view name);
// The category of a byte value 0 to 8, or none.
std::optional<MarketCategory> market_category_from_value(std::uint64_t value);
constexpr std::uint8_t market_category_value(MarketCategory c) { return static_cast<std::uint8_t>(c); }
constexpr bool market_category_is_selling(MarketCategory c) { return market_category_value(c) <= 2; }
// "selling" for the selling categories, "inventory" for the others.
std::string_view market_category_kind(MarketCategory category);
// The collection task that includes the category: "active" or "history".
std::string_view market_category_task(MarketCategory category);
// The categories of a task in value order: "history" gives selling_finished then
// inventory_payout_completed, "active" the other seven; any other text gives none.
std::vector<MarketCategory> market_category_statuses(std::string_view task);

struct ListRequest {
  std::string url;
  std::string_view method;  // always "GET"
};

// The request of one list page: `api_origin` (the HTTPS origin of the marketplace API
// host, without a final "/"), the category's path and query, "&per_page=50&cursor=" and
// the cursor ("1" for the first page). The cursor is inserted as it is: every cursor
// this reader hands out passed kream_read_token_checked.
ListRequest kream_read_list_request(std::string_view api_origin, MarketCategory category,
                                    std::optional<std::string_view> cursor);

enum class ListReadFailure : std::uint8_t {
  kCursorInvalid = 1,
  kTooLarge = 2,
  kInvalidJson = 3,
  kNotObject = 4,
  kRowsMissing = 5,
  kRowInvalid = 6,
  kTooManyRows = 7,
  kCursorMissing = 8,
  kTotalInvalid = 9,
};

// Envelope codes: which alias key carried the rows, cursor and total, and how the
// total was written. kNoTotal stands for "no total" in total_key and total_form.
inline constexpr std::uint8_t kNoTotal = 255;

// One list reply, read and checked. raw_count == rows.size() + skipped_rows.
struct KreamListPage {
  std::optional<std::uint64_t> total;   // at most 10,000
  std::vector<std::string> rows;        // kept rows (objects) as compact JSON text, reply order
  std::optional<std::string> next_cursor;
  std::uint64_t raw_count = 0;          // elements of the reply's row list
  std::uint64_t skipped_rows = 0;       // dropped by the selling-category filter
  std::string material_digest;          // 32 raw bytes
  std::string rows_digest;              // 32 raw bytes
  bool aliases_agree = false;
  std::uint8_t rows_key = 0;            // 0 items, 1 data, 2 results
  std::uint8_t total_key = kNoTotal;    // 0 total, 1 count, 2 pagination.total
  std::uint8_t total_form = kNoTotal;   // 0 plain integer, 1 fraction/exponent, 2 digit string
  std::uint8_t cursor_key = 0;          // 0 next_cursor, 2 nextPageToken, 3/4 inside pagination
};

// Reads one list reply of `category`. Pure; a failure leaves nothing behind.
std::expected<KreamListPage, ListReadFailure> kream_read_list_page(MarketCategory category,
                                                                   std::string_view reply);

// The kept row at `index` as a value (a null value for text that does not read, which
// the reader never keeps).
Json kream_list_page_row(const KreamListPage& page, std::size_t index);

// A copy of a cursor or marketplace identifier of 1 to 256 bytes, each a digit, an
// ASCII letter, ".", "_" or "-"; otherwise kCursorInvalid.
std::expected<std::string, ListReadFailure> kream_read_token_checked(std::string_view text);

// The 32-byte material digest of the page as it stands, or none when a row's JSON
// text cannot be written.
std::optional<std::string> kream_list_page_material_digest(const KreamListPage& page);

// True when the aliases agree and a fresh material digest equals material_digest.
bool kream_page_digest_matches(const KreamListPage& page);

}  // namespace nivra::market
