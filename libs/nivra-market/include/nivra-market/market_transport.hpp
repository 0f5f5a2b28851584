#pragma once
// The market library's way to the marketplace: one interface with the session's
// identity, list page reads, ask reads, change preparation and price writes. The only
// implementation in this program is the synthetic marketplace of the self-check.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "nivra-market/market_errors.hpp"
#include "nivra-market/market_records.hpp"

namespace nivra::market {

// An ask as the marketplace reports it.
struct MarketplaceAsk {
  std::string ask_id;
  std::string product_id;
  std::string option;
  std::uint64_t price = 0;
  bool owned = false;
  friend bool operator==(const MarketplaceAsk&, const MarketplaceAsk&) = default;
};

// One list page asked of a transport. A replay reads a saved page a second time; it is
// not a collection page and transports do not count it as one.
struct PageRequest {
  MarketRunRecord run;
  std::string category;
  std::optional<std::string> cursor;
  std::uint32_t page = 1;
  bool replay = false;
};

class MarketTransport {
 public:
  virtual ~MarketTransport() = default;
  // The identity of the session (bound = false when there is none).
  virtual MarketResult<MarketBinding> identity() = 0;
  virtual MarketResult<PageResponse> read_page(const PageRequest& request) = 0;
  virtual MarketResult<MarketplaceAsk> read_ask(std::string_view ask_id) = 0;
  // Prepares a price change; returns its request id.
  virtual MarketResult<std::string> prepare(const AskPriceChange& change) = 0;
  // Writes the prepared price to the ask; true when the marketplace accepted it.
  virtual MarketResult<bool> patch(std::string_view ask_id) = 0;
};

}  // namespace nivra::market
