#include "shell/command_handlers.hpp"

#include <cstdio>
#include <cstdlib>

#include "collection/collection_commands.hpp"
#include "connection/connection_commands.hpp"
#include "inventory/core_preflight.hpp"
#include "inventory/inventory_commands.hpp"
#include "inventory/sale_sync_command.hpp"
#include "ledger/legacy_collected.hpp"
#include "ledger/legacy_commands.hpp"
#include "ledger/legacy_views.hpp"
#include "market_read/market_synthetic_command.hpp"
#include "product/photo_command.hpp"
#include "product/product_commands.hpp"
#include "selfcheck/selfcheck.hpp"

namespace nivra::app {

const CommandHandlers& app_command_handlers() {
  static const CommandHandlers handlers = [] {
    auto joined = CommandHandlers::join({
        road_handlers(),
        selfcheck_handlers(),
        inventory_handlers(),
        core_preflight_handlers(),
        sale_sync_handlers(),
        product_handlers(),
        photo_handlers(),
        connection_handlers(),
        market_synthetic_handlers(),
        collection_handlers(),
        ledger_handlers(),
        collected_view_handlers(),
        ledger_view_handlers(),
        not_built_handlers(),
    });
    if (!joined) {
      std::fprintf(stderr, "%s\n", joined.error().message.c_str());
      std::abort();
    }
    return std::move(*joined);
  }();
  return handlers;
}

}  // namespace nivra::app
