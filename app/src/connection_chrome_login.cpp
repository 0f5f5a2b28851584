#include "connection_chrome_login.hpp"

namespace nivra::app {

MarketLoginSteps market_login_steps() { return MarketLoginSteps{}; }

}  // namespace nivra::app
