#include "nivra-legacy/unconfirmed_trades.hpp"

#include "nivra-base/json_reader.hpp"
#include "nivra-legacy/ledger_digest.hpp"
#include "nivra-legacy/ledger_rows.hpp"

namespace nivra::legacy {

namespace {

template <class T>
std::unexpected<LedgerError> err(const T& e) {
  return std::unexpected(e);
}

bool ascii_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// A record key read as a JSON array of exactly two texts.
std::optional<TradeKey> record_key_pair(std::string_view record_key) {
  auto pair = ledger_read_text<std::vector<std::string>>(record_key);
  if (!pair || pair->size() != 2) return std::nullopt;
  return TradeKey{std::move((*pair)[0]), std::move((*pair)[1])};
}

LedgerResult<std::string> body_unit_id(std::string_view kind, std::string_view body) {
  if (kind == "sales") {
    auto sale = ledger_decode<Sale>(body);
    if (!sale) return err(sale.error());
    return std::move(sale->unit_id);
  }
  auto ref = ledger_decode<ExternalRef>(body);
  if (!ref) return err(ref.error());
  return std::move(ref->unit_id);
}

}  // namespace

std::optional<std::string_view> ask_coded_digits(std::string_view id) {
  if (id.size() < 5 || id[0] != 'A' || id[1] != '-' || !ascii_upper(id[2]) || !ascii_upper(id[3]))
    return std::nullopt;
  for (char c : id.substr(4))
    if (!ascii_digit(c)) return std::nullopt;
  return id.substr(4);
}

UnconfirmedTradeSets overlay_unconfirmed_sets_from(const EffectiveView& view) {
  UnconfirmedTradeSets sets;
  sets.unresolved_ask_count = view.unresolved_asks.size();
  for (const auto& [trade, row] : view.market_support) {
    sets.supported_trade_keys.insert(trade);
    if (kream_unresolved_ref_find(row, view.unresolved_asks)) sets.ask_linked_trades.insert(trade);
  }
  for (const auto& [ask, at] : view.unresolved_asks) sets.unresolved_ask_keys.insert(ask);
  return sets;
}

LedgerResult<UnconfirmedTradeSets> overlay_unconfirmed_trades_read(LegacyStore& store, const LegacyScope& scope,
                                                                   const EffectiveViewServices& services) {
  auto table = overlay_whole_table_exists(store);
  if (!table) return err(table.error());
  if (!*table) return UnconfirmedTradeSets{};
  auto key = ledger_scope_key_checked(scope);
  if (!key) return err(key.error());
  auto mentioned = ledger_query_i64(store.db(),
                                    "SELECT EXISTS(SELECT 1 FROM ledger_overlay_whole_receipts WHERE scope_key=?1 AND "
                                    "instr(request_body,'\"unresolvedAskIds\"')>0)",
                                    {*key});
  if (!mentioned) return err(mentioned.error());
  if (mentioned->value_or(0) == 0) return UnconfirmedTradeSets{};
  auto built = overlay_effective_view_build(store, scope, services);
  if (!built) return err(built.error());
  if (!*built) return UnconfirmedTradeSets{};
  return overlay_unconfirmed_sets_from(**built);
}

std::set<TradeKey> overlay_unconfirmed_keys(const UnconfirmedTradeSets& sets) {
  std::set<TradeKey> keys = sets.ask_linked_trades;
  for (const auto& ask : sets.unresolved_ask_keys)
    if (!sets.supported_trade_keys.contains(ask)) keys.insert(ask);
  return keys;
}

bool overlay_trade_unconfirmed(const UnconfirmedTradeSets& sets, std::string_view kind, std::string_view external_id) {
  TradeKey trade{std::string(kind), std::string(external_id)};
  if (sets.ask_linked_trades.contains(trade)) return true;
  if (sets.supported_trade_keys.contains(trade)) return false;
  if (sets.unresolved_ask_keys.contains(trade)) return true;
  auto digits = ask_coded_digits(external_id);
  return digits && sets.unresolved_ask_keys.contains(TradeKey{std::string(kind), std::string(*digits)});
}

LedgerResult<std::set<std::string>> overlay_unconfirmed_unit_ids(LegacyStore& store, std::string_view scope_key,
                                                                 std::string_view merged_sql,
                                                                 const std::set<TradeKey>& unconfirmed,
                                                                 const std::set<TradeKey>& unresolved_asks,
                                                                 const std::set<TradeKey>& supported) {
  const std::string merged(merged_sql);
  const std::string pattern_sql = "SELECT record_key,body FROM (" + merged + ") WHERE record_key LIKE ?3";
  const std::string exact_sql = "SELECT body FROM (" + merged + ") WHERE record_key=?3";
  std::set<std::string> units;
  for (std::string_view kind : {std::string_view("sales"), std::string_view("externalRefs")}) {
    for (const auto& [ask_kind, ask] : unresolved_asks) {
      const std::string pattern = ledger_string_pair_encode(ask_kind, "A-__" + ask);
      auto rows = ledger_query_rows(store.db(), pattern_sql, {scope_key, kind, pattern},
                                    [](const base::Stmt& s) -> base::Result<std::pair<std::string, std::string>> {
                                      auto record_key = s.text(0);
                                      auto body = s.text(1);
                                      if (!record_key || !body) return std::unexpected(ledger_error_storage());
                                      return std::pair{std::move(*record_key), std::move(*body)};
                                    });
      if (!rows) return err(rows.error());
      for (const auto& [record_key, body] : *rows) {
        auto trade = record_key_pair(record_key);
        if (!trade || trade->first != ask_kind) continue;
        auto digits = ask_coded_digits(trade->second);
        if (!digits || *digits != ask || supported.contains(*trade)) continue;
        auto unit = body_unit_id(kind, body);
        if (!unit) return err(unit.error());
        units.insert(std::move(*unit));
      }
    }
    for (const auto& [trade_kind, external_id] : unconfirmed) {
      auto body = ledger_query_text(store.db(), exact_sql,
                                    {scope_key, kind, ledger_string_pair_encode(trade_kind, external_id)});
      if (!body) return err(body.error());
      if (!*body) continue;
      auto unit = body_unit_id(kind, **body);
      if (!unit) return err(unit.error());
      units.insert(std::move(*unit));
    }
  }
  return units;
}

LedgerResult<std::set<std::string>> overlay_consumer_unconfirmed_units(LegacyStore& store, const LegacyScope& scope,
                                                                       const UnconfirmedTradeSets& sets) {
  if (sets.ask_linked_trades.empty() && sets.unresolved_ask_keys.empty()) return std::set<std::string>{};
  auto key = ledger_scope_key_checked(scope);
  if (!key) return err(key.error());
  return overlay_unconfirmed_unit_ids(store, *key, overlay_merged_records_sql(), overlay_unconfirmed_keys(sets),
                                      sets.unresolved_ask_keys, sets.supported_trade_keys);
}

LedgerResult<std::set<TradeKey>> overlay_unconfirmed_sale_trades(LegacyStore& store, const LegacyScope& scope) {
  auto sets = overlay_unconfirmed_trades_read(store, scope);
  if (!sets) return err(sets.error());
  std::set<TradeKey> trades = overlay_unconfirmed_keys(*sets);
  if (sets->unresolved_ask_keys.empty()) return trades;
  auto key = ledger_scope_key_checked(scope);
  if (!key) return err(key.error());
  // Sales keyed by an ask-coded id ("A-", two letters, the ask's digits) without support.
  const std::string sql = "SELECT record_key FROM (" + std::string(overlay_merged_records_sql()) +
                          ") WHERE record_key LIKE ?3";
  for (const auto& [ask_kind, ask] : sets->unresolved_ask_keys) {
    auto keys = ledger_query_rows(store.db(), sql, {*key, "sales", ledger_string_pair_encode(ask_kind, "A-__" + ask)},
                                  [](const base::Stmt& s) { return s.text(0); });
    if (!keys) return err(keys.error());
    for (const auto& record_key : *keys) {
      auto trade = record_key_pair(record_key);
      if (!trade || trade->first != ask_kind || sets->supported_trade_keys.contains(*trade)) continue;
      auto digits = ask_coded_digits(trade->second);
      if (digits && *digits == ask) trades.insert(std::move(*trade));
    }
  }
  return trades;
}

}  // namespace nivra::legacy
