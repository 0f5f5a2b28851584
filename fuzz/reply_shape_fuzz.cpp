// Mutated marketplace replies fed to the reply shape summaries and record builder
// of the read reply log. No reply may crash them, and what they build stays within
// its caps: key lists of at most 40, nested lists of one summary at most 200 in
// all, at most 20 states, and a compact summary that spends no more than its budget.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "market_read/read_reply_log.hpp"
#include "market_read/reply_shape.hpp"
#include "nivra-base/json_tree.hpp"

namespace {

using json = nlohmann::json;
namespace na = nivra::app;

std::size_t nested_entries(const json& record) {
  std::size_t total = 0;
  if (!record.contains("keys")) return 0;
  for (const json& entry : record["keys"]) {
    if (entry.contains("sub")) total += entry["sub"].size();
    if (entry.contains("first")) total += entry["first"].size();
  }
  return total;
}

void check_record(const json& record) {
  if (record.contains("keys") && record["keys"].size() > 40) std::abort();
  if (nested_entries(record) > 200) std::abort();
  if (record.contains("states") && record["states"].size() > 20) std::abort();
  if (record.contains("item") && record["item"].contains("states") && record["item"]["states"].size() > 20)
    std::abort();
  if (na::read_reply_fingerprint(record).size() != 16) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto reply = nivra::base::json_tree_parse(text, nivra::base::DuplicateKeys::kLastWins);
  if (!reply) return 0;
  for (std::string_view action : {"users_me", "ask_detail", "my_asks_list", "inventory_in_stock_list",
                                  "inventory_sold_list", "transaction_history_summary"}) {
    auto record = na::read_reply_record_build(action, *reply);
    if (record.has_value() != reply->is_object()) std::abort();
    if (record) check_record(*record);
  }
  for (std::size_t budget_given : {std::size_t{1}, std::size_t{400}}) {
    std::size_t budget = budget_given;
    const json summary = na::json_shape_summary(*reply, 0, budget);
    if (budget > budget_given) std::abort();
    if (nivra::base::json_tree_compact(summary).empty()) std::abort();
  }
  return 0;
}
