#include "ledger/legacy_collected.hpp"

#include <sys/stat.h>

#include "collection/collection_status.hpp"
#include "collection/connection_collection.hpp"
#include "command/command_reply.hpp"
#include "connection/connection_binding.hpp"
#include "inventory/sale_sync_command.hpp"
#include "ledger/legacy_requests.hpp"
#include "nivra-base/json_escape.hpp"
#include "nivra-legacy/kream_holdings.hpp"
#include "nivra-legacy/kream_sales.hpp"
#include "nivra-legacy/sales_overview.hpp"

namespace nivra::app {

namespace lg = nivra::legacy;
using base::Result;
using base::Status;

namespace {

constexpr std::uint64_t kOverviewOffsetMax = 100'000;
constexpr std::uint64_t kOverviewLimitMax = 100;

ErrorReply holdings_storage() { return {std::string(kHoldingsStorageCode), std::string(kHoldingsStorageMessage)}; }

class BindingLedgerGuard final : public base::CommitGuard {
 public:
  explicit BindingLedgerGuard(CheckedBinding binding) : binding_(std::move(binding)) {}
  Status commit(base::Tx& tx) override {
    return connection_guarded(binding_, [&]() -> Status {
      if (!tx.commit()) return lg::ledger_fail(lg::kStorageError);
      return {};
    });
  }

 private:
  CheckedBinding binding_;
};

// Any failure to read the file's metadata counts as no ledger.
bool ledger_file_present(const std::filesystem::path& file) {
  struct stat st {};
  return ::stat(file.c_str(), &st) == 0;
}

lg::LegacyScope ledger_scope(const LegacyScope& scope) {
  return {scope.workspace, scope.owner_hash, scope.account_hash};
}

// The checks of the work's start: the binding holds, belongs to this connection state
// and still names the scope taken with the request.
Result<LegacyScope> work_scope(const CheckedBinding& binding, const std::shared_ptr<ConnectionState>& connection,
                               const std::string& workspace, const std::optional<LegacyScope>& request_scope) {
  if (auto ok = connection_binding_check(binding); !ok) return std::unexpected(ok.error());
  if (binding.state != connection) return std::unexpected(auth_required());
  auto scope = connection_binding_check_workspace(binding, workspace);
  if (!scope) return std::unexpected(scope.error());
  if (request_scope && !(*scope == *request_scope)) return std::unexpected(auth_required());
  return scope;
}

// The frame around a body: an admission ticket of `kind` taken at once, the body on
// the blocking pool between two binding checks (a failing check drops its result), a
// failed blocking task as STORAGE_ERROR, and a last binding check before the reply.
template <class Body>
Result<std::string> guarded_frame(const CheckedBinding& binding, Admission& admission, TicketKind kind, Body&& body) {
  Result<std::string> outcome = std::unexpected(storage_error());
  {
    auto ticket = admission.try_acquire(kind);
    if (!ticket) return std::unexpected(ticket.error());
    outcome = run_blocking_body(
        [&]() -> Result<std::string> {
          if (auto ok = connection_binding_check(binding); !ok) return std::unexpected(ok.error());
          auto reply = body();
          if (auto ok = connection_binding_check(binding); !ok) return std::unexpected(ok.error());
          return reply;
        },
        storage_error());
  }
  if (auto ok = connection_binding_check(binding); !ok) return std::unexpected(ok.error());
  return outcome;
}

// The request's opening: a bound caller, a readable payload, a known workspace.
template <class Request>
Result<Request> bound_request(const CommandAuth& auth, std::string_view payload) {
  if (!auth) return std::unexpected(auth_required());
  if (auto ok = connection_binding_check(*auth); !ok) return std::unexpected(ok.error());
  auto request = legacy_request_read<Request>(payload);
  if (!request) return std::unexpected(request.error());
  if (auto ok = base::workspace_check(request->workspace); !ok) return std::unexpected(ok.error());
  return request;
}

std::string reply_opening(std::string_view workspace, const CheckedBinding& binding) {
  return "{\"workspace\":" + base::json_quote(workspace) +
         ",\"authorityGeneration\":" + std::to_string(binding.authority_generation) +
         ",\"source\":\"collectedKream\"";
}

std::string optional_text(const std::optional<std::string>& text) {
  return text ? base::json_quote(*text) : std::string("null");
}

void append_row(std::string& out, const lg::KreamHoldingRow& row) {
  out += "{\"key\":" + base::json_quote(row.key) + ",\"group\":" + base::json_quote(row.group) +
         ",\"productName\":" + base::json_quote(row.product_name) + ",\"modelCode\":" + base::json_quote(row.model_code) +
         ",\"option\":" + base::json_quote(row.option) + ",\"price\":" + optional_text(row.price) +
         ",\"status\":" + base::json_quote(row.status) + ",\"observedAt\":" + base::json_quote(row.observed_at) +
         ",\"askId\":" + optional_text(row.ask_id) + ",\"productId\":" + optional_text(row.product_id) + "}";
}

void append_rows(std::string& out, std::string_view name, const std::vector<lg::KreamHoldingRow>& rows) {
  out += ",\"";
  out += name;
  out += "\":[";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i) out += ',';
    append_row(out, rows[i]);
  }
  out += ']';
}

std::string holdings_reply(std::string_view workspace, const CheckedBinding& binding, const lg::KreamHoldings& h) {
  std::string out;
  out.reserve(128);
  out += reply_opening(workspace, binding);
  out += ",\"revision\":" + std::to_string(h.revision) + ",\"lastObservedAt\":" + optional_text(h.last_observed_at) +
         ",\"wholeSyncedAt\":" + optional_text(h.whole_synced_at);
  append_rows(out, "rows", h.rows);
  out += ",\"counts\":{\"bidding\":" + std::to_string(h.counts.bidding) +
         ",\"inStock\":" + std::to_string(h.counts.in_stock) + ",\"pending\":" + std::to_string(h.counts.pending) + "}";
  append_rows(out, "goneRows", h.gone_rows);
  append_rows(out, "unconfirmedRows", h.unconfirmed_rows);
  return out + "}";
}

template <class T>
Result<std::string> encoded(const T& value) {
  auto text = lg::ledger_encode_plain(value);
  if (!text) return std::unexpected(storage_error());
  return std::move(*text);
}

Result<std::string> overview_reply(std::string_view workspace, const CheckedBinding& binding,
                                   const lg::SalesOverviewPage& page, const CollectionStatus& collection,
                                   bool consistent) {
  auto rows = encoded(page.rows);
  auto info = encoded(page.page);
  auto totals = encoded(page.totals);
  if (!rows || !info || !totals) return std::unexpected(storage_error());
  std::string out;
  out.reserve(128);
  out += reply_opening(workspace, binding);
  out += ",\"revision\":" + std::to_string(page.revision) + ",\"lastObservedAt\":" + optional_text(page.last_observed_at) +
         ",\"rows\":" + *rows + ",\"page\":" + *info + ",\"totals\":" + *totals +
         ",\"ledgerComplete\":" + (page.ledger_complete ? "true" : "false") +
         ",\"ledgerReady\":" + (page.ledger_ready ? "true" : "false") +
         ",\"collection\":" + collection_status_json(collection) +
         ",\"collectionStateConsistent\":" + (consistent ? "true" : "false") + "}";
  return out;
}

Result<std::string> holdings_body(const CheckedBinding& binding, const LedgerState& ledger,
                                  const std::shared_ptr<ConnectionState>& connection,
                                  const KreamHoldingsRequest& request, const LegacyScope& request_scope) {
  auto scope = work_scope(binding, connection, request.workspace, request_scope);
  if (!scope) return std::unexpected(scope.error());
  lg::KreamHoldings holdings;
  if (ledger_file_present(ledger.ledger_file)) {
    auto store = lg::legacy_store_open_reader(ledger.ledger_file.string(), ledger_commit_admission(binding));
    if (!store) return std::unexpected(holdings_storage());
    auto read = lg::kream_holdings_read(*store, ledger_scope(*scope));
    if (!read) return std::unexpected(holdings_storage());
    holdings = std::move(*read);
  }
  if (auto ok = connection_binding_check(binding); !ok) return std::unexpected(ok.error());
  return holdings_reply(request.workspace, binding, holdings);
}

Result<CollectionStatus> collection_reading(ConnectionState& connection, std::string_view workspace) {
  auto status = collection_status_for_workspace(connection, workspace);
  if (!status) return std::unexpected(ErrorReply{status.error().code, std::string(kCollectionStatusMessage)});
  return status;
}

Result<std::string> overview_body(const CheckedBinding& binding, const LedgerState& ledger,
                                  const std::shared_ptr<ConnectionState>& connection,
                                  const SalesOverviewRequest& request, const LegacyScope& request_scope) {
  auto scope = work_scope(binding, connection, request.workspace, request_scope);
  if (!scope) return std::unexpected(scope.error());
  auto first = collection_reading(*connection, request.workspace);
  if (!first) return std::unexpected(first.error());
  lg::LedgerResult<lg::SalesOverviewPage> page = std::unexpected(lg::ledger_error_storage());
  if (!ledger_file_present(ledger.ledger_file)) {
    if (request.expected_revision.value_or(0) != 0) return std::unexpected(lg::ledger_error_new(lg::kRevisionConflict));
    page = lg::sales_overview_page_empty(request.offset, request.limit);
  } else {
    auto store = lg::legacy_store_open_reader(ledger.ledger_file.string(), ledger_commit_admission(binding));
    if (!store) return std::unexpected(store.error());
    page = lg::sales_overview_read(*store, ledger_scope(*scope), request.offset, request.limit,
                                   request.expected_revision);
  }
  if (!page) return std::unexpected(page.error());
  auto second = collection_reading(*connection, request.workspace);
  if (!second) return std::unexpected(second.error());
  // Any difference in any member of the two readings counts as a change.
  const bool consistent = collection_status_json(*first) == collection_status_json(*second);
  if (auto ok = connection_binding_check(binding); !ok) return std::unexpected(ok.error());
  return overview_reply(request.workspace, binding, *page, *second, consistent);
}

bool overview_bounds_valid(const SalesOverviewRequest& r) {
  if (r.offset > kOverviewOffsetMax || r.limit == 0 || r.limit > kOverviewLimitMax) return false;
  return r.expected_revision ? *r.expected_revision >= 0 : r.offset == 0;
}

class LedgerSales final : public LedgerSaleReader {
 public:
  Result<std::vector<core::SaleObservation>> sale_observations(const std::filesystem::path& ledger_file,
                                                               const CheckedBinding& binding,
                                                               const LegacyScope& identity) override {
    auto store = lg::legacy_store_open_reader(ledger_file.string(), ledger_commit_admission(binding));
    if (!store) return std::unexpected(store.error());
    auto sales = lg::kream_marketplace_sales(*store, ledger_scope(identity));
    if (!sales) return std::unexpected(sales.error());
    std::vector<core::SaleObservation> out;
    out.reserve(sales->size());
    for (auto& row : *sales)
      out.push_back({std::move(row.key), std::move(row.model_code), std::move(row.size), std::move(row.status),
                     std::move(row.sale_day)});
    return out;
  }
};

}  // namespace

lg::LedgerCommitGuard ledger_commit_admission(const CheckedBinding& binding) {
  return std::make_shared<BindingLedgerGuard>(binding);
}

Result<std::string> kream_holdings(const CommandAuth& auth, const LedgerState& ledger,
                                   const std::shared_ptr<ConnectionState>& connection, Admission& admission,
                                   std::string_view payload) {
  auto request = bound_request<KreamHoldingsRequest>(auth, payload);
  if (!request) return std::unexpected(request.error());
  auto request_scope = connection_binding_check_workspace(*auth, request->workspace);
  if (!request_scope) return std::unexpected(request_scope.error());
  return guarded_frame(*auth, admission, TicketKind::ordinary,
                       [&] { return holdings_body(*auth, ledger, connection, *request, *request_scope); });
}

Result<std::string> sales_overview(const CommandAuth& auth, const LedgerState& ledger,
                                   const std::shared_ptr<ConnectionState>& connection, Admission& admission,
                                   std::string_view payload) {
  auto request = bound_request<SalesOverviewRequest>(auth, payload);
  if (!request) return std::unexpected(request.error());
  if (!overview_bounds_valid(*request)) return std::unexpected(invalid_input());
  auto request_scope = connection_binding_check_workspace(*auth, request->workspace);
  if (!request_scope) return std::unexpected(request_scope.error());
  return guarded_frame(*auth, admission, TicketKind::ordinary,
                       [&] { return overview_body(*auth, ledger, connection, *request, *request_scope); });
}

std::shared_ptr<LedgerSaleReader> ledger_sale_reader() { return std::make_shared<LedgerSales>(); }

namespace {

template <auto Command>
Result<std::string> collected_body(CommandContext& c) {
  auto ledger = c.states.get<LedgerState>(StateSlot::ledger);
  auto connection = c.states.get<ConnectionState>(StateSlot::connection);
  auto admission = c.states.get<Admission>(StateSlot::admission);
  if (!ledger || !connection || !admission) return std::unexpected(internal_error());
  return Command(c.auth, *ledger, connection, *admission, c.payload);
}

constexpr CommandHandler kCollectedHandlers[] = {
    {"kream_holdings", collected_body<kream_holdings>},
    {"sales_overview", collected_body<sales_overview>},
};

}  // namespace

std::span<const CommandHandler> collected_view_handlers() { return kCollectedHandlers; }

}  // namespace nivra::app
