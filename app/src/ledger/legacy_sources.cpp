#include "ledger/legacy_sources.hpp"

#include "command/command_reply.hpp"
#include "connection/connection_binding.hpp"
#include "nivra-base/ids.hpp"
#include "nivra-base/json_escape.hpp"

namespace nivra::app {

namespace {
base::Status recheck(const CommandAuth& auth) {
  if (auth) return connection_binding_check(*auth);
  return {};
}
}  // namespace

base::Error legacy_scope_mismatch() {
  return base::Error{"SCOPE_MISMATCH", "선택한 소유자와 계정 범위가 파일 자료와 다릅니다."};
}

base::Result<std::string> legacy_source_register(LegacySourceRegistry& registry, const CommandAuth& auth,
                                                 std::string_view workspace, const std::string& path) {
  if (auto ok = base::workspace_check(workspace); !ok) return std::unexpected(ok.error());
  if (auto ok = recheck(auth); !ok) return std::unexpected(ok.error());
  auto scopes = legacy::source_scopes_discover(path);
  if (!scopes) return std::unexpected(scopes.error());
  if (auto ok = recheck(auth); !ok) return std::unexpected(ok.error());
  auto token = base::uuid_v4_text();
  if (!token) return std::unexpected(storage_error());
  auto stored = registry.entries.with_lock(storage_error(), [&](auto& entries) {
    std::erase_if(entries, [&](const auto& entry) { return entry.second.workspace == workspace; });
    entries[*token] = LegacySource{std::string(workspace), path, std::move(*scopes)};
  });
  if (!stored) return std::unexpected(stored.error());
  return "{\"path\":" + base::json_quote(*token) + ",\"displayName\":" + base::json_quote(kChosenSourceDisplayName) +
         "}";
}

base::Result<std::string> legacy_source_token_lookup(LegacySourceRegistry& registry, std::string_view token,
                                                     const legacy::LegacyScope& scope) {
  if (auto ok = base::workspace_check(scope.workspace); !ok) return std::unexpected(ok.error());
  return registry.entries.with_lock(storage_error(), [&](auto& entries) -> base::Result<std::string> {
    auto it = entries.find(token);
    if (it == entries.end() || it->second.workspace != scope.workspace) return std::unexpected(not_found());
    for (const auto& s : it->second.scopes)
      if (s.owner_hash == scope.owner_hash && s.account_hash && *s.account_hash == scope.account_hash)
        return it->second.path;
    return std::unexpected(legacy_scope_mismatch());
  });
}

base::Result<std::vector<legacy::SourceScope>> legacy_source_scopes(LegacySourceRegistry& registry,
                                                                    std::string_view workspace,
                                                                    std::string_view token) {
  return registry.entries.with_lock(storage_error(),
                                    [&](auto& entries) -> base::Result<std::vector<legacy::SourceScope>> {
                                      auto it = entries.find(token);
                                      if (it == entries.end() || it->second.workspace != workspace)
                                        return std::unexpected(not_found());
                                      return it->second.scopes;
                                    });
}

}  // namespace nivra::app
