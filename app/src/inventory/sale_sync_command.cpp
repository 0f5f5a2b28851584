#include "inventory/sale_sync_command.hpp"
#include "command/command_handler.hpp"

#include <system_error>

#include "inventory/inventory_commands.hpp"
#include "inventory/inventory_requests.hpp"
#include "nivra-base/json_escape.hpp"
#include "nivra-core/records.hpp"

namespace nivra::app {

namespace {

using base::Result;

std::string pending_json(const core::SalePending& p) {
  using base::json_quote;
  return "{\"tradeKey\":" + json_quote(p.trade_key) + ",\"modelCode\":" + json_quote(p.model_code) +
         ",\"size\":" + json_quote(p.size) + ",\"soldDay\":" + json_quote(p.sold_day) +
         ",\"itemId\":" + json_quote(p.item_id) + ",\"itemRevision\":" + std::to_string(p.item_revision) +
         ",\"itemName\":" + json_quote(p.item_name) + ",\"itemSku\":" + json_quote(p.item_sku) +
         ",\"itemSize\":" + json_quote(p.item_size) + ",\"itemBuyDate\":" + json_quote(p.item_buy_date) +
         ",\"itemStore\":" + json_quote(p.item_store) + ",\"itemQuantity\":" + std::to_string(p.item_quantity) +
         ",\"awaitingEvidence\":" + (p.awaiting_evidence ? "true" : "false") + "}";
}

std::string reply_json(const std::string& workspace, std::uint64_t generation, const core::SaleSyncResult& r) {
  std::string out = "{\"workspace\":" + base::json_quote(workspace) +
                    ",\"authorityGeneration\":" + std::to_string(generation) +
                    ",\"deducted\":" + std::to_string(r.deducted) + ",\"restored\":" + std::to_string(r.restored) +
                    ",\"pending\":[";
  for (std::size_t i = 0; i < r.pending.size(); ++i) {
    if (i) out += ',';
    out += pending_json(r.pending[i]);
  }
  return out + "]}";
}

Result<std::string> body(const CheckedBinding& binding, const core::CoreStore& core, const LedgerState& ledger,
                         const std::shared_ptr<ConnectionState>& connection, const InventorySaleSyncRequest& request) {
  if (auto ok = connection_binding_check(binding); !ok) return std::unexpected(ok.error());
  auto identity = connection_binding_check_workspace(binding, request.workspace);
  if (!identity) return std::unexpected(identity.error());
  if (binding.state != connection) return std::unexpected(auth_required());
  std::vector<core::SaleObservation> observations;
  std::error_code ec;
  (void)std::filesystem::symlink_status(ledger.ledger_file, ec);
  if (!ec) {
    // The reason is the ledger's; the member is pointed at the ledger's own status.
    auto read = ledger.reader ? ledger.reader->sale_observations(ledger.ledger_file, binding, *identity)
                              : Result<std::vector<core::SaleObservation>>(std::unexpected(storage_error()));
    if (!read) return std::unexpected(base::Error{"HOLDINGS_STORAGE", std::string(kHoldingsStorageMessage)});
    observations = std::move(*read);
  }
  auto store = inventory_store_run(binding, core);
  if (!store) return std::unexpected(store.error());
  core::SaleSyncInput input{request.workspace, identity->account_hash, request.mode, std::move(observations),
                            request.answers};
  auto result = core::sale_sync(*store, input);
  if (!result) return std::unexpected(result.error());
  if (auto ok = connection_binding_check(binding); !ok) return std::unexpected(ok.error());
  return reply_json(request.workspace, binding.authority_generation, *result);
}

}  // namespace

Result<std::string> inventory_sale_sync(const CommandAuth& auth, const core::CoreStore& core,
                                        const LedgerState& ledger, const std::shared_ptr<ConnectionState>& connection,
                                        Admission& admission, std::string_view payload_json) {
  if (!auth) return std::unexpected(auth_required());
  if (auto ok = connection_binding_check(*auth); !ok) return std::unexpected(ok.error());
  auto request = read_sale_sync_request(payload_json);
  if (!request) return std::unexpected(request.error());
  if (auto ok = core::workspace_check(request->workspace); !ok) return std::unexpected(ok.error());
  if (request->mode != "auto" && request->mode != "confirm") return std::unexpected(invalid_input());
  Result<std::string> outcome = std::unexpected(storage_error());
  {
    auto ticket = admission.try_acquire(TicketKind::writer);
    if (!ticket) return std::unexpected(ticket.error());
    outcome = run_blocking_body([&] { return body(*auth, core, ledger, connection, *request); }, storage_error());
  }
  if (auto ok = connection_binding_check(*auth); !ok) return std::unexpected(ok.error());
  return outcome;
}

namespace {

Result<std::string> sale_sync_body(CommandContext& c) {
  auto core = c.states.get<core::CoreStore>(StateSlot::core_store);
  auto ledger = c.states.get<LedgerState>(StateSlot::ledger);
  auto connection = c.states.get<ConnectionState>(StateSlot::connection);
  auto admission = c.states.get<Admission>(StateSlot::admission);
  if (!core || !ledger || !connection || !admission) return std::unexpected(internal_error());
  return inventory_sale_sync(c.auth, *core, *ledger, connection, *admission, c.payload);
}

constexpr CommandHandler kSaleSyncHandlers[] = {{"inventory_sale_sync", sale_sync_body}};

}  // namespace

std::span<const CommandHandler> sale_sync_handlers() { return kSaleSyncHandlers; }

}  // namespace nivra::app
