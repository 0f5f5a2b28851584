#pragma once
// Which of the seller's selling trades the marketplace has sold, read through the
// effective view with the held stock's row rules: the set of sold asks (for the auto-bid
// runner) and the list of sold or fallen-through selling trades with their sale day (for
// the inventory sale sync).
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "nivra-legacy/effective_view.hpp"
#include "nivra-legacy/ledger_error.hpp"
#include "nivra-legacy/overlay_records.hpp"
#include "nivra-legacy/repository.hpp"
#include "nivra-legacy/scope.hpp"

namespace nivra::legacy {

struct KreamSoldAsk {
  std::string ask_id;
  std::string product_id;
  std::string option;
  friend auto operator<=>(const KreamSoldAsk&, const KreamSoldAsk&) = default;
};

struct KreamSaleRow {
  std::string key;  // kind ":" externalId
  std::string model_code;
  std::string size;
  std::string status;
  std::optional<std::string> sale_day;
  friend bool operator==(const KreamSaleRow&, const KreamSaleRow&) = default;
};

// The calendar day of a text, none where it cannot be read.
std::optional<std::string> ledger_sale_day(std::string_view text);

// Each in a read transaction of its own; empty when the scope has no effective view.
LedgerResult<std::set<KreamSoldAsk>> kream_sold_asks(LegacyStore& store, const LegacyScope& scope,
                                                     const EffectiveViewServices& services = {});
LedgerResult<std::vector<KreamSaleRow>> kream_marketplace_sales(LegacyStore& store, const LegacyScope& scope,
                                                                const EffectiveViewServices& services = {});

}  // namespace nivra::legacy
