#include "market_read/market_synthetic_command.hpp"

#include "command/command_handler.hpp"

namespace nivra::app {

base::Result<std::string> market_synthetic_selfcheck(const CommandAuth& auth, Admission& admission,
                                                     const MarketSyntheticScenario& scenario) {
  if (auth)
    if (auto ok = connection_binding_check(*auth); !ok) return std::unexpected(ok.error());
  auto ticket = admission.try_acquire(TicketKind::ordinary);
  if (!ticket) return std::unexpected(ticket.error());
  return run_blocking_body(
      [&]() -> base::Result<std::string> {
        auto report = scenario();
        // The inner failure stays inside: the front end only learns that the check failed.
        if (!report)
          return std::unexpected(
              ErrorReply{std::string(kSyntheticCheckFailedCode), std::string(kSyntheticCheckFailedMessage)});
        return market::market_synthetic_report_serialize(*report);
      },
      storage_error());
}

namespace {

base::Result<std::string> market_synthetic_selfcheck_body(CommandContext& c) {
  auto admission = c.states.get<Admission>(StateSlot::admission);
  if (!admission) return std::unexpected(internal_error());
  return market_synthetic_selfcheck(c.auth, *admission);
}

constexpr CommandHandler kMarketSyntheticHandlers[] = {
    {"market_synthetic_selfcheck", market_synthetic_selfcheck_body}};

}  // namespace

std::span<const CommandHandler> market_synthetic_handlers() { return kMarketSyntheticHandlers; }

}  // namespace nivra::app
