#pragma once
// The owner scope of every ledger row, its checks and its key.
#include <optional>
#include <string>
#include <string_view>

#include "nivra-legacy/ledger_json.hpp"

namespace nivra::legacy {

// Members in declared order: `workspace`, `ownerHash`, `accountHash`.
struct LegacyScope {
  std::string workspace;
  std::string owner_hash;
  std::string account_hash;
  friend bool operator==(const LegacyScope&, const LegacyScope&) = default;
};
template <>
struct LedgerRecord<LegacyScope> {
  static const base::RecordSpec<LegacyScope>& spec();
};

// 1 to 80 bytes of A-Z, a-z, 0-9, "-" and "_". Whether it is one of the program's
// workspaces is the caller's check.
bool ledger_workspace_valid(std::string_view workspace);
// INVALID_SCOPE unless the workspace passes and both hashes are 64 lowercase hex digits.
LedgerStatus ledger_scope_validate(const LegacyScope& scope);
// The scope key: lowercase hex SHA-256 of the scope's compact object
// {"workspace":...,"ownerHash":...,"accountHash":...}. Does not check the scope.
LedgerResult<std::string> ledger_scope_key(const LegacyScope& scope);
// ledger_scope_validate, then ledger_scope_key.
LedgerResult<std::string> ledger_scope_key_checked(const LegacyScope& scope);

}  // namespace nivra::legacy
