#include "nivra-legacy/business_observation_text.hpp"

namespace nivra::legacy {

LedgerStatus business_observation_list_write_bounded(BoundedLedgerBody& body,
                                                     const std::vector<market::BusinessObservation>& list) {
  base::JsonWriter writer(body.sink());
  market::business_observation_list_write(writer, list);
  switch (base::capped_outcome(body.capped(), writer.ok())) {
    case base::CappedOutcome::kOk: return {};
    case base::CappedOutcome::kLimitExceeded: return ledger_fail(kLimitExceeded);
    case base::CappedOutcome::kInvalid: break;
  }
  return ledger_fail(kInvalidData);
}

}  // namespace nivra::legacy
