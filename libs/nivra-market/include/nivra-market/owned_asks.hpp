#pragma once
// The asks the seller's account owns (one `market_owned` row per scope and ask) and the
// journal of their price changes (`market_commands`). A change is recorded "prepared"
// before anything reaches the marketplace, then becomes "confirmed" with its receipt,
// or "unknown" when its outcome could not be proven. A repeat with the same content
// answers the stored receipt; other content under the same command id is refused; a
// command whose outcome is unknown is never sent again, only reconciled against what
// the marketplace shows. The marketplace is reached only through the caller's port.
//
// Every operation takes the store handle. SQLite failures are STORAGE_ERROR, JSON
// writer or reader failures INVALID_DATA; a transaction is rolled back on any failure.
// No transaction is held while the port is called.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "nivra-market/market_errors.hpp"
#include "nivra-market/market_records.hpp"
#include "nivra-market/repository.hpp"

namespace nivra::market {

inline constexpr std::string_view kCommandConflict = "COMMAND_CONFLICT";
inline constexpr std::string_view kRevisionConflict = "REVISION_CONFLICT";
inline constexpr std::string_view kOutcomeUncertain = "OUTCOME_UNCERTAIN";

inline constexpr std::string_view kCommandPrepared = "prepared";
inline constexpr std::string_view kCommandConfirmed = "confirmed";
inline constexpr std::string_view kCommandUnknown = "unknown";
inline constexpr std::string_view kOperationChangeExisting = "change_existing";

// An ask as the marketplace shows it now.
struct LiveAsk {
  std::string ask_id;
  std::string product_id;
  std::string option;
  std::int64_t price = 0;
  bool active = false;
  friend bool operator==(const LiveAsk&, const LiveAsk&) = default;
};

// The marketplace as the journal sees it. Each operation may fail with a market error,
// which the journal passes on unchanged.
class MarketAskPort {
 public:
  virtual ~MarketAskPort() = default;
  // The identity of the current marketplace session.
  virtual MarketResult<MarketBinding> binding() = 0;
  virtual MarketResult<LiveAsk> read_ask(std::string_view ask_id) = 0;
  // Readies the marketplace write of `change`; returns its request id.
  virtual MarketResult<std::string> prepare_change(const AskPriceChange& change) = 0;
  // Sends the write; true when the marketplace confirmed it. `request_key` is a fresh
  // random version-4 UUID (36 characters, lower case) for every send.
  virtual MarketResult<bool> send_change(std::string_view ask_id, std::string_view request_id,
                                         std::string_view request_key) = 0;
};

// The caller's price rules: prices are multiples of `price_unit` (at least 1) and at
// most `max_price` (1 to 9,000,000,000,000).
struct AskPricePolicy {
  std::int64_t price_unit = 1;
  std::int64_t max_price = 9'000'000'000'000;
};

// Whether the scope is ready at `now` (published active and history lists for this very
// scope); its failures are returned by the change as they are.
using MarketReadyProbe = std::function<MarketResult<bool>(MarketStore&, const MarketScope&, std::int64_t now)>;

// An ask the caller states to be the account's own.
struct OwnedAskInput {
  std::string ask_id;
  std::string product_id;
  std::string option;
  std::int64_t price = 0;
  bool confirmed = false;
};

// Stores a new owned ask (revision 1, needsCheck clear, active) and returns it. The
// scope must be valid and equal the store's bound scope (SCOPE_MISMATCH); the three
// texts are id texts and the price lies in 0..9,000,000,000,000 (INVALID_DATA); a price
// of 0 or a clear `confirmed` is WRITE_BLOCKED. One INSERT outside any transaction: an
// ask already stored for the scope is STORAGE_ERROR.
MarketResult<OwnedAsk> market_owned_ask_insert(MarketStore& store, const MarketScope& scope,
                                               const OwnedAskInput& input);

// The stored owned ask, or none. The same scope checks; a body that is not an OwnedAsk
// is INVALID_DATA.
MarketResult<std::optional<OwnedAsk>> market_owned_ask_read(MarketStore& store, const MarketScope& scope,
                                                            std::string_view ask_id);

// Performs a price change of an owned ask and returns its receipt. In order: the scope
// ready (COLLECTION_INCOMPLETE; the probe's errors), the policy (INVALID_DATA), the
// write gate (the rate decision's code), the texts (INVALID_DATA; the command id only
// ASCII letters, digits, "-" and "_"), then the journal: a stored command with other
// content is COMMAND_CONFLICT, a confirmed one answers its receipt with `replayed` set,
// any other is OUTCOME_UNCERTAIN, and none of these calls the port. A new command needs
// the owned ask at `expectedRevision` (REVISION_CONFLICT), active, without needsCheck,
// of the same product and option (WRITE_BLOCKED), and no other unconfirmed command of
// the ask (OUTCOME_UNCERTAIN); these checks and the "prepared" row share one immediate
// transaction, so every refusal so far writes nothing. From then on any failure first
// marks the command unknown (and the ask needsCheck) and then is returned.
MarketResult<MutationReceipt> market_ask_price_change(MarketStore& store, const MarketScope& scope,
                                                      const AskPriceChange& change, MarketAskPort& port,
                                                      std::int64_t now, const AskPricePolicy& policy,
                                                      const MarketReadyProbe& ready);

// Settles a command whose outcome is not known from what the marketplace shows now:
// no stored command is WRITE_BLOCKED, other content COMMAND_CONFLICT, a confirmed one
// answers its receipt with `replayed` set; otherwise, when the live ask shows the new
// price, the command is settled and its receipt returned, else OUTCOME_UNCERTAIN with
// the command left as it was. Sends nothing, marks nothing unknown, and applies no
// policy, rate or ready check.
MarketResult<MutationReceipt> market_ask_price_reconcile(MarketStore& store, const MarketScope& scope,
                                                         const AskPriceChange& change, MarketAskPort& port);

// Records a confirmed change in one immediate transaction: the owned ask (missing:
// STORAGE_ERROR; revision already at the largest value: INVALID_DATA) gets revision + 1,
// the new price and needsCheck clear; the command becomes "confirmed" with the receipt.
// A command that is missing or already confirmed is OUTCOME_UNCERTAIN and nothing
// changes: a confirmed command is never settled twice.
MarketResult<MutationReceipt> market_command_settle(MarketStore& store, const MarketScope& scope,
                                                    std::string_view command_id, std::string_view ask_id,
                                                    std::int64_t new_price);

// Records that a command's outcome is not proven, in one immediate transaction: the
// command becomes "unknown" and the stored ask (if any) needsCheck. A command that is
// missing or already confirmed is left alone and nothing is written.
MarketStatus market_command_mark_unknown(MarketStore& store, const MarketScope& scope, std::string_view command_id,
                                         std::string_view ask_id);

}  // namespace nivra::market
