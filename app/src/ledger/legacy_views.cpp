#include "ledger/legacy_views.hpp"

#include <string>
#include <utility>

#include "command/command_reply.hpp"
#include "connection/connection_binding.hpp"
#include "inventory/ledger_reader.hpp"
#include "ledger/legacy_import.hpp"
#include "ledger/legacy_requests.hpp"
#include "nivra-base/ids.hpp"
#include "nivra-legacy/effective_view_reads.hpp"
#include "nivra-legacy/outbox.hpp"
#include "nivra-legacy/sales_summary.hpp"
#include "nivra-legacy/snapshot.hpp"
#include "nivra-legacy/unconfirmed_trades.hpp"

namespace nivra::app {

namespace lg = nivra::legacy;
using base::Result;

namespace {

Result<std::string> encoded(const auto& value) {
  auto text = lg::ledger_encode_plain(value);
  if (!text) return std::unexpected(text.error());
  return std::move(*text);
}

// The page reply: the items, the count of all records of the kind and the revision.
Result<std::string> page_reply(const auto& items, std::uint64_t total, std::int64_t revision) {
  auto text = encoded(items);
  if (!text) return text;
  return "{\"items\":" + *text + ",\"total\":" + std::to_string(total) + ",\"revision\":" + std::to_string(revision) +
         "}";
}

const std::string& workspace_of(const WorkspaceRequest& r) { return r.workspace; }
const std::string& workspace_of(const ScopeRequest& r) { return r.scope.workspace; }
const std::string& workspace_of(const PageRequest& r) { return r.scope.workspace; }

base::Status binding_check(const CommandAuth& auth) {
  if (auth) return connection_binding_check(*auth);
  return {};
}

// The frame of every ledger read; `operation` runs on the open store with the request
// and gives the reply text.
template <class Request, class Operation>
Result<std::string> run_ledger_read(CommandContext& c, Operation operation) {
  if (auto ok = binding_check(c.auth); !ok) return std::unexpected(ok.error());
  auto request = legacy_request_read<Request>(c.payload);
  if (!request) return std::unexpected(request.error());
  if (auto ok = base::workspace_check(workspace_of(*request)); !ok) return std::unexpected(ok.error());
  auto ledger = c.states.get<LedgerState>(StateSlot::ledger);
  auto admission = c.states.get<Admission>(StateSlot::admission);
  if (!ledger || !admission) return std::unexpected(internal_error());
  auto ticket = admission->try_acquire(TicketKind::ordinary);
  if (!ticket) return std::unexpected(ticket.error());
  return run_blocking_body(
      [&, held = std::move(*ticket)]() -> Result<std::string> {
        if (auto ok = binding_check(c.auth); !ok) return std::unexpected(ok.error());
        Result<std::string> reply = std::unexpected(storage_error());
        {
          auto store = legacy_store_open_for_command(ledger->ledger_file, c.auth);
          if (!store) return std::unexpected(store.error());
          reply = operation(*store, *request);
        }
        // A read is never answered for a binding that stopped being current meanwhile.
        if (auto ok = binding_check(c.auth); !ok) return std::unexpected(ok.error());
        return reply;
      },
      storage_error());
}

Result<std::string> scopes_body(CommandContext& c) {
  return run_ledger_read<WorkspaceRequest>(c, [](lg::LegacyStore& store, const WorkspaceRequest& r) {
    auto scopes = lg::ledger_scopes_list(store, r.workspace);
    if (!scopes) return Result<std::string>(std::unexpected(scopes.error()));
    return encoded(*scopes);
  });
}

Result<std::string> pending_body(CommandContext& c) {
  return run_ledger_read<WorkspaceRequest>(c, [](lg::LegacyStore& store, const WorkspaceRequest& r) {
    auto pending = lg::legacy_pending_list(store, r.workspace);
    if (!pending) return Result<std::string>(std::unexpected(pending.error()));
    return encoded(*pending);
  });
}

Result<std::string> revision_body(CommandContext& c) {
  return run_ledger_read<ScopeRequest>(c, [](lg::LegacyStore& store, const ScopeRequest& r) -> Result<std::string> {
    auto revision = lg::legacy_scope_revision(store, r.scope);
    if (!revision) return std::unexpected(revision.error());
    return std::to_string(*revision);
  });
}

Result<std::string> dashboard_body(CommandContext& c) {
  return run_ledger_read<ScopeRequest>(c, [](lg::LegacyStore& store, const ScopeRequest& r) -> Result<std::string> {
    auto summary = lg::legacy_dashboard_summary(store, r.scope);
    if (!summary) return std::unexpected(summary.error());
    if (!*summary) return std::string("null");
    return encoded(**summary);
  });
}

Result<std::string> sales_body(CommandContext& c) {
  return run_ledger_read<PageRequest>(c, [](lg::LegacyStore& store, const PageRequest& r) -> Result<std::string> {
    auto page = lg::legacy_sales_view(store, r.scope, r.offset, r.limit, lg::overlay_unconfirmed_sale_trades);
    if (!page) return std::unexpected(page.error());
    return page_reply(page->items, static_cast<std::uint64_t>(page->total), page->revision);
  });
}

Result<std::string> inventory_body(CommandContext& c) {
  return run_ledger_read<PageRequest>(c, [](lg::LegacyStore& store, const PageRequest& r) -> Result<std::string> {
    auto page = lg::legacy_units_view(store, r.scope, r.offset, r.limit, {}, &lg::manual_consumer_view_none());
    if (!page) return std::unexpected(page.error());
    return page_reply(page->items, page->total, page->revision);
  });
}

constexpr CommandHandler kLedgerViewHandlers[] = {
    {"legacy_scopes", scopes_body},       {"legacy_pending", pending_body}, {"legacy_revision", revision_body},
    {"legacy_dashboard", dashboard_body}, {"legacy_sales", sales_body},     {"legacy_inventory", inventory_body},
};

}  // namespace

std::span<const CommandHandler> ledger_view_handlers() { return kLedgerViewHandlers; }

}  // namespace nivra::app
