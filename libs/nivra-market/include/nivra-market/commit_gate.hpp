#pragma once
// The one gate every store write of a collection run ends in: the caller's commit clock
// must not go back, the account's rate decision must allow work, then COMMIT, then the
// clock moves to now. The clock, the bound-scope copy and the temporary hold are the
// caller's; the gate reads the stored rate state on the transaction's own connection,
// so it sees what the transaction is about to commit.
#include <cstdint>
#include <optional>

#include "nivra-base/sqlite.hpp"
#include "nivra-market/market_errors.hpp"
#include "nivra-market/repository.hpp"

namespace nivra::market {

inline constexpr std::string_view kCollectionClockInvalid = "COLLECTION_CLOCK_INVALID";

struct MarketCommitContext {
  std::int64_t now = 0;
  std::optional<std::int64_t>* clock = nullptr;  // read, and set to now after a COMMIT; may be null
  std::optional<MarketScope> bound;              // copy of the store's bound scope
  std::int64_t temporary_hold = 0;               // of the scope's account; 0 when none
  MarketScope scope;
  // The store whose connection holds the transaction, when the caller has it: the
  // checks then run on its cached statements. May be null.
  MarketStore* store = nullptr;
};

// The checks before a commit, on the transaction's connection: COLLECTION_CLOCK_INVALID
// for a negative now or one earlier than the clock; the rate decision's own errors; its
// code (or WRITE_BLOCKED) when it does not allow work.
MarketStatus market_commit_gate_check(base::Db& db, const MarketCommitContext& context);

// The gate as the transaction's commit guard: checks, COMMIT, clock to now.
class MarketCommitGate final : public base::CommitGuard {
 public:
  explicit MarketCommitGate(const MarketCommitContext& context) : context_(context) {}
  base::Status commit(base::Tx& tx) override;

 private:
  const MarketCommitContext& context_;
};

// Finishes `tx` through the gate. Any refusal rolls the transaction back and is
// returned; a failed COMMIT is STORAGE_ERROR. The clock moves only on success.
MarketStatus market_commit_gate(base::Tx& tx, const MarketCommitContext& context);

}  // namespace nivra::market
