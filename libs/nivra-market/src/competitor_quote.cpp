#include "nivra-market/competitor_quote.hpp"

#include <map>

#include "nivra-base/text.hpp"

namespace nivra::market {

namespace {

constexpr std::uint64_t kPriceMax = 100'000'000;
constexpr std::uint64_t kSumMax = 1'000'000'000;

std::unexpected<QuoteReadFailure> quote_fail(QuoteReadFailure f) { return std::unexpected(f); }

// Characters of the option as given: no control (below 32 or 127 to 159) and none of
// the five that would change the URL's shape.
bool option_characters_ok(std::string_view option) {
  std::size_t pos = 0;
  while (pos < option.size()) {
    const auto lead = static_cast<unsigned char>(option[pos]);
    const int extra = lead < 0x80 ? 0 : lead < 0xE0 ? 1 : lead < 0xF0 ? 2 : 3;
    char32_t cp = extra == 0 ? lead : lead & (0x3F >> extra);
    for (int i = 1; i <= extra; ++i) cp = (cp << 6) | (static_cast<unsigned char>(option[pos + static_cast<std::size_t>(i)]) & 0x3F);
    pos += static_cast<std::size_t>(extra) + 1;
    if (cp < 32 || (cp >= 127 && cp <= 159)) return false;
    if (cp == '#' || cp == '%' || cp == '/' || cp == '?' || cp == '\\') return false;
  }
  return true;
}

// A URL path segment, percent-encoded as the WHATWG URL Standard does for paths.
std::string path_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    const bool encode = b < 0x21 || b > 0x7E || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' ||
                        c == '`' || c == '{' || c == '}' || c == '^' || c == '/' || c == '%';
    if (encode) {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::optional<std::uint64_t> bounded_integer(const Json& value, std::uint64_t low, std::uint64_t high) {
  if (json_number_kind(value) != JsonNumberKind::kNonNegative) return std::nullopt;
  const auto v = value.get<std::uint64_t>();
  if (v < low || v > high) return std::nullopt;
  return v;
}

const Json* path_of(const Json& root, std::initializer_list<const char*> names) {
  const Json* current = &root;
  for (const char* name : names) {
    if (!current->is_object()) return nullptr;
    auto it = current->find(name);
    if (it == current->end()) return nullptr;
    current = &*it;
  }
  return current;
}

std::expected<Json, QuoteReadFailure> read_asks(std::string_view reply) {
  if (reply.size() > kReplyMaxBytes) return quote_fail(QuoteReadFailure::kQuoteTooLarge);
  auto parsed = kream_reply_json_parse(reply);
  if (!parsed) return quote_fail(QuoteReadFailure::kQuoteInvalid);
  return std::move(*parsed);
}

std::expected<const Json*, QuoteReadFailure> ask_items(const Json& root) {
  const Json* items = path_of(root, {"meta", "transaction_history", "asks", "items"});
  if (!items || !items->is_array()) return quote_fail(QuoteReadFailure::kQuoteInvalid);
  if (items->size() > kReplyMaxElements) return quote_fail(QuoteReadFailure::kQuoteTooLarge);
  return items;
}

}  // namespace

std::optional<CompetitorQuoteRequest> competitor_quote_request_new(std::uint64_t product_id, std::string_view option,
                                                                   std::uint64_t own_price, bool immediate) {
  if (product_id == 0 || own_price < 1 || own_price > kPriceMax) return std::nullopt;
  if (!base::char_count(option) || !option_characters_ok(option)) return std::nullopt;
  const std::string_view trimmed = base::trim_white_space(option);
  if (trimmed.empty() || trimmed.size() > 64 || trimmed == "." || trimmed == "..") return std::nullopt;
  CompetitorQuoteRequest request;
  request.option = std::string(trimmed);
  request.option_path = request.option;
  if (trimmed.size() >= 2 && (trimmed[0] == 'W' || trimmed[0] == 'w') && trimmed[1] >= '0' && trimmed[1] <= '9')
    request.option_path = std::string(trimmed.substr(1));
  request.product_id = product_id;
  request.own_price = own_price;
  request.immediate = immediate;
  return request;
}

std::optional<CompetitorQuoteRequest> competitor_quote_request_plain(std::uint64_t product_id, std::string_view option) {
  auto request = competitor_quote_request_new(product_id, option, 1, false);
  if (request) request->own_price = 0;
  return request;
}

std::string competitor_quote_request(std::string_view api_origin, const CompetitorQuoteRequest& request) {
  std::string url(api_origin);
  for (std::string_view segment : {std::string_view("api"), std::string_view("fetch"), std::string_view("products")})
    url.append("/").append(segment);
  url.append("/").append(std::to_string(request.product_id));
  url.append("/").append(path_segment(request.option_path));
  url.append("/transaction-history-summary");
  return url;
}

std::expected<CompetitorAskItem, QuoteReadFailure> competitor_ask_item_read(const Json& item) {
  if (!item.is_object()) return quote_fail(QuoteReadFailure::kQuoteInvalid);
  auto lane = item.find("is_immediate_delivery_item");
  auto price = item.find("price");
  auto quantity = item.find("quantity");
  if (lane == item.end() || !lane->is_boolean() || price == item.end() || quantity == item.end())
    return quote_fail(QuoteReadFailure::kQuoteInvalid);
  auto p = bounded_integer(*price, 1, kPriceMax);
  auto q = bounded_integer(*quantity, 1, 1'000'000);
  if (!p || !q) return quote_fail(QuoteReadFailure::kQuoteInvalid);
  return CompetitorAskItem{*p, lane->get<bool>(), *q};
}

std::expected<CompetitorQuote, QuoteReadFailure> competitor_quote_parse(std::string_view reply,
                                                                        const CompetitorQuoteRequest& request) {
  auto root = read_asks(reply);
  if (!root) return std::unexpected(root.error());
  auto items = ask_items(*root);
  if (!items) return std::unexpected(items.error());
  std::map<std::uint64_t, std::uint64_t> by_price;
  std::uint64_t total = 0;
  for (const Json& element : **items) {
    auto item = competitor_ask_item_read(element);
    if (!item) return std::unexpected(item.error());
    if (item->immediate != request.immediate) continue;
    std::uint64_t& at_price = by_price[item->price];
    at_price += item->quantity;
    total += item->quantity;
    if (at_price > kSumMax || total > kSumMax) return quote_fail(QuoteReadFailure::kQuoteTooLarge);
  }
  if (auto own = by_price.find(request.own_price); request.own_price != 0 && own != by_price.end()) {
    --total;
    if (--own->second == 0) by_price.erase(own);
  }
  CompetitorQuote quote;
  if (!by_price.empty()) quote.lowest_price = by_price.begin()->first;
  quote.quantity = total;
  quote.request = request;
  return quote;
}

std::expected<ProductSizeQuote, QuoteReadFailure> competitor_quote_items(std::string_view reply,
                                                                         const CompetitorQuoteRequest& request) {
  auto root = read_asks(reply);
  if (!root) return std::unexpected(root.error());
  auto items = ask_items(*root);
  if (!items) return std::unexpected(items.error());
  ProductSizeQuote quote;
  quote.request = request;
  for (const Json& element : **items) {
    auto item = competitor_ask_item_read(element);
    if (!item) return std::unexpected(item.error());
    if (!quote.lowest_ask || item->price < *quote.lowest_ask) quote.lowest_ask = item->price;
  }
  const Json* sales = path_of(*root, {"meta", "transaction_history", "sales", "items"});
  if (sales && !sales->is_null()) {
    if (!sales->is_array()) return quote_fail(QuoteReadFailure::kQuoteInvalid);
    if (sales->size() > kReplyMaxElements) return quote_fail(QuoteReadFailure::kQuoteTooLarge);
    if (!sales->empty() && (*sales)[0].is_object()) {
      auto price = (*sales)[0].find("price");
      if (price != (*sales)[0].end()) quote.recent_trade_price = bounded_integer(*price, 1, kPriceMax);
    }
  }
  return quote;
}

}  // namespace nivra::market
