#include "nivra-legacy/trade_accumulator.hpp"

#include "nivra-legacy/review_reasons.hpp"

namespace nivra::legacy {

namespace {

// Offers `row` as a latest row of `event` at time `at`.
LedgerStatus offer_latest(TradeAcc& acc, const std::string& event, std::int64_t at, const LedgerObservation& row) {
  if (!acc.has_observations || at > acc.latest_at) {
    acc.has_observations = true;
    acc.latest_at = at;
    acc.latest.clear();
    acc.latest.emplace(event, row);
    return {};
  }
  if (at < acc.latest_at) return {};
  auto [slot, inserted] = acc.latest.try_emplace(event, row);
  if (inserted) return {};
  if (!slot->second) {
    slot->second = row;
    return {};
  }
  if (*slot->second == row) return {};
  auto held = ledger_observation_digest(*slot->second);
  if (!held) return std::unexpected(held.error());
  auto offered = ledger_observation_digest(row);
  if (!offered) return std::unexpected(offered.error());
  if (*offered < *held) slot->second = row;
  return {};
}

}  // namespace

LedgerStatus trade_acc_add_row(TradeAcc& acc, const std::string& event, const std::string& row_key,
                               const LedgerObservation& row) {
  acc.producers.insert_or_assign(event, row_key);
  history_acc_add_observation(acc.history, row);
  return offer_latest(acc, event, row.observed_at, row);
}

LedgerResult<TradeLatest> trade_acc_finish(const TradeAcc& acc) {
  if (!acc.has_observations) return ledger_fail(kReconciliationFailed);
  TradeLatest out{acc.latest_at, {}, acc.history};
  for (const auto& [event, row] : acc.latest) {
    if (!row) return ledger_fail(kReconciliationFailed);
    out.rows.emplace(event, *row);
  }
  return out;
}

LedgerStatus trade_acc_merge_compacted(TradeAcc& acc, const CompactedTrade& previous,
                                       const std::map<std::string, LedgerObservation>& evidence) {
  for (const auto& producer : previous.producers) acc.producers.insert_or_assign(producer.event, producer.payload);
  history_acc_merge(acc.history, previous.history);
  for (const auto& entry : previous.latest) {
    const LedgerObservation* row = entry.row ? &*entry.row : nullptr;
    if (!row) {
      auto found = evidence.find(entry.event);
      if (found == evidence.end() || found->second.observed_at < previous.latest_at)
        return ledger_fail(kReconciliationFailed);
      row = &found->second;
    }
    if (auto ok = offer_latest(acc, entry.event, previous.latest_at, *row); !ok) return ok;
  }
  return {};
}

LedgerResult<CompactedTrade> trade_acc_to_compacted(const TradeAcc& acc, const std::pair<std::string, std::string>& key,
                                                    const std::map<std::string, LedgerObservation>& evidence) {
  if (!acc.has_observations || acc.latest.empty()) return ledger_fail(kReconciliationFailed);
  CompactedTrade trade;
  trade.kind = key.first;
  trade.external_id = key.second;
  trade.latest_at = acc.latest_at;
  trade.history = acc.history;
  for (const auto& [event, payload] : acc.producers) trade.producers.push_back({event, payload});
  for (const auto& [event, row] : acc.latest) {
    if (!row) return ledger_fail(kReconciliationFailed);
    CompactedLatest entry{event, row};
    auto held = evidence.find(event);
    if (held != evidence.end() && (held->second.observed_at > acc.latest_at || held->second == *row))
      entry.row.reset();
    trade.latest.push_back(std::move(entry));
  }
  return trade;
}

}  // namespace nivra::legacy
