#include "nivra-market/commit_gate.hpp"

#include "nivra-market/rate_state.hpp"
#include "nivra-market/repository.hpp"

namespace nivra::market {

MarketStatus market_commit_gate_check(base::Db& db, const MarketCommitContext& c) {
  if (c.now < 0 || (c.clock && *c.clock && c.now < **c.clock)) return market_fail(kCollectionClockInvalid);
  auto decision = c.store && &c.store->db == &db
                      ? market_store_rate_hold_check(*c.store, c.scope, c.now, c.bound, c.temporary_hold)
                      : market_rate_hold_check(db, c.scope, c.now, c.bound, c.temporary_hold);
  if (!decision) return std::unexpected(decision.error());
  return market_rate_decision_status(*decision);
}

base::Status MarketCommitGate::commit(base::Tx& tx) {
  if (auto r = market_commit_gate_check(tx.db(), context_); !r) return r;
  if (!tx.commit()) return market_storage_fail();
  if (context_.clock) *context_.clock = context_.now;
  return {};
}

MarketStatus market_commit_gate(base::Tx& tx, const MarketCommitContext& context) {
  MarketCommitGate gate(context);
  auto r = tx.commit_through(gate);
  // A wrapper failure carries technical text; the market store answers with its own.
  if (!r && r.error().code == kStorageError) return market_storage_fail();
  return r;
}

}  // namespace nivra::market
