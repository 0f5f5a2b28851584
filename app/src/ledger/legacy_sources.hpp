#pragma once
// The copies of the older edition's ledger that the user chose, remembered in memory
// under random source tokens: one token per workspace at most, the newest choice
// replacing the older, all gone when the program ends. The front end only ever sees a
// token, never a path, so it cannot make the native side open a file of its choosing.
#include <atomic>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "command/auth_gate.hpp"
#include "nivra-base/error.hpp"
#include "nivra-base/guarded.hpp"
#include "nivra-legacy/scope.hpp"
#include "nivra-legacy/source_file.hpp"

namespace nivra::app {

inline constexpr std::string_view kChosenSourceDisplayName = "선택한 재고 원장 복사본";

struct LegacySource {
  std::string workspace;
  std::string path;
  std::vector<legacy::SourceScope> scopes;  // as read when the copy was registered
};

struct LegacySourceRegistry {
  base::Guarded<std::map<std::string, LegacySource, std::less<>>> entries;
  // Set while a legacy_choose call may show its dialog; one dialog at a time.
  std::atomic<bool> picker_open{false};
};

// Reads the copy's scopes with every check of the source reader (its ledger error is
// the answer, and nothing is changed), then enters it under a new token for
// `workspace`, dropping the workspace's earlier token. The reply is the chosen-source
// record {"path": token, "displayName": ...}. INVALID_WORKSPACE; the binding's codes
// (checked before and after the read); STORAGE_ERROR without random bytes or on a
// broken registry lock.
base::Result<std::string> legacy_source_register(LegacySourceRegistry& registry, const CommandAuth& auth,
                                                 std::string_view workspace, const std::string& path);

// The registered path of `token` for `scope`: INVALID_WORKSPACE; NOT_FOUND for an
// unknown token or one of another workspace; SCOPE_MISMATCH when no scope of the copy
// has the owner and (non-null) account digests; STORAGE_ERROR on a broken lock.
base::Result<std::string> legacy_source_token_lookup(LegacySourceRegistry& registry, std::string_view token,
                                                     const legacy::LegacyScope& scope);

// The scopes registered under `token` for `workspace` (NOT_FOUND otherwise).
base::Result<std::vector<legacy::SourceScope>> legacy_source_scopes(LegacySourceRegistry& registry,
                                                                    std::string_view workspace,
                                                                    std::string_view token);

// SCOPE_MISMATCH "선택한 소유자와 계정 범위가 파일 자료와 다릅니다." of the commands.
base::Error legacy_scope_mismatch();

}  // namespace nivra::app
