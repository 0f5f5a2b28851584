#pragma once
// Small rules the ledger's holdings and review layers share, with their constants.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "nivra-legacy/snapshot.hpp"
#include "nivra-legacy/snapshot_records.hpp"

namespace nivra::legacy {

// Statuses of items still held by the seller.
bool ledger_held_status(std::string_view status);

struct HeldItem {
  std::string_view status;
  std::int64_t time = 0;
  TradeKey key;
};
struct HeldSelection {
  std::optional<std::int64_t> cutoff;          // without one, nothing passes
  std::optional<std::set<TradeKey>> excluded;  // keys left out
  bool held_statuses_only = false;
};
// The item passes when (with the flag) its status is a held status, its time is not later
// than the cutoff, and its key is not excluded.
bool ledger_held_item_passes(const HeldItem& item, const HeldSelection& selection);

struct LedgerTypedReference {
  std::string_view type;
  std::string_view id;
};
// Adds the id of every reference of type "order" or "ask" to `ids`.
void ledger_order_and_ask_ids(std::span<const LedgerTypedReference> references, std::set<std::string>& ids);

struct TradeMatchEntry {
  std::string kind;
  std::string external_id;
  bool flag_present = false;
};
// True when an entry names the trade and carries its flag, or the main entry names it;
// otherwise only when there are no entries, no main entry, and a value is present.
bool ledger_trade_match(const TradeKey& trade, std::span<const TradeMatchEntry> entries,
                        const std::optional<TradeKey>& main, bool value_present);

// The next market state at or after `from` with this kind and external id, and the
// position after it; none (and the end) when there is none.
struct StateFind {
  std::optional<std::size_t> index;
  std::size_t next = 0;
};
StateFind ledger_find_by_kind_external_id(std::span<const MarketState> states, std::size_t from,
                                          std::string_view kind, std::string_view external_id);

}  // namespace nivra::legacy
