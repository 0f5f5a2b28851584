#pragma once
// Reads of the inventory screen: the list page (items, total and workspace revision
// from one read transaction, totals cached per revision), the stock summary, and the
// command receipt (what the journal holds under a command id).
#include <vector>

#include "nivra-core/store.hpp"

namespace nivra::core {

struct ListRequest {
  std::string workspace;
  std::optional<std::int64_t> limit, offset;
  std::optional<std::string> status, query;
};

struct ListTimings {
  double connection_ms = 0, count_ms = 0, select_ms = 0, revision_ms = 0, core_ms = 0;
};

struct ListPage {
  std::vector<InventoryItem> items;
  std::int64_t total = 0;
  std::int64_t revision = 0;
  ListTimings timings;
};

// limit 1-1000 (default 100), offset >= 0 (default 0), status "all"/"in_stock"/
// "archived" (default in_stock), query trimmed to at most 200 bytes; else INVALID_INPUT.
// Search is ASCII case-folded substring over name, sku, store, size. Newest change
// first, then id. The read transaction ends through the handle's guard.
Result<ListPage> list_page(const CoreStore& store, const ListRequest& request);

struct InventorySummary {
  std::int64_t active_units = 0, active_rows = 0, archived_rows = 0, unknown_cost_units = 0;
  std::string known_cost = "0";  // exact decimal
};
// Sums in checked 64-bit arithmetic; overflow is STORAGE_ERROR.
Result<InventorySummary> summary(const CoreStore& store, std::string_view workspace);

struct CommandReceipt {
  bool found = false;
  std::optional<std::string> kind, request_hash;
  // The stored result as generic JSON text with object keys in byte order.
  std::optional<std::string> result_json;
};
Result<CommandReceipt> command_receipt(const CoreStore& store, std::string_view workspace,
                                       std::string_view command_id);

}  // namespace nivra::core
