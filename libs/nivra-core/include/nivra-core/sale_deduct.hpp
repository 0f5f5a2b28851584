#pragma once
// Sale deduction: observed marketplace sales take units off matching inventory rows
// (the last unit archives the row with a locked sold-out mark), undone sales give them
// back, and the state travels in export files as a SaleSnapshot.
#include <string>
#include <unordered_set>
#include <vector>

#include "nivra-core/store.hpp"

namespace nivra::core {

struct SaleSoldout {
  std::string inventory_id;
  std::int64_t revision = 0;
  bool unlocked = false;
  friend bool operator==(const SaleSoldout&, const SaleSoldout&) = default;
};

struct SaleDeal {
  std::string account, trade_key, state;
  std::optional<std::string> inventory_id;
  std::string model_code, size, sold_day, first_seen_at, updated_at;
  friend bool operator==(const SaleDeal&, const SaleDeal&) = default;
};

struct SaleSnapshot {
  std::vector<SaleSoldout> soldout;
  std::vector<SaleDeal> deals;
  friend bool operator==(const SaleSnapshot&, const SaleSnapshot&) = default;
};

// Compact {"soldout":[...],"deals":[...]} in declared member order (inventoryId null
// when absent). False when the sink refuses a piece.
bool write_sale_snapshot(base::ByteSink& sink, const SaleSnapshot& snapshot);

// The import's check of a file's snapshot against the file's item ids; INVALID_EXPORT
// on the first broken rule. Model code and size are accepted up to the 4096 bytes the
// sale run itself stores, so every export can be imported back.
Status sale_snapshot_check(const SaleSnapshot& snapshot, const std::unordered_set<std::string_view>& item_ids);

struct SaleObservation {
  std::string trade_key, model_code, size, status;
  std::optional<std::string> sold_day;
};
struct SaleAnswer {
  std::string trade_key;
  bool accept = false;
  std::optional<std::string> item_id;
  std::optional<std::int64_t> item_revision;
};
struct SaleSyncInput {
  std::string workspace, account, mode;  // mode "auto" or "confirm"
  std::vector<SaleObservation> observations;  // sorted by trade key
  std::vector<SaleAnswer> answers;
};
struct SalePending {
  std::string trade_key, model_code, size, sold_day, item_id;
  std::int64_t item_revision = 0;
  std::string item_name, item_sku, item_size, item_buy_date, item_store;
  std::int64_t item_quantity = 0;
  bool awaiting_evidence = false;
};
struct SaleSyncResult {
  std::vector<SalePending> pending;
  std::int64_t deducted = 0, restored = 0;
};

// One run in one BEGIN IMMEDIATE transaction: activation day, undone sales, answers,
// (auto) pending settlement, new sales, pending list. INVALID_WORKSPACE, INVALID_INPUT
// for any input limit, STORAGE_ERROR, or the guard's error; a failed run leaves nothing.
Result<SaleSyncResult> sale_sync(const CoreStore& store, const SaleSyncInput& input);

// Trim + full Unicode lower case: how model codes, sizes and SKUs are compared.
std::string sale_normal_form(std::string_view text);

}  // namespace nivra::core
