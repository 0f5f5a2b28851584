#include "nivra-legacy/scope.hpp"

#include "nivra-base/hex.hpp"
#include "nivra-base/sha256.hpp"

namespace nivra::legacy {

namespace {
const base::RecordMember<LegacyScope> kScopeMembers[] = {
    ledger_field<&LegacyScope::workspace>("workspace"),
    ledger_field<&LegacyScope::owner_hash>("ownerHash"),
    ledger_field<&LegacyScope::account_hash>("accountHash"),
};
const base::RecordSpec<LegacyScope> kScopeSpec{"LegacyScope", kScopeMembers, kLedgerRecordPolicy};
}  // namespace

const base::RecordSpec<LegacyScope>& LedgerRecord<LegacyScope>::spec() { return kScopeSpec; }

bool ledger_workspace_valid(std::string_view workspace) {
  if (workspace.empty() || workspace.size() > 80) return false;
  for (char c : workspace) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_';
    if (!ok) return false;
  }
  return true;
}

LedgerStatus ledger_scope_validate(const LegacyScope& scope) {
  if (!ledger_workspace_valid(scope.workspace) || !base::is_lower_hex(scope.owner_hash, 64) ||
      !base::is_lower_hex(scope.account_hash, 64))
    return ledger_fail(kInvalidScope);
  return {};
}

LedgerResult<std::string> ledger_scope_key(const LegacyScope& scope) {
  auto text = ledger_encode_plain(scope);
  if (!text) return std::unexpected(text.error());
  return base::sha256_hex(*text);
}

LedgerResult<std::string> ledger_scope_key_checked(const LegacyScope& scope) {
  if (auto ok = ledger_scope_validate(scope); !ok) return std::unexpected(ok.error());
  return ledger_scope_key(scope);
}

}  // namespace nivra::legacy
