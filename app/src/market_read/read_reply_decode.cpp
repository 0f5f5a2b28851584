#include "market_read/read_reply_decode.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

#include "market_read/reply_shape.hpp"
#include "nivra-base/ids.hpp"
#include "nivra-base/json_tree.hpp"
#include "nivra-base/text.hpp"
#include "nivra-market/kream_json.hpp"

namespace nivra::app {

namespace {

using nlohmann::json;
using market::JsonNumberKind;
using market::json_number_kind;

constexpr std::size_t kShapeBudget = 400;
constexpr std::size_t kShapeTextMost = 8'000;
constexpr std::size_t kStatusMost = 40;
constexpr std::size_t kBidsMost = 10'000;
constexpr std::uint64_t kBidPriceMost = 100'000'000;
constexpr double kBidFloatMagnitudeMost = 1e15;

const ReadDecodeRefusal kUndecodable{};

const json* member(const json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// The status word of an inventory item: a lower-case letter, then lower-case
// letters, digits and "_", 40 bytes at most.
std::optional<std::string> status_word(const json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  const std::string& text = value->get_ref<const std::string&>();
  if (text.empty() || text.size() > kStatusMost || text[0] < 'a' || text[0] > 'z') return std::nullopt;
  for (char c : text)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return std::nullopt;
  return text;
}

// A buy bid's price: an integral number from 1 to 100,000,000; a float only
// without a fraction and within 10^15 in magnitude.
std::optional<std::uint64_t> bid_price(const json& item) {
  const json* price = member(item, "price");
  if (price == nullptr) return std::nullopt;
  std::uint64_t value = 0;
  switch (json_number_kind(*price)) {
    case JsonNumberKind::kNonNegative: value = price->get<std::uint64_t>(); break;
    case JsonNumberKind::kFloat: {
      const double d = price->get<double>();
      if (!std::isfinite(d) || std::trunc(d) != d || std::fabs(d) > kBidFloatMagnitudeMost || d < 0)
        return std::nullopt;
      value = static_cast<std::uint64_t>(d);
      break;
    }
    default: return std::nullopt;
  }
  if (value < 1 || value > kBidPriceMost) return std::nullopt;
  return value;
}

// The memo of "default_shipping_memo", or none when it cannot serve.
std::optional<StockMemo> memo_of(const json& reply) {
  const json* object = member(reply, "default_shipping_memo");
  if (object == nullptr || !object->is_object()) return std::nullopt;
  const json* id = member(*object, "id");
  if (id == nullptr) return std::nullopt;
  auto memo_id = json_id_value(*id);
  if (!memo_id) return std::nullopt;
  StockMemo memo;
  memo.id = *memo_id;
  if (const json* type = member(*object, "shipping_memo_type"); type != nullptr && !type->is_null()) {
    const JsonNumberKind kind = json_number_kind(*type);
    if (kind == JsonNumberKind::kNegative) {
      memo.type = type->get<std::int64_t>();
    } else if (kind == JsonNumberKind::kNonNegative &&
               type->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
      memo.type = static_cast<std::int64_t>(type->get<std::uint64_t>());
    } else {
      return std::nullopt;
    }
  }
  memo.description = std::string(kStockMemoNoRequest);
  if (const json* text = member(*object, "description"); text != nullptr && !text->is_null()) {
    if (!text->is_string()) return std::nullopt;
    memo.description = text->get<std::string>();
  }
  if (const json* flag = member(*object, "is_default"); flag != nullptr && !flag->is_null()) {
    if (!flag->is_boolean()) return std::nullopt;
    memo.is_default = flag->get<bool>();
  }
  if (!storage_request_text_clean(memo)) return std::nullopt;
  return memo;
}

}  // namespace

std::optional<std::uint64_t> json_id_value(const json& value) {
  if (value.is_string()) return base::decimal_id_u64(value.get_ref<const std::string&>());
  if (json_number_kind(value) != JsonNumberKind::kNonNegative) return std::nullopt;
  const auto id = value.get<std::uint64_t>();
  return id == 0 ? std::nullopt : std::optional<std::uint64_t>(id);
}

bool storage_request_text_clean(const StockMemo& memo) {
  return memo.id != 0 && base::clean_text(memo.description, base::kCleanTextMaxChars);
}

std::string read_shape_of_reply(const json& reply) {
  std::size_t budget = kShapeBudget;
  std::string text = base::json_tree_compact(json_shape_summary(reply, 0, budget));
  // The summary holds ASCII only (type names and plain field names), so bytes
  // are characters here.
  if (text.size() > kShapeTextMost) text.resize(kShapeTextMost);
  return text;
}

ReadDecoded<std::uint64_t> shipping_address_decode(std::string_view body) {
  auto reply = market::kream_reply_json_parse(body);
  if (!reply) return std::unexpected(kUndecodable);
  const json* address = member(*reply, "shipping_address");
  const json* id = address == nullptr ? nullptr : member(*address, "id");
  auto value = id == nullptr ? std::nullopt : json_id_value(*id);
  if (!value) return std::unexpected(kUndecodable);
  return *value;
}

ReadDecoded<AccountDefaults> account_defaults_decode(std::string_view body) {
  auto reply = market::kream_reply_json_parse(body);
  if (!reply) return std::unexpected(kUndecodable);
  AccountDefaults defaults;
  if (const json* address = member(*reply, "shipping_address"); address != nullptr)
    if (const json* id = member(*address, "id"); id != nullptr) defaults.shipping_address_id = json_id_value(*id);
  defaults.memo = memo_of(*reply);
  return defaults;
}

ReadDecoded<InventoryItemReply> inventory_item_decode(std::string_view body) {
  auto reply = market::kream_reply_json_parse(body);
  if (!reply) return std::unexpected(kUndecodable);
  InventoryItemReply item;
  if (const json* id = member(*reply, "id"); id != nullptr) item.id = json_id_value(*id);
  item.status = status_word(member(*reply, "status"));
  item.shape = read_shape_of_reply(*reply);
  return item;
}

HighestBuyBid read_reply_number(std::string_view body) {
  const HighestBuyBid unreadable{};
  auto reply = market::kream_reply_json_parse(body);
  if (!reply) return unreadable;
  const json* items = &*reply;
  for (const char* name : {"meta", "transaction_history", "bids", "items"}) {
    items = member(*items, name);
    if (items == nullptr) return unreadable;
  }
  if (!items->is_array() || items->size() > kBidsMost) return unreadable;
  if (items->empty()) return {HighestBuyBid::Kind::kNoBids, 0};
  std::uint64_t highest = 0;
  for (const json& item : *items) {
    auto price = item.is_object() ? bid_price(item) : std::nullopt;
    if (!price) return unreadable;
    highest = std::max(highest, *price);
  }
  return {HighestBuyBid::Kind::kPrice, highest};
}

}  // namespace nivra::app
