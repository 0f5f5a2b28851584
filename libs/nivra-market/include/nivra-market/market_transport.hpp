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
#include "nivra-market/owned_asks.hpp"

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

// A transport as the ask-price change journal's port: the session identity is its
// binding, an ask it reports owned is active (a price above 2^63 - 1 is INVALID_DATA),
// and a send is the price write of the prepared change (the request id and key stay
// with the journal; the transport keeps what it prepared).
class TransportAskPort final : public MarketAskPort {
 public:
  explicit TransportAskPort(MarketTransport& transport) : transport_(transport) {}
  MarketResult<MarketBinding> binding() override;
  MarketResult<LiveAsk> read_ask(std::string_view ask_id) override;
  MarketResult<std::string> prepare_change(const AskPriceChange& change) override;
  MarketResult<bool> send_change(std::string_view ask_id, std::string_view request_id,
                                 std::string_view request_key) override;

 private:
  MarketTransport& transport_;
};

}  // namespace nivra::market
