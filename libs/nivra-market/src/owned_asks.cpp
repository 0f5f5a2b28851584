#include "nivra-market/owned_asks.hpp"

#include <limits>
#include <utility>

#include "nivra-base/ids.hpp"
#include "nivra-market/kream_fields.hpp"
#include "nivra-market/market_runs.hpp"
#include "nivra-market/rate_state.hpp"
#include "store_query.hpp"

namespace nivra::market {

namespace {

using detail::store_exec;
using detail::store_query_one;

// The money check of a new price: the price, this amount and the price less it must
// each be an amount of money, so a price below it is refused.
constexpr std::int64_t kAskPriceFloorAmount = 6'000;

constexpr std::string_view kOwnedBodySql = "SELECT body FROM market_owned WHERE scope_key=? AND ask_id=?";
constexpr std::string_view kOwnedUpdateSql = "UPDATE market_owned SET body=? WHERE scope_key=? AND ask_id=?";

struct CommandRow {
  std::string request_hash;
  std::string phase;
  std::optional<std::string> result;
};

bool money_amount(std::int64_t v) { return v >= 0 && v <= kMoneyMax; }

bool command_id_bytes(std::string_view text) {
  for (char c : text)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      return false;
  return true;
}

MarketResult<std::optional<CommandRow>> command_row_read(MarketStore& store, std::string_view scope_key,
                                                         std::string_view command_id) {
  return store_query_one(store,
                         "SELECT request_hash,phase,result FROM market_commands WHERE scope_key=? AND command_id=?",
                         {scope_key, command_id}, [](const base::Stmt& s) -> base::Result<CommandRow> {
                           auto hash = s.text(0);
                           if (!hash) return std::unexpected(hash.error());
                           auto phase = s.text(1);
                           if (!phase) return std::unexpected(phase.error());
                           auto result = s.text_opt(2);
                           if (!result) return std::unexpected(result.error());
                           return CommandRow{std::move(*hash), std::move(*phase), std::move(*result)};
                         });
}

// A change as the journal knows it: the scope key, the change's request hash and the
// row stored under its command id, if any.
struct JournalEntry {
  std::string scope_key;
  std::string request_hash;
  std::optional<CommandRow> row;
};

MarketResult<JournalEntry> journal_lookup(MarketStore& store, const MarketScope& scope, const AskPriceChange& change) {
  auto key = market_scope_key(scope);
  if (!key) return std::unexpected(key.error());
  auto hash = market_change_request_hash(scope, change);
  if (!hash) return std::unexpected(hash.error());
  auto row = command_row_read(store, *key, change.command_id);
  if (!row) return std::unexpected(row.error());
  return JournalEntry{std::move(*key), std::move(*hash), std::move(*row)};
}

// The owned ask under the key without scope checks (inside a caller's transaction).
MarketResult<std::optional<OwnedAsk>> owned_row_read(MarketStore& store, std::string_view scope_key,
                                                     std::string_view ask_id) {
  auto body = store_query_one(store, kOwnedBodySql, {scope_key, ask_id}, [](const base::Stmt& s) { return s.text(0); });
  if (!body) return std::unexpected(body.error());
  if (!*body) return std::optional<OwnedAsk>{};
  auto ask = owned_ask_parse(**body);
  if (!ask) return market_fail(kInvalidData);
  return std::optional<OwnedAsk>(std::move(*ask));
}

MarketStatus owned_row_write(MarketStore& store, std::string_view scope_key, const OwnedAsk& ask) {
  const std::string body = owned_ask_serialize(ask);
  if (body.empty()) return market_fail(kInvalidData);
  auto updated = store_exec(store, kOwnedUpdateSql, {body, scope_key, ask.ask_id});
  if (!updated) return std::unexpected(updated.error());
  return {};
}

// The stored receipt of a confirmed command, marked as coming from the journal.
MarketResult<MutationReceipt> stored_receipt(const CommandRow& row) {
  if (!row.result) return market_fail(kOutcomeUncertain);
  auto receipt = mutation_receipt_parse(*row.result);
  if (!receipt) return market_fail(kInvalidData);
  receipt->replayed = true;
  return std::move(*receipt);
}

// The store bound to `scope` and the port's session showing the same identity.
MarketStatus session_check(MarketStore& store, const MarketScope& scope, MarketAskPort& port) {
  if (auto ok = market_scope_bound_check(store.bound, scope); !ok) return ok;
  auto binding = port.binding();
  if (!binding) return std::unexpected(binding.error());
  return market_binding_check(scope, *binding);
}

// The live ask as the session shows it, with session checks before and after reading.
MarketResult<LiveAsk> checked_read(MarketStore& store, const MarketScope& scope, MarketAskPort& port,
                                   std::string_view ask_id) {
  if (auto ok = session_check(store, scope, port); !ok) return std::unexpected(ok.error());
  auto live = port.read_ask(ask_id);
  if (!live) return std::unexpected(live.error());
  if (auto ok = session_check(store, scope, port); !ok) return std::unexpected(ok.error());
  return std::move(*live);
}

bool live_shows(const LiveAsk& live, const AskPriceChange& change, std::int64_t price) {
  return live.active && live.ask_id == change.ask_id && live.product_id == change.product_id &&
         live.option == change.option && live.price == price;
}

MarketStatus policy_check(const AskPriceChange& change, const AskPricePolicy& policy) {
  const bool ok = policy.price_unit >= 1 && change.new_price >= 1 && change.new_price <= policy.max_price &&
                  policy.max_price <= kMoneyMax && change.new_price % policy.price_unit == 0;
  if (!ok) return market_fail(kInvalidData);
  return {};
}

MarketStatus change_texts_check(const AskPriceChange& change) {
  for (const std::string* text : {&change.command_id, &change.ask_id, &change.product_id, &change.option})
    if (auto ok = market_id_text_check(*text); !ok) return ok;
  if (!command_id_bytes(change.command_id)) return market_fail(kInvalidData);
  return {};
}

// The checks of a new command against the stored ask and the open commands of the ask,
// then the "prepared" row, in one immediate transaction.
MarketStatus prepare_command(MarketStore& store, const MarketScope& scope, std::string_view scope_key,
                             const AskPriceChange& change, std::string_view request_hash) {
  auto tx = market_store_begin(store.db);
  if (!tx) return std::unexpected(tx.error());
  auto owned = market_owned_ask_read(store, scope, change.ask_id);
  if (!owned) return std::unexpected(owned.error());
  if (!*owned) return market_fail(kWriteBlocked);
  const OwnedAsk& ask = **owned;
  if (ask.revision != change.expected_revision) return market_fail(kRevisionConflict);
  if (!ask.active || ask.needs_check || ask.product_id != change.product_id || ask.option != change.option)
    return market_fail(kWriteBlocked);
  auto open = store_query_one(
      store, "SELECT EXISTS(SELECT 1 FROM market_commands WHERE scope_key=? AND ask_id=? AND phase<>'confirmed')",
      {scope_key, change.ask_id}, [](const base::Stmt& s) { return s.flag(0); });
  if (!open) return std::unexpected(open.error());
  if (!*open) return market_storage_fail();
  if (**open) return market_fail(kOutcomeUncertain);
  const std::string body = market_change_request_body(scope, change);
  auto inserted = store_exec(store, "INSERT INTO market_commands VALUES(?,?,?,?,?,'prepared',NULL)",
                             {scope_key, change.command_id, change.ask_id, request_hash, body});
  if (!inserted) return std::unexpected(inserted.error());
  return market_store_commit(*tx);
}

// The marketplace steps of a prepared command, up to its settlement.
MarketResult<MutationReceipt> send_prepared(MarketStore& store, const MarketScope& scope,
                                            const AskPriceChange& change, MarketAskPort& port) {
  auto live = checked_read(store, scope, port, change.ask_id);
  if (!live) return std::unexpected(live.error());
  auto owned = market_owned_ask_read(store, scope, change.ask_id);
  if (!owned) return std::unexpected(owned.error());
  if (!*owned) return market_fail(kWriteBlocked);
  const OwnedAsk& ask = **owned;
  if (!live->active || live->ask_id != ask.ask_id || live->product_id != ask.product_id ||
      live->option != ask.option || live->price != ask.price)
    return market_fail(kWriteBlocked);
  if (!money_amount(change.new_price) || !money_amount(kAskPriceFloorAmount) ||
      !money_amount(change.new_price - kAskPriceFloorAmount))
    return market_fail(kInvalidData);

  if (auto ok = session_check(store, scope, port); !ok) return std::unexpected(ok.error());
  auto request_id = port.prepare_change(change);
  if (!request_id) return std::unexpected(request_id.error());
  if (auto ok = market_id_text_check(*request_id); !ok) return std::unexpected(ok.error());
  if (auto ok = session_check(store, scope, port); !ok) return std::unexpected(ok.error());

  auto request_key = base::uuid_v4_text();
  if (!request_key) return market_storage_fail();
  auto confirmed = port.send_change(change.ask_id, *request_id, *request_key);
  if (!confirmed) return std::unexpected(confirmed.error());
  if (!*confirmed) return market_fail(kOutcomeUncertain);

  auto after = checked_read(store, scope, port, change.ask_id);
  if (!after) return std::unexpected(after.error());
  if (!live_shows(*after, change, change.new_price)) return market_fail(kOutcomeUncertain);
  return market_command_settle(store, scope, change.command_id, change.ask_id, change.new_price);
}

}  // namespace

MarketResult<OwnedAsk> market_owned_ask_insert(MarketStore& store, const MarketScope& scope,
                                               const OwnedAskInput& input) {
  if (auto ok = market_scope_bound_check(store.bound, scope); !ok) return std::unexpected(ok.error());
  for (const std::string* text : {&input.ask_id, &input.product_id, &input.option})
    if (auto ok = market_id_text_check(*text); !ok) return std::unexpected(ok.error());
  if (!money_amount(input.price)) return market_fail(kInvalidData);
  if (input.price <= 0 || !input.confirmed) return market_fail(kWriteBlocked);
  OwnedAsk ask{input.ask_id, input.product_id, input.option, input.price, 1, false, true};
  auto key = market_scope_key(scope);
  if (!key) return std::unexpected(key.error());
  const std::string body = owned_ask_serialize(ask);
  if (body.empty()) return market_fail(kInvalidData);
  auto inserted = store_exec(store, "INSERT INTO market_owned VALUES(?,?,?)", {*key, ask.ask_id, body});
  if (!inserted) return std::unexpected(inserted.error());
  return ask;
}

MarketResult<std::optional<OwnedAsk>> market_owned_ask_read(MarketStore& store, const MarketScope& scope,
                                                            std::string_view ask_id) {
  if (auto ok = market_scope_bound_check(store.bound, scope); !ok) return std::unexpected(ok.error());
  auto key = market_scope_key(scope);
  if (!key) return std::unexpected(key.error());
  return owned_row_read(store, *key, ask_id);
}

MarketResult<MutationReceipt> market_ask_price_change(MarketStore& store, const MarketScope& scope,
                                                      const AskPriceChange& change, MarketAskPort& port,
                                                      std::int64_t now, const AskPricePolicy& policy,
                                                      const MarketReadyProbe& ready) {
  auto is_ready = ready(store, scope, now);
  if (!is_ready) return std::unexpected(is_ready.error());
  if (!*is_ready) return market_fail(kCollectionIncomplete);
  if (auto ok = policy_check(change, policy); !ok) return std::unexpected(ok.error());
  if (auto ok = market_store_write_gate(store, scope, now); !ok) return std::unexpected(ok.error());
  if (auto ok = change_texts_check(change); !ok) return std::unexpected(ok.error());
  auto entry = journal_lookup(store, scope, change);
  if (!entry) return std::unexpected(entry.error());
  if (entry->row) {
    if (entry->row->request_hash != entry->request_hash) return market_fail(kCommandConflict);
    if (entry->row->phase == kCommandConfirmed) return stored_receipt(*entry->row);
    return market_fail(kOutcomeUncertain);
  }

  if (auto ok = prepare_command(store, scope, entry->scope_key, change, entry->request_hash); !ok)
    return std::unexpected(ok.error());

  // Prepared: from here on a failure leaves the outcome unproven, so the command is
  // marked unknown before the failure is returned.
  auto receipt = send_prepared(store, scope, change, port);
  if (receipt) return receipt;
  if (auto marked = market_command_mark_unknown(store, scope, change.command_id, change.ask_id); !marked)
    return std::unexpected(marked.error());
  return std::unexpected(receipt.error());
}

MarketResult<MutationReceipt> market_ask_price_reconcile(MarketStore& store, const MarketScope& scope,
                                                         const AskPriceChange& change, MarketAskPort& port) {
  if (auto ok = session_check(store, scope, port); !ok) return std::unexpected(ok.error());
  auto entry = journal_lookup(store, scope, change);
  if (!entry) return std::unexpected(entry.error());
  if (!entry->row) return market_fail(kWriteBlocked);
  if (entry->row->request_hash != entry->request_hash) return market_fail(kCommandConflict);
  if (entry->row->phase == kCommandConfirmed) return stored_receipt(*entry->row);

  auto live = port.read_ask(change.ask_id);
  if (!live) return std::unexpected(live.error());
  if (auto ok = session_check(store, scope, port); !ok) return std::unexpected(ok.error());
  if (!live_shows(*live, change, change.new_price)) return market_fail(kOutcomeUncertain);
  return market_command_settle(store, scope, change.command_id, change.ask_id, change.new_price);
}

MarketResult<MutationReceipt> market_command_settle(MarketStore& store, const MarketScope& scope,
                                                    std::string_view command_id, std::string_view ask_id,
                                                    std::int64_t new_price) {
  if (auto ok = market_scope_bound_check(store.bound, scope); !ok) return std::unexpected(ok.error());
  auto key = market_scope_key(scope);
  if (!key) return std::unexpected(key.error());
  auto tx = market_store_begin(store.db);
  if (!tx) return std::unexpected(tx.error());
  auto owned = owned_row_read(store, *key, ask_id);
  if (!owned) return std::unexpected(owned.error());
  if (!*owned) return market_storage_fail();
  OwnedAsk ask = std::move(**owned);
  if (ask.revision == std::numeric_limits<std::int64_t>::max()) return market_fail(kInvalidData);
  ask.revision += 1;
  ask.needs_check = false;
  ask.price = new_price;
  MutationReceipt receipt{std::string(command_id), std::string(kOperationChangeExisting), std::string(ask_id),
                          std::string(kCommandConfirmed), ask.revision, new_price, false};
  const std::string result = mutation_receipt_serialize(receipt);
  if (result.empty()) return market_fail(kInvalidData);
  if (auto ok = owned_row_write(store, *key, ask); !ok) return std::unexpected(ok.error());
  // A confirmed command never changes again: one settled by another caller meanwhile
  // keeps its receipt, and the ask is not raised a second time.
  auto settled = store_exec(store,
                            "UPDATE market_commands SET phase='confirmed',result=? WHERE scope_key=? AND "
                            "command_id=? AND phase<>'confirmed'",
                            {result, *key, command_id});
  if (!settled) return std::unexpected(settled.error());
  if (*settled != 1) return market_fail(kOutcomeUncertain);
  if (auto ok = market_store_commit(*tx); !ok) return std::unexpected(ok.error());
  return receipt;
}

MarketStatus market_command_mark_unknown(MarketStore& store, const MarketScope& scope, std::string_view command_id,
                                         std::string_view ask_id) {
  auto key = market_scope_key(scope);
  if (!key) return std::unexpected(key.error());
  auto tx = market_store_begin(store.db);
  if (!tx) return std::unexpected(tx.error());
  // A confirmed command keeps its phase, and its ask is not blocked by a stale marking.
  auto marked = store_exec(store,
                           "UPDATE market_commands SET phase='unknown' WHERE scope_key=? AND command_id=? AND "
                           "phase<>'confirmed'",
                           {*key, command_id});
  if (!marked) return std::unexpected(marked.error());
  if (*marked == 0) return {};
  auto owned = owned_row_read(store, *key, ask_id);
  if (!owned) return std::unexpected(owned.error());
  if (*owned) {
    OwnedAsk ask = std::move(**owned);
    ask.needs_check = true;
    if (auto ok = owned_row_write(store, *key, ask); !ok) return ok;
  }
  return market_store_commit(*tx);
}

}  // namespace nivra::market
