#pragma once
// The pure rules of the initial-inventory template round trip: the stage table and its
// parsers, the issue plan built from the scope's market states, the plan check every
// stored plan passes again, the match of a returned file's rows against the plan (the
// preview), the check of the rows selected for registration, and the registration
// build (new units, trade references, row-to-unit lists) within the ledger's budgets.
// Nothing here touches a store.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nivra-base/ids.hpp"
#include "nivra-legacy/initial_inventory_records.hpp"
#include "nivra-legacy/ledger_error.hpp"

namespace nivra::legacy {

inline constexpr std::string_view kInvalidInitialRows = "INVALID_INITIAL_ROWS";
inline constexpr std::string_view kInvalidIssuePlan = "INVALID_ISSUE_PLAN";
inline constexpr std::string_view kDuplicateRow = "DUPLICATE_ROW";
inline constexpr std::string_view kUnissuedRow = "UNISSUED_ROW";
inline constexpr std::string_view kIssuedRowMismatch = "ISSUED_ROW_MISMATCH";
inline constexpr std::string_view kTradeBindingChanged = "TRADE_BINDING_CHANGED";
inline constexpr std::string_view kTradeNotEligible = "TRADE_NOT_ELIGIBLE";
inline constexpr std::string_view kScopeMismatch = "SCOPE_MISMATCH";

inline constexpr std::int64_t kInitialRowLimit = 100'000;
inline constexpr std::int64_t kInitialByteLimit = 64'000'000;
inline constexpr std::string_view kInitialSheetName = "초기 재고";
inline constexpr std::string_view kAccountMarkerPrefix = "fi1:";

// Stages 0 ("selling" bid) to 10; the number is the place in the stage table.
using InitialStage = std::uint8_t;
inline constexpr InitialStage kStageCount = 11;
struct InitialStageInfo {
  std::string_view kind;
  std::string_view status;
  std::string_view marker;
};
const InitialStageInfo& initial_stage_info(InitialStage stage);
// An inventory status to its stage among 2 to 10; "in_stock" and any other text: none.
std::optional<InitialStage> initial_stage_from_market_status(std::string_view status);
// A stage marker to its stage 0 to 10, compared exactly; none for any other text.
std::optional<InitialStage> initial_stage_from_marker(std::string_view marker);

// A canonical, non-nil UUID text.
bool initial_id_canonical(std::string_view text);
// An absolute POSIX path: it starts with "/", holds no NUL and no "." or ".." segment.
bool initial_output_path_absolute(std::string_view path);

// A market state of the effective view with the view's mark (0: open and unclaimed).
struct MarketStateEntry {
  MarketState state;
  std::uint8_t mark = 0;
};

// The plan of one template session; rows are prefilled rows first, then blank rows,
// each trade's stage held as its marker.
struct IssuePlan {
  LegacyScope scope;
  std::string session_id;
  std::string account_marker;
  std::vector<StoredRow> rows;
  friend bool operator==(const IssuePlan&, const IssuePlan&) = default;
};

// Whether a stored trade is valid: its marker names a stage of its kind, and its texts
// hold what a trade needs (filled ids and name, an RFC 3339 time, filled product
// details).
bool initial_trade_valid(const StoredTrade& trade);

// INVALID_SCOPE, INVALID_INITIAL_ROWS, LIMIT_EXCEEDED, TRADE_BINDING_CHANGED,
// INVALID_ISSUE_PLAN. Ids come from `random`.
LedgerResult<IssuePlan> initial_inventory_rows_plan(const LegacyScope& scope, std::uint64_t blank_rows,
                                                    std::span<const MarketStateEntry> market_states,
                                                    base::RandomSource& random = base::os_random());
// INVALID_ISSUE_PLAN or LIMIT_EXCEEDED.
LedgerStatus initial_inventory_plan_check(const IssuePlan& plan);

enum class RowMatchState : std::uint8_t { kBlank = 0, kValid = 1, kInvalid = 2 };
struct RowMatch {
  std::string row_id;
  std::optional<std::string> code;
  std::uint32_t quantity = 0;
  RowMatchState state = RowMatchState::kBlank;
  friend bool operator==(const RowMatch&, const RowMatch&) = default;
};

// The returned rows classed against the plan, in file order.
LedgerResult<std::vector<RowMatch>> initial_inventory_rows_match(const IssuePlan& plan, const LegacyScope& scope,
                                                                 std::span<const EditableRow> file_rows,
                                                                 std::span<const MarketStateEntry> market_states);

// The selected rows checked against the plan and the market states, in selection order:
// the returned values with the issued row's product id and trade.
LedgerResult<std::vector<StoredRow>> initial_inventory_file_rows_check(const IssuePlan& plan, const LegacyScope& scope,
                                                                       std::span<const EditableRow> file_rows,
                                                                       std::span<const std::string> selected,
                                                                       std::span<const MarketStateEntry> market_states);

// What the registration's transaction has already spent.
struct RegistrationBudget {
  std::int64_t records_stored = 0;
  std::int64_t records_added = 0;
  std::int64_t bytes_stored = 0;
  std::int64_t bytes_added = 0;
};

struct RegistrationBuild {
  std::vector<PhysicalUnit> units;
  std::vector<ExternalRef> external_refs;
  std::vector<StoredRowUnits> row_units;
  std::int64_t record_count = 0;
  std::int64_t byte_sum = 0;
};

// The lowercase hex SHA-256 of "<session id>:<row id>".
std::string initial_source_key_hash(std::string_view session_id, std::string_view row_id);

LedgerResult<RegistrationBuild> initial_inventory_registration_build(
    const IssuePlan& plan, const LegacyScope& scope, std::span<const EditableRow> file_rows,
    std::span<const std::string> selected, std::span<const MarketStateEntry> market_states,
    const RegistrationBudget& budget, std::string_view created_at, base::RandomSource& random = base::os_random());

}  // namespace nivra::legacy
