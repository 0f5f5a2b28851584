#include "nivra-legacy/initial_inventory_rules.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "nivra-base/sha256.hpp"
#include "nivra-base/text.hpp"
#include "nivra-base/time_text.hpp"
#include "nivra-legacy/ledger_checks.hpp"

namespace nivra::legacy {

namespace {

constexpr InitialStageInfo kStages[kStageCount] = {
    {"selling", "bid", "nivra-initial-v1:selling:bid"},
    {"inventory", "in_stock", "nivra-initial-v1:inventory:in_stock"},
    {"inventory", "bid", "nivra-initial-v2:inventory:bid"},
    {"inventory", "shipping_requested", "nivra-initial-v2:inventory:shipping_requested"},
    {"inventory", "shipping_completed", "nivra-initial-v2:inventory:shipping_completed"},
    {"inventory", "receiving", "nivra-initial-v2:inventory:receiving"},
    {"inventory", "received", "nivra-initial-v2:inventory:received"},
    {"inventory", "inspecting", "nivra-initial-v2:inventory:inspecting"},
    {"inventory", "inspection_passed", "nivra-initial-v2:inventory:inspection_passed"},
    {"inventory", "warehouse_moving", "nivra-initial-v2:inventory:warehouse_moving"},
    {"inventory", "storage_waiting", "nivra-initial-v2:inventory:storage_waiting"},
};

constexpr std::int64_t kMaxQuantity = 1'000;
constexpr std::int64_t kMaxPrice = 9'000'000'000'000;

bool plain_text(std::string_view text) { return ledger_text_check(text).has_value(); }
bool filled_text(std::string_view text) { return plain_text(text) && base::non_blank(text); }
bool opt_filled(const OptText& text) { return text && filled_text(*text); }
bool rfc3339_text(std::string_view text) { return plain_text(text) && base::rfc3339_parse(text).has_value(); }

using TradeKeyText = std::string;
TradeKeyText trade_key(std::string_view kind, std::string_view external_id) {
  std::string key(kind);
  key.push_back('\0');
  key.append(external_id);
  return key;
}

// The compact JSON length of a value; INVALID_DATA when it cannot be written.
template <class T>
LedgerResult<std::int64_t> json_length(const T& value) {
  auto text = ledger_encode_plain(value);
  if (!text) return std::unexpected(text.error());
  return static_cast<std::int64_t>(text->size());
}

bool blank_blank_row(const StoredRow& row) {
  const auto& t = row.template_row;
  return t.product_name.empty() && !t.model_code && !t.size && !row.product_id && !t.trade_kind &&
         !t.stage_marker && !t.external_id && !t.observed_at;
}

// A market state that the plan may prefill from, and its stage.
std::optional<InitialStage> eligible_stage(const MarketStateEntry& entry) {
  const auto& s = entry.state;
  if (!s.active || s.review_required || s.unit_id || entry.mark != 0 || !s.event_type) return std::nullopt;
  if (s.kind == "inventory") {
    if (*s.event_type == "in_stock") return InitialStage{1};
    return initial_stage_from_market_status(*s.event_type);
  }
  if (s.kind == "selling" && *s.event_type == "bid") return InitialStage{0};
  return std::nullopt;
}

bool still_eligible(const MarketStateEntry& entry) {
  return entry.state.active && !entry.state.review_required && !entry.state.unit_id && entry.mark == 0;
}

// Draws a canonical id that `used` does not hold yet and records it.
LedgerResult<std::string> draw_id(base::RandomSource& random, std::unordered_set<std::string>& used) {
  for (int attempt = 0; attempt < 64; ++attempt) {
    auto id = base::uuid_v4_text(random);
    if (!id) return ledger_fail(kInvalidData);
    if (initial_id_canonical(*id) && used.insert(*id).second) return std::move(*id);
  }
  return ledger_fail(kInvalidData);
}

// The match preparation shared by the row match and the file-rows check.
struct MatchIndex {
  std::unordered_map<std::string, const StoredRow*> plan_rows;
  std::unordered_map<std::string, const EditableRow*> file_rows;
  std::unordered_map<TradeKeyText, const MarketStateEntry*> states;  // null: ambiguous
};

LedgerResult<MatchIndex> match_prepare(const IssuePlan& plan, const LegacyScope& scope,
                                       std::span<const EditableRow> file_rows,
                                       std::span<const MarketStateEntry> market_states) {
  if (auto ok = ledger_scope_validate(scope); !ok) return std::unexpected(ok.error());
  if (auto ok = initial_inventory_plan_check(plan); !ok) return std::unexpected(ok.error());
  if (!(plan.scope == scope)) return ledger_fail(kScopeMismatch);
  if (static_cast<std::int64_t>(file_rows.size()) > kInitialRowLimit ||
      static_cast<std::int64_t>(market_states.size()) > kInitialRowLimit)
    return ledger_fail(kLimitExceeded);
  MatchIndex index;
  index.plan_rows.reserve(plan.rows.size());
  for (const auto& row : plan.rows) index.plan_rows.emplace(row.template_row.row_id, &row);
  std::int64_t bytes = 0;
  index.file_rows.reserve(file_rows.size());
  for (const auto& row : file_rows) {
    auto length = json_length(row);
    if (!length) return std::unexpected(length.error());
    bytes += *length;
    if (bytes > kInitialByteLimit) return ledger_fail(kLimitExceeded);
    if (!index.file_rows.emplace(row.row_id, &row).second) return ledger_fail(kDuplicateRow);
    if (!index.plan_rows.contains(row.row_id)) return ledger_fail(kUnissuedRow);
    if (row.account_marker != plan.account_marker) return ledger_fail(kIssuedRowMismatch);
  }
  for (const auto& entry : market_states) {
    auto [it, added] = index.states.emplace(trade_key(entry.state.kind, entry.state.external_id), &entry);
    if (!added) it->second = nullptr;
  }
  return index;
}

LedgerStatus locked_fields_check(const StoredRow& issued, const EditableRow& file) {
  const auto& t = issued.template_row;
  if (file.trade_kind != t.trade_kind || file.stage_marker != t.stage_marker || file.external_id != t.external_id ||
      file.observed_at != t.observed_at)
    return ledger_fail(kIssuedRowMismatch);
  if (issued.trade && (file.product_name != issued.trade->product_name || file.model_code != issued.trade->model_code ||
                       file.size != issued.trade->size))
    return ledger_fail(kIssuedRowMismatch);
  return {};
}

bool untouched(const EditableRow& row) {
  return row.product_name.empty() && !row.model_code && !row.size && !row.purchase_source && !row.purchase_date &&
         !row.purchase_price && row.quantity == 1;
}

LedgerStatus trade_binding_check(const MatchIndex& index, const EditableRow& file, const StoredRow& issued) {
  if (issued.trade) {
    const auto& trade = *issued.trade;
    auto found = index.states.find(trade_key(trade.kind, trade.external_id));
    if (found == index.states.end() || !found->second) return ledger_fail(kTradeBindingChanged);
    const auto stage = initial_stage_from_marker(trade.stage);
    if (!stage) return ledger_fail(kTradeBindingChanged);
    const auto& info = initial_stage_info(*stage);
    const auto& s = found->second->state;
    if (s.kind != info.kind || s.external_id != trade.external_id || s.event_type != OptText(std::string(info.status)) ||
        s.last_event_id != OptText(trade.event_id) || s.observed_at != OptText(trade.observed_at) ||
        s.product_name != OptText(trade.product_name) || s.model_code != trade.model_code || s.size != trade.size ||
        s.product_id != trade.product_id)
      return ledger_fail(kTradeBindingChanged);
    if (!still_eligible(*found->second)) return ledger_fail(kTradeNotEligible);
  }
  if (!filled_text(file.product_name)) return ledger_fail(kInvalidInitialRows);
  if (file.quantity < 1 || file.quantity > kMaxQuantity || (issued.trade && file.quantity != 1))
    return ledger_fail(kInvalidInitialRows);
  for (const auto* text : {&file.model_code, &file.size, &file.purchase_source})
    if (*text && !plain_text(**text)) return ledger_fail(kInvalidInitialRows);
  if (file.purchase_price) {
    std::int64_t total = 0;
    if (*file.purchase_price < 0 || *file.purchase_price > kMaxPrice ||
        __builtin_mul_overflow(*file.purchase_price, static_cast<std::int64_t>(file.quantity), &total))
      return ledger_fail(kInvalidInitialRows);
  }
  if (file.purchase_date) {
    auto date = base::calendar_date_parse(*file.purchase_date);
    if (!date || date->year < 1900 || date->year > 9999) return ledger_fail(kInvalidInitialRows);
  }
  return {};
}

}  // namespace

const InitialStageInfo& initial_stage_info(InitialStage stage) { return kStages[stage < kStageCount ? stage : 0]; }

std::optional<InitialStage> initial_stage_from_market_status(std::string_view status) {
  for (InitialStage s = 2; s < kStageCount; ++s)
    if (kStages[s].status == status) return s;
  return std::nullopt;
}

std::optional<InitialStage> initial_stage_from_marker(std::string_view marker) {
  for (InitialStage s = 0; s < kStageCount; ++s)
    if (kStages[s].marker == marker) return s;
  return std::nullopt;
}

bool initial_id_canonical(std::string_view text) { return base::uuid_text_canonical(text, {.allow_nil = false}); }

bool initial_output_path_absolute(std::string_view path) {
  if (!path.starts_with('/') || path.find('\0') != std::string_view::npos) return false;
  // Every segment between slashes must name something: "." and ".." would let the
  // written file land somewhere other than the path the user was shown.
  std::size_t start = 1;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view segment = path.substr(start, end - start);
    if (segment == "." || segment == "..") return false;
    start = end + 1;
  }
  return true;
}

bool initial_trade_valid(const StoredTrade& trade) {
  auto stage = initial_stage_from_marker(trade.stage);
  if (!stage || trade.kind != initial_stage_info(*stage).kind) return false;
  return filled_text(trade.external_id) && filled_text(trade.event_id) && filled_text(trade.product_name) &&
         rfc3339_text(trade.observed_at) && opt_filled(trade.model_code) && opt_filled(trade.size) &&
         opt_filled(trade.product_id);
}

LedgerResult<IssuePlan> initial_inventory_rows_plan(const LegacyScope& scope, std::uint64_t blank_rows,
                                                    std::span<const MarketStateEntry> market_states,
                                                    base::RandomSource& random) {
  if (auto ok = ledger_scope_validate(scope); !ok) return std::unexpected(ok.error());
  if (blank_rows < 500 || blank_rows > 5'000 || blank_rows % 500 != 0) return ledger_fail(kInvalidInitialRows);
  if (static_cast<std::int64_t>(market_states.size()) > kInitialRowLimit) return ledger_fail(kLimitExceeded);
  std::vector<StoredTrade> trades;
  std::unordered_set<TradeKeyText> seen;
  for (const auto& entry : market_states) {
    auto stage = eligible_stage(entry);
    const auto& s = entry.state;
    if (!stage || !s.last_event_id || !s.observed_at || !s.product_name) continue;
    StoredTrade trade{std::string(initial_stage_info(*stage).marker), s.kind, s.external_id, *s.last_event_id,
                      *s.observed_at, *s.product_name, s.model_code, s.size, s.product_id};
    if (!initial_trade_valid(trade)) continue;
    if (!seen.insert(trade_key(trade.kind, trade.external_id)).second) return ledger_fail(kTradeBindingChanged);
    trades.push_back(std::move(trade));
    if (static_cast<std::int64_t>(blank_rows + trades.size()) > kInitialRowLimit) return ledger_fail(kLimitExceeded);
  }
  IssuePlan plan;
  plan.scope = scope;
  std::unordered_set<std::string> used;
  auto session = draw_id(random, used);
  if (!session) return std::unexpected(session.error());
  auto marker = draw_id(random, used);
  if (!marker) return std::unexpected(marker.error());
  plan.session_id = std::move(*session);
  plan.account_marker = std::string(kAccountMarkerPrefix) + *marker;
  plan.rows.reserve(trades.size() + blank_rows);
  std::int64_t bytes = 0;
  auto add = [&](StoredRow row) -> LedgerStatus {
    auto length = json_length(row.template_row);
    if (!length) return std::unexpected(length.error());
    bytes += *length;
    if (bytes > kInitialByteLimit) return ledger_fail(kLimitExceeded);
    plan.rows.push_back(std::move(row));
    return {};
  };
  for (auto& trade : trades) {
    auto id = draw_id(random, used);
    if (!id) return std::unexpected(id.error());
    StoredRow row;
    row.template_row = EditableRow{*id,         trade.product_name, trade.model_code, trade.size,
                                   1,           std::nullopt,       std::nullopt,     std::nullopt,
                                   plan.account_marker, trade.kind, trade.stage,      trade.external_id,
                                   trade.observed_at};
    row.product_id = trade.product_id;
    row.trade = std::move(trade);
    if (auto ok = add(std::move(row)); !ok) return std::unexpected(ok.error());
  }
  for (std::uint64_t i = 0; i < blank_rows; ++i) {
    auto id = draw_id(random, used);
    if (!id) return std::unexpected(id.error());
    StoredRow row;
    row.template_row.row_id = std::move(*id);
    row.template_row.account_marker = plan.account_marker;
    if (auto ok = add(std::move(row)); !ok) return std::unexpected(ok.error());
  }
  if (auto ok = initial_inventory_plan_check(plan); !ok) return std::unexpected(ok.error());
  return plan;
}

LedgerStatus initial_inventory_plan_check(const IssuePlan& plan) {
  if (!ledger_scope_validate(plan.scope)) return ledger_fail(kInvalidIssuePlan);
  if (!initial_id_canonical(plan.session_id) || !plan.account_marker.starts_with(kAccountMarkerPrefix))
    return ledger_fail(kInvalidIssuePlan);
  const std::string_view marker_id = std::string_view(plan.account_marker).substr(kAccountMarkerPrefix.size());
  if (!initial_id_canonical(marker_id) || plan.rows.empty() ||
      static_cast<std::int64_t>(plan.rows.size()) > kInitialRowLimit)
    return ledger_fail(kInvalidIssuePlan);
  std::unordered_set<std::string_view> ids{plan.session_id, marker_id};
  if (ids.size() != 2) return ledger_fail(kInvalidIssuePlan);
  std::unordered_set<TradeKeyText> trades;
  std::int64_t bytes = 0;
  for (const auto& row : plan.rows) {
    const auto& t = row.template_row;
    if (!initial_id_canonical(t.row_id) || !ids.insert(t.row_id).second || t.account_marker != plan.account_marker ||
        t.quantity != 1 || t.purchase_source || t.purchase_date || t.purchase_price)
      return ledger_fail(kInvalidIssuePlan);
    if (row.trade) {
      const auto& trade = *row.trade;
      if (!initial_trade_valid(trade) || !trades.insert(trade_key(trade.kind, trade.external_id)).second ||
          row.product_id != trade.product_id || t.product_name != trade.product_name ||
          t.model_code != trade.model_code || t.size != trade.size || t.trade_kind != OptText(trade.kind) ||
          t.stage_marker != OptText(trade.stage) || t.external_id != OptText(trade.external_id) ||
          t.observed_at != OptText(trade.observed_at))
        return ledger_fail(kInvalidIssuePlan);
    } else if (!blank_blank_row(row)) {
      return ledger_fail(kInvalidIssuePlan);
    }
    auto length = json_length(t);
    if (!length) return std::unexpected(length.error());
    bytes += *length;
    if (bytes > kInitialByteLimit) return ledger_fail(kLimitExceeded);
  }
  return {};
}

LedgerResult<std::vector<RowMatch>> initial_inventory_rows_match(const IssuePlan& plan, const LegacyScope& scope,
                                                                 std::span<const EditableRow> file_rows,
                                                                 std::span<const MarketStateEntry> market_states) {
  auto index = match_prepare(plan, scope, file_rows, market_states);
  if (!index) return std::unexpected(index.error());
  std::vector<RowMatch> out;
  out.reserve(file_rows.size());
  for (const auto& file : file_rows) {
    const StoredRow& issued = *index->plan_rows.at(file.row_id);
    RowMatch match{file.row_id, std::nullopt, file.quantity, RowMatchState::kValid};
    LedgerStatus outcome = locked_fields_check(issued, file);
    if (outcome && !issued.trade && untouched(file))
      match.state = RowMatchState::kBlank;
    else if (outcome)
      outcome = trade_binding_check(*index, file, issued);
    if (!outcome) {
      match.state = RowMatchState::kInvalid;
      match.code = outcome.error().code;
    }
    out.push_back(std::move(match));
  }
  return out;
}

LedgerResult<std::vector<StoredRow>> initial_inventory_file_rows_check(const IssuePlan& plan, const LegacyScope& scope,
                                                                       std::span<const EditableRow> file_rows,
                                                                       std::span<const std::string> selected,
                                                                       std::span<const MarketStateEntry> market_states) {
  if (static_cast<std::int64_t>(selected.size()) > kInitialRowLimit) return ledger_fail(kLimitExceeded);
  auto index = match_prepare(plan, scope, file_rows, market_states);
  if (!index) return std::unexpected(index.error());
  if (selected.empty()) return ledger_fail(kInvalidInitialRows);
  std::unordered_set<std::string_view> taken;
  std::vector<StoredRow> out;
  out.reserve(selected.size());
  for (const auto& id : selected) {
    if (!taken.insert(id).second) return ledger_fail(kDuplicateRow);
    auto issued = index->plan_rows.find(id);
    auto file = index->file_rows.find(id);
    if (issued == index->plan_rows.end() || file == index->file_rows.end()) return ledger_fail(kUnissuedRow);
    if (auto ok = locked_fields_check(*issued->second, *file->second); !ok) return std::unexpected(ok.error());
    if (auto ok = trade_binding_check(*index, *file->second, *issued->second); !ok)
      return std::unexpected(ok.error());
    out.push_back(StoredRow{*file->second, issued->second->product_id, issued->second->trade});
  }
  return out;
}

std::string initial_source_key_hash(std::string_view session_id, std::string_view row_id) {
  std::string text(session_id);
  text.push_back(':');
  text.append(row_id);
  return base::sha256_hex(text);
}

LedgerResult<RegistrationBuild> initial_inventory_registration_build(
    const IssuePlan& plan, const LegacyScope& scope, std::span<const EditableRow> file_rows,
    std::span<const std::string> selected, std::span<const MarketStateEntry> market_states,
    const RegistrationBudget& budget, std::string_view created_at, base::RandomSource& random) {
  auto rows = initial_inventory_file_rows_check(plan, scope, file_rows, selected, market_states);
  if (!rows) return std::unexpected(rows.error());
  if (!rfc3339_text(created_at)) return ledger_fail(kInvalidInitialRows);
  std::int64_t unit_sum = 0;
  std::int64_t ref_count = 0;
  for (const auto& row : *rows) {
    unit_sum += row.template_row.quantity;
    if (row.trade) ++ref_count;
  }
  if (unit_sum > kInitialRowLimit) return ledger_fail(kLimitExceeded);
  RegistrationBuild out;
  std::int64_t records = 0;
  if (__builtin_add_overflow(budget.records_stored, budget.records_added, &records) ||
      __builtin_add_overflow(records, unit_sum + ref_count, &out.record_count) || out.record_count > kInitialRowLimit ||
      __builtin_add_overflow(budget.bytes_stored, budget.bytes_added, &out.byte_sum) ||
      out.byte_sum > kInitialByteLimit)
    return ledger_fail(kLimitExceeded);
  std::unordered_set<std::string> used{plan.session_id,
                                       plan.account_marker.substr(kAccountMarkerPrefix.size())};
  for (const auto& row : plan.rows) used.insert(row.template_row.row_id);
  auto add_bytes = [&](const auto& record) -> LedgerStatus {
    auto length = json_length(record);
    if (!length) return std::unexpected(length.error());
    out.byte_sum += *length;
    if (out.byte_sum > kInitialByteLimit) return ledger_fail(kLimitExceeded);
    return {};
  };
  out.units.reserve(static_cast<std::size_t>(unit_sum));
  for (const auto& row : *rows) {
    const auto& t = row.template_row;
    const std::string key_hash = initial_source_key_hash(plan.session_id, t.row_id);
    StoredRowUnits row_units{t.row_id, {}};
    for (std::uint32_t i = 0; i < t.quantity; ++i) {
      auto id = draw_id(random, used);
      if (!id) return std::unexpected(id.error());
      PhysicalUnit unit;
      unit.unit_id = *id;
      unit.product_name = t.product_name;
      unit.model_code = t.model_code;
      unit.size = t.size;
      unit.purchase_source = t.purchase_source;
      unit.purchase_date = t.purchase_date;
      unit.purchase_price = t.purchase_price;
      unit.product_id = row.product_id;
      unit.status = "available";
      unit.created_at = std::string(created_at);
      unit.source = "initial_inventory";
      unit.source_key_hash = key_hash;
      if (auto ok = add_bytes(unit); !ok) return std::unexpected(ok.error());
      row_units.unit_ids.push_back(std::move(*id));
      out.units.push_back(std::move(unit));
    }
    if (row.trade) {
      ExternalRef ref{row.trade->kind, row.trade->external_id, row_units.unit_ids.front()};
      if (auto ok = add_bytes(ref); !ok) return std::unexpected(ok.error());
      out.external_refs.push_back(std::move(ref));
    }
    out.row_units.push_back(std::move(row_units));
  }
  return out;
}

}  // namespace nivra::legacy
