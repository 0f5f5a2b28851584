#pragma once
// Competitor quotes: the other sellers' asks for one product option, read from the
// marketplace's transaction-history summary — the lowest competing price and units
// (leaving the seller's own unit out), or the lowest ask and the latest sale price.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "nivra-market/kream_json.hpp"

namespace nivra::market {

struct CompetitorQuoteRequest {
  std::string option;       // trimmed, 1 to 64 bytes
  std::string option_path;  // the option as written in the URL
  std::uint64_t product_id = 0;
  std::uint64_t own_price = 0;  // 0 when the request has no own ask
  bool immediate = false;       // immediate-delivery (storage) lane
  friend bool operator==(const CompetitorQuoteRequest&, const CompetitorQuoteRequest&) = default;
};

struct CompetitorQuote {
  std::optional<std::uint64_t> lowest_price;
  std::uint64_t quantity = 0;
  CompetitorQuoteRequest request;
};

struct ProductSizeQuote {
  std::optional<std::uint64_t> recent_trade_price;
  std::optional<std::uint64_t> lowest_ask;
  CompetitorQuoteRequest request;
};

enum class QuoteReadFailure : std::uint8_t { kQuoteInvalid = 1, kQuoteTooLarge = 2 };

struct CompetitorAskItem {
  std::uint64_t price = 0;
  bool immediate = false;
  std::uint64_t quantity = 0;
};

// None when the request is refused (no detail).
std::optional<CompetitorQuoteRequest> competitor_quote_request_new(std::uint64_t product_id, std::string_view option,
                                                                   std::uint64_t own_price, bool immediate);
std::optional<CompetitorQuoteRequest> competitor_quote_request_plain(std::uint64_t product_id, std::string_view option);
// The summary URL under `api_origin` (the HTTPS origin of the API host, no final "/").
std::string competitor_quote_request(std::string_view api_origin, const CompetitorQuoteRequest& request);
std::expected<CompetitorQuote, QuoteReadFailure> competitor_quote_parse(std::string_view reply,
                                                                        const CompetitorQuoteRequest& request);
std::expected<ProductSizeQuote, QuoteReadFailure> competitor_quote_items(std::string_view reply,
                                                                         const CompetitorQuoteRequest& request);
std::expected<CompetitorAskItem, QuoteReadFailure> competitor_ask_item_read(const Json& item);

}  // namespace nivra::market
