#pragma once
// market_synthetic_selfcheck: the market library's self-check, run on a private
// in-memory store against the synthetic marketplace. It reaches neither the
// marketplace nor any of the member's stores, and writes no file.
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "command/admission.hpp"
#include "command/auth_gate.hpp"
#include "nivra-market/market_synthetic.hpp"

namespace nivra::app {

inline constexpr std::string_view kSyntheticCheckFailedCode = "SYNTHETIC_CHECK_FAILED";
inline constexpr std::string_view kSyntheticCheckFailedMessage = "합성 거래 보호 검사를 완료하지 못했습니다.";

using MarketSyntheticScenario = std::function<market::MarketResult<market::MarketSyntheticReport>()>;

// A bound `auth` is re-checked (its error as it stands), one ordinary admission
// ticket is taken (WORK_BUSY when none is free) and held while `scenario` runs.
// Any failure of the scenario becomes SYNTHETIC_CHECK_FAILED with its fixed
// message, whatever its own code; a scenario that throws becomes STORAGE_ERROR.
// A completed scenario's report is the reply, as compact JSON, whatever its flags.
base::Result<std::string> market_synthetic_selfcheck(
    const CommandAuth& auth, Admission& admission,
    const MarketSyntheticScenario& scenario = market::market_synthetic_run);

struct CommandHandler;
// The handlers of this module's commands, for the road's joined lookup.
std::span<const CommandHandler> market_synthetic_handlers();

}  // namespace nivra::app
