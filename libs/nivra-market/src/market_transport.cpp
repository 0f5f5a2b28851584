#include "nivra-market/market_transport.hpp"

#include <limits>

namespace nivra::market {

MarketResult<MarketBinding> TransportAskPort::binding() { return transport_.identity(); }

MarketResult<LiveAsk> TransportAskPort::read_ask(std::string_view ask_id) {
  auto ask = transport_.read_ask(ask_id);
  if (!ask) return std::unexpected(ask.error());
  if (ask->price > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return market_fail(kInvalidData);
  return LiveAsk{std::move(ask->ask_id), std::move(ask->product_id), std::move(ask->option),
                 static_cast<std::int64_t>(ask->price), ask->owned};
}

MarketResult<std::string> TransportAskPort::prepare_change(const AskPriceChange& change) {
  return transport_.prepare(change);
}

MarketResult<bool> TransportAskPort::send_change(std::string_view ask_id, std::string_view, std::string_view) {
  return transport_.patch(ask_id);
}

}  // namespace nivra::market
