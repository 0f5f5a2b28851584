#pragma once
// The decoders of the identity-bracketed reads whose replies the reads read
// themselves: the account reply (the default shipping address and memo), one
// inventory item, and the highest buy bid of a transaction-history summary.
// They take the reply body and answer the value or why it did not decode; the
// bracketed read frame logs and fails accordingly.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "browser/chrome_failure.hpp"

namespace nivra::app {

// Why a reply did not decode: the failure's code, and whether the reply goes to
// the read reply log as an unparsable one.
struct ReadDecodeRefusal {
  ChromeFailureKind code = ChromeFailureKind::kInvalidResponse;
  bool logged = true;
  friend bool operator==(const ReadDecodeRefusal&, const ReadDecodeRefusal&) = default;
};
template <class T>
using ReadDecoded = std::expected<T, ReadDecodeRefusal>;

// An id in a marketplace reply: a non-negative JSON integer other than 0, or a
// string of 1 to 20 ASCII digits without a leading zero whose value fits 64 bits
// and is not 0. Anything else (floats, signs, "0123", 21 digits) is no id.
std::optional<std::uint64_t> json_id_value(const nlohmann::json& value);

// The account's default shipping memo.
struct StockMemo {
  std::uint64_t id = 0;
  std::int64_t type = 0;
  std::string description;
  bool is_default = true;
  friend bool operator==(const StockMemo&, const StockMemo&) = default;
};
// The description a memo without one reads as.
inline constexpr std::string_view kStockMemoNoRequest = "요청사항 없음";

// Whether a memo may serve as a storage request's return shipping memo: its id
// is not 0, and its description (not trimmed; empty passes) has at most 200
// characters and no control character (U+0000..U+001F, U+007F..U+009F).
bool storage_request_text_clean(const StockMemo& memo);

// What the default shipping read answers: the shipping address id and the
// default shipping memo, each only when the reply carries a usable one.
struct AccountDefaults {
  std::optional<std::uint64_t> shipping_address_id;
  std::optional<StockMemo> memo;
  friend bool operator==(const AccountDefaults&, const AccountDefaults&) = default;
};

// One inventory item as the storage-sale cancel reads it.
struct InventoryItemReply {
  std::optional<std::uint64_t> id;
  std::optional<std::string> status;  // 1 to 40 of a-z, 0-9, "_", beginning with a letter
  std::string shape;                  // read_shape_of_reply of the whole reply
  friend bool operator==(const InventoryItemReply&, const InventoryItemReply&) = default;
};

// The highest buy bid of a transaction-history summary.
struct HighestBuyBid {
  enum class Kind : std::uint8_t { kNoBids, kPrice, kUnreadable };
  Kind kind = Kind::kUnreadable;
  std::uint64_t price = 0;  // kPrice only
  friend bool operator==(const HighestBuyBid&, const HighestBuyBid&) = default;
};

// The shape text of a reply: its compact shape summary under a budget of 400
// values, cut to its first 8,000 characters. Never a value of the reply.
std::string read_shape_of_reply(const nlohmann::json& reply);

// The account reply's default shipping address id: the strict reader, then
// "shipping_address" and its "id" by the id rule; anything else is undecodable.
ReadDecoded<std::uint64_t> shipping_address_decode(std::string_view body);

// The account reply's defaults once its user has been checked
// (default_shipping_decode in bracketed_read): the strict reader (undecodable),
// then the address id at "/shipping_address/id" and the memo of
// "default_shipping_memo", both optional. The memo is dropped when the object or
// its id is missing or not an id, when a member has another JSON type, or when it
// fails storage_request_text_clean; the read still succeeds. "shipping_memo_type"
// absent or null is 0, "description" absent or null is kStockMemoNoRequest,
// "is_default" absent or null is true.
ReadDecoded<AccountDefaults> account_defaults_decode(std::string_view body);

// One inventory item: the strict reader (undecodable), then its "id", its
// "status" and its shape text; missing members are no failure.
ReadDecoded<InventoryItemReply> inventory_item_decode(std::string_view body);

// The highest buy bid: the strict reader, then "meta", "transaction_history",
// "bids" and "items" in turn; "items" an array of at most 10,000 elements. Empty
// is kNoBids; otherwise every element an object whose "price" is an integral
// number from 1 to 100,000,000 (a float counts when it has no fraction and its
// magnitude is at most 10^15), and the largest is the price. Anything else is
// kUnreadable, an outcome and not a failure.
HighestBuyBid read_reply_number(std::string_view body);

}  // namespace nivra::app
