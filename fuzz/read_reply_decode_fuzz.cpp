// Mutated marketplace replies fed to the decoders of the account, inventory item
// and buy-bid reads. No reply may crash them, and what they answer keeps its
// rules: ids are never 0, a kept memo is one a storage request may use, a status
// word is 1 to 40 of a-z, 0-9 and "_" beginning with a letter, the shape text is
// at most 8,000 bytes, and a highest bid lies between 1 and 100,000,000.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "market_read/read_reply_decode.hpp"

namespace {

namespace na = nivra::app;

void check_status(const std::string& status) {
  if (status.empty() || status.size() > 40 || status[0] < 'a' || status[0] > 'z') std::abort();
  for (char c : status)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  if (auto id = na::shipping_address_decode(body); id && *id == 0) std::abort();

  if (auto defaults = na::account_defaults_decode(body)) {
    if (defaults->shipping_address_id == 0u) std::abort();
    if (defaults->memo && !na::storage_request_text_clean(*defaults->memo)) std::abort();
  }

  if (auto item = na::inventory_item_decode(body)) {
    if (item->id == 0u) std::abort();
    if (item->status) check_status(*item->status);
    if (item->shape.empty() || item->shape.size() > 8'000) std::abort();
  }

  const na::HighestBuyBid bid = na::read_reply_number(body);
  if (bid.kind == na::HighestBuyBid::Kind::kPrice && (bid.price < 1 || bid.price > 100'000'000)) std::abort();
  if (bid.kind != na::HighestBuyBid::Kind::kPrice && bid.price != 0) std::abort();
  return 0;
}
