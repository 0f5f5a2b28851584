#pragma once
// Trades the ledger cannot confirm: the asks that the newest whole-listing readings left
// unresolved and that no later observation resolved. Once per read the effective view is
// turned into four sets; a trade is then tested against them, and the units tied to
// unconfirmed trades are found through the scope's merged sales and reference records.
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "nivra-legacy/effective_view.hpp"

namespace nivra::legacy {

struct UnconfirmedTradeSets {
  std::uint64_t unresolved_ask_count = 0;
  std::set<TradeKey> ask_linked_trades;    // supported trades whose observation names an unresolved ask
  std::set<TradeKey> unresolved_ask_keys;  // the unresolved asks themselves
  std::set<TradeKey> supported_trade_keys;  // every trade with overlay support
  friend bool operator==(const UnconfirmedTradeSets&, const UnconfirmedTradeSets&) = default;
};

// The sets of the scope, in the caller's transaction. Empty without the whole-listing
// table (the scope is not checked then) or when no stored receipt of the scope mentions
// unresolved asks; otherwise built from the effective view (its errors returned).
LedgerResult<UnconfirmedTradeSets> overlay_unconfirmed_trades_read(LegacyStore& store, const LegacyScope& scope,
                                                                   const EffectiveViewServices& services = {});
// The sets of an effective view already built.
UnconfirmedTradeSets overlay_unconfirmed_sets_from(const EffectiveView& view);

// The ask-linked trades and the unresolved asks that have no overlay support.
std::set<TradeKey> overlay_unconfirmed_keys(const UnconfirmedTradeSets& sets);

// Whether one trade is unconfirmed: its own supporting observation names an unresolved
// ask, or it has no support and it, or the ask its "A-XY1234" style id carries, is one.
bool overlay_trade_unconfirmed(const UnconfirmedTradeSets& sets, std::string_view kind, std::string_view external_id);

// The digits of an ask-coded external id ("A-", two capital letters, digits), if it is one.
std::optional<std::string_view> ask_coded_digits(std::string_view external_id);

// The unit ids of the merged "sales" and "externalRefs" records of unconfirmed trades:
// records of an unresolved ask's ask-coded trades without support, and records of the
// unconfirmed keys. A matched body that does not read is INVALID_DATA; STORAGE_ERROR.
LedgerResult<std::set<std::string>> overlay_unconfirmed_unit_ids(LegacyStore& store, std::string_view scope_key,
                                                                 std::string_view merged_sql,
                                                                 const std::set<TradeKey>& unconfirmed,
                                                                 const std::set<TradeKey>& unresolved_asks,
                                                                 const std::set<TradeKey>& supported);

// The same for the manual consumer view: empty when nothing is unconfirmed (the scope is
// not checked then).
LedgerResult<std::set<std::string>> overlay_consumer_unconfirmed_units(LegacyStore& store, const LegacyScope& scope,
                                                                       const UnconfirmedTradeSets& sets);

// The trades of the scope's merged sales records that overlay_trade_unconfirmed names,
// in the caller's transaction (the sales view's unresolved trades): empty when nothing
// is unconfirmed; the errors of the sets' read, STORAGE_ERROR.
LedgerResult<std::set<TradeKey>> overlay_unconfirmed_sale_trades(LegacyStore& store, const LegacyScope& scope);

}  // namespace nivra::legacy
