#pragma once
// A connection state set up to sign in against the shared fake services: its data
// and seal key under `root`, the headless browser, the fake's origins and CA.
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "support/chrome_test_support.hpp"
#include "connection/connection_chrome_login.hpp"
#include "connection/connection_commands.hpp"
#include "fake_peers_process.hpp"
#include "platform/data_protection.hpp"

namespace nivra::app::testing {

inline std::shared_ptr<ConnectionState> fake_connection_state(const std::filesystem::path& root) {
  auto& fake = fakes::shared_fake_peers();
  auto state = connection_state_new(root / "data" / "connection", root / "data" / "market.sqlite3", false);
  auto origins = origin_table_from_settings_file(fake.settings_file());
  if (!origins) throw std::runtime_error("no origin table");
  state->launch_options = headless_options(*origins);
  state->member_settings = MemberSettings{origins->vendor_base_url, origins->ca_file};
  state->sealer = platform::data_protection_user(root / "keys" / "seal-key");
  state->market_login = market_login_steps(state);
  return state;
}

}  // namespace nivra::app::testing
