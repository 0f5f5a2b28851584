#pragma once
// The marketplace sign-in steps that run in the controlled browser, as the
// sign-in flow receives them (MarketLoginSteps in connection.hpp).
#include "connection.hpp"

namespace nivra::app {

// The steps of this build. A step this build does not carry is left empty;
// the flow then ends that operation with CONNECTION_INTERNAL.
MarketLoginSteps market_login_steps();

}  // namespace nivra::app
