#include "nivra-legacy/outbox.hpp"

#include "nivra-base/ids.hpp"
#include "nivra-legacy/ledger_checks.hpp"
#include "nivra-legacy/ledger_rows.hpp"
#include "nivra-legacy/ledger_schema.hpp"
#include "nivra-legacy/snapshot.hpp"

namespace nivra::legacy {

namespace {

// What a request is stored under: its scope key, body and request hash.
struct Stored {
  std::string scope_key;
  std::string body;
  std::string hash;
};

LedgerResult<Stored> stored_form(const ApplyRequest& request) {
  auto key = ledger_scope_key_checked(request.scope);
  if (!key) return std::unexpected(key.error());
  auto body = ledger_encode_plain(request);
  if (!body) return std::unexpected(body.error());
  auto hash = ledger_digest_hex(*body);
  return Stored{std::move(*key), std::move(*body), std::move(hash)};
}

struct PendingRow {
  std::string scope_key;
  std::string workspace;
  std::string command_id;
  std::string request_hash;
  std::string body;
};

// The consistency of a stored entry: its body reads as a request that belongs under
// exactly this row. A stored scope that fails the scope check gives that check's error.
LedgerResult<ApplyRequest> checked_entry(const PendingRow& row) {
  auto request = ledger_decode<ApplyRequest>(row.body, kOutboxCorrupt);
  if (!request) return request;
  auto key = ledger_scope_key_checked(request->scope);
  if (!key) return std::unexpected(key.error());
  if (*key != row.scope_key || request->scope.workspace != row.workspace || request->command_id != row.command_id ||
      ledger_digest_hex(row.body) != row.request_hash)
    return ledger_fail(kOutboxCorrupt);
  return request;
}

LedgerResult<std::vector<PendingRow>> workspace_rows(base::Db& db, std::string_view workspace) {
  return ledger_query_rows(
      db, "SELECT scope_key,workspace,command_id,request_hash,body FROM legacy_pending WHERE workspace=? ORDER BY rowid",
      {workspace}, [](const base::Stmt& s) -> base::Result<PendingRow> {
        PendingRow row;
        std::string* out[] = {&row.scope_key, &row.workspace, &row.command_id, &row.request_hash, &row.body};
        for (int i = 0; i < 5; ++i) {
          auto text = s.text(i);
          if (!text) return std::unexpected(text.error());
          *out[i] = std::move(*text);
        }
        return row;
      });
}

std::unexpected<LedgerError> err(const LedgerError& e) { return std::unexpected(e); }

}  // namespace

LedgerStatus legacy_pending_add(LegacyStore& store, const ApplyRequest& request) {
  auto stored = stored_form(request);
  if (!stored) return err(stored.error());
  base::Db& db = store.db();
  auto usage = ledger_query_one(db, "SELECT count(*),coalesce(sum(length(CAST(body AS BLOB))),0) FROM legacy_pending",
                                {}, [](const base::Stmt& s) -> base::Result<std::pair<std::int64_t, std::int64_t>> {
                                  auto n = s.i64(0);
                                  if (!n) return std::unexpected(n.error());
                                  auto bytes = s.i64(1);
                                  if (!bytes) return std::unexpected(bytes.error());
                                  return std::pair{*n, *bytes};
                                });
  if (!usage) return err(usage.error());
  const auto [entries, bytes] = usage->value_or(std::pair<std::int64_t, std::int64_t>{0, 0});
  if (entries > kOutboxMaxEntries - 1 ||
      static_cast<std::int64_t>(stored->body.size()) + bytes > kOutboxMaxBodyBytes)
    return ledger_fail(kOutboxLimit);
  auto inserted = ledger_exec(db, "INSERT INTO legacy_pending VALUES(?,?,?,?,?)",
                              {stored->scope_key, request.scope.workspace, request.command_id, stored->hash,
                               stored->body});
  if (!inserted) return err(inserted.error());
  return legacy_store_schema_verify(db);
}

LedgerResult<ApplyRequest> legacy_pending_prepare(LegacyStore& store, const LegacyScope& scope,
                                                  std::int64_t expected_revision,
                                                  std::string_view expected_fingerprint) {
  if (auto ok = ledger_scope_validate(scope); !ok) return err(ok.error());
  if (ledger_digest_text_invalid(expected_fingerprint) || expected_revision < 0) return ledger_fail(kInvalidData);
  auto tx = ledger_tx_begin(store);
  if (!tx) return err(tx.error());
  auto rows = workspace_rows(store.db(), scope.workspace);
  if (!rows) return err(rows.error());
  for (const auto& row : *rows) {
    auto request = checked_entry(row);
    if (!request) return request;
    if (request->scope == scope && request->expected_revision == expected_revision &&
        request->expected_fingerprint == expected_fingerprint)
      return request;  // the transaction rolls back: nothing was written
  }
  auto id = base::uuid_v4_text();
  if (!id) return ledger_fail(kStorageError);
  ApplyRequest request{scope, std::move(*id), expected_revision, std::string(expected_fingerprint)};
  if (auto ok = legacy_pending_add(store, request); !ok) return err(ok.error());
  if (auto ok = ledger_tx_commit(store.guard(), *tx); !ok) return err(ok.error());
  return request;
}

LedgerStatus legacy_pending_record(LegacyStore& store, const ApplyRequest& request) {
  auto stored = stored_form(request);
  if (!stored) return err(stored.error());
  auto tx = ledger_tx_begin(store);
  if (!tx) return err(tx.error());
  auto existing = ledger_query_one(store.db(), "SELECT request_hash,body FROM legacy_pending WHERE scope_key=? AND command_id=?",
                                   {stored->scope_key, request.command_id},
                                   [](const base::Stmt& s) -> base::Result<std::pair<std::string, std::string>> {
                                     auto hash = s.text(0);
                                     if (!hash) return std::unexpected(hash.error());
                                     auto body = s.text(1);
                                     if (!body) return std::unexpected(body.error());
                                     return std::pair{std::move(*hash), std::move(*body)};
                                   });
  if (!existing) return err(existing.error());
  if (*existing) {
    if ((*existing)->first == stored->hash && (*existing)->second == stored->body) return {};
    return ledger_fail(kCommandConflict);
  }
  if (auto ok = legacy_pending_add(store, request); !ok) return ok;
  return ledger_tx_commit(store.guard(), *tx);
}

LedgerResult<std::vector<ApplyRequest>> legacy_pending_list(LegacyStore& store, std::string_view workspace) {
  if (!ledger_workspace_valid(workspace)) return ledger_fail(kInvalidScope);
  auto rows = workspace_rows(store.db(), workspace);
  if (!rows) return err(rows.error());
  std::vector<ApplyRequest> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    auto request = checked_entry(row);
    if (!request) return err(request.error());
    out.push_back(std::move(*request));
  }
  return out;
}

LedgerResult<std::optional<CommandRow>> legacy_command_row_read(LegacyStore& store, const std::string& scope_key,
                                                                std::string_view command_id) {
  return ledger_query_one(store.db(), "SELECT request_hash,result FROM legacy_commands WHERE scope_key=? AND command_id=?",
                          {scope_key, command_id}, [](const base::Stmt& s) -> base::Result<CommandRow> {
                            auto hash = s.text(0);
                            if (!hash) return std::unexpected(hash.error());
                            auto result = s.text(1);
                            if (!result) return std::unexpected(result.error());
                            return CommandRow{std::move(*hash), std::move(*result)};
                          });
}

LedgerResult<std::optional<ApplyResult>> legacy_command_result_read(LegacyStore& store, const LegacyScope& scope,
                                                                    std::string_view command_id) {
  auto key = ledger_scope_key_checked(scope);
  if (!key) return err(key.error());
  auto text = ledger_query_text(store.db(), "SELECT result FROM legacy_commands WHERE scope_key=? AND command_id=?",
                                {*key, command_id});
  if (!text) return err(text.error());
  if (!*text) return std::optional<ApplyResult>{};
  auto result = ledger_decode<ApplyResult>(**text, kInvalidData);
  if (!result) return err(result.error());
  return std::optional<ApplyResult>(std::move(*result));
}

LedgerStatus legacy_pending_resolve(LegacyStore& store, const LegacyScope& scope, std::string_view command_id,
                                    const SnapshotCounts& counts) {
  auto key = ledger_scope_key_checked(scope);
  if (!key) return err(key.error());
  auto tx = ledger_tx_begin(store);
  if (!tx) return err(tx.error());
  base::Db& db = store.db();
  auto pending = ledger_query_one(db, "SELECT request_hash,body FROM legacy_pending WHERE scope_key=? AND command_id=?",
                                  {*key, command_id},
                                  [](const base::Stmt& s) -> base::Result<std::pair<std::string, std::string>> {
                                    auto hash = s.text(0);
                                    if (!hash) return std::unexpected(hash.error());
                                    auto body = s.text(1);
                                    if (!body) return std::unexpected(body.error());
                                    return std::pair{std::move(*hash), std::move(*body)};
                                  });
  if (!pending) return err(pending.error());
  auto command = legacy_command_row_read(store, *key, command_id);
  if (!command) return err(command.error());
  if (!*command) return ledger_fail(kResultUnconfirmed);
  auto result = ledger_decode<ApplyResult>((*command)->result, kOutboxCorrupt);
  if (!result) return err(result.error());
  if (!apply_result_clean(*result)) return ledger_fail(kOutboxCorrupt);
  auto snapshot = legacy_snapshot_read(store, scope);
  if (!snapshot) return err(snapshot.error());
  if (!*snapshot) return ledger_fail(kOutboxCorrupt);
  auto digest = legacy_snapshot_digest(**snapshot);
  if (!digest) return err(digest.error());
  auto summary = counts(**snapshot);
  if (!summary) return err(summary.error());
  if (*digest != result->data_digest || !(*summary == result->reconciliation.target_summary))
    return ledger_fail(kOutboxCorrupt);
  if (*pending) {
    const auto& [hash, body] = **pending;
    auto request = ledger_decode<ApplyRequest>(body, kOutboxCorrupt);
    if (!request) return err(request.error());
    if ((*command)->request_hash != hash || ledger_digest_hex(body) != hash || !(request->scope == scope) ||
        request->command_id != command_id || request->expected_fingerprint != result->fingerprint)
      return ledger_fail(kOutboxCorrupt);
    auto removed = ledger_exec(db, "DELETE FROM legacy_pending WHERE scope_key=? AND command_id=? AND request_hash=?",
                               {*key, command_id, hash});
    if (!removed) return err(removed.error());
  }
  if (auto ok = legacy_store_schema_verify(db); !ok) return ok;
  return ledger_tx_commit(store.guard(), *tx);
}

LedgerStatus legacy_pending_discard(LegacyStore& store, const ApplyRequest& request) {
  auto stored = stored_form(request);
  if (!stored) return err(stored.error());
  auto tx = ledger_tx_begin(store);
  if (!tx) return err(tx.error());
  base::Db& db = store.db();
  auto committed = ledger_query_one(db, "SELECT EXISTS(SELECT 1 FROM legacy_commands WHERE scope_key=? AND command_id=?)",
                                    {stored->scope_key, request.command_id},
                                    [](const base::Stmt& s) { return s.flag(0); });
  if (!committed) return err(committed.error());
  if (!committed->value_or(false)) {
    auto body = ledger_query_text(db, "SELECT body FROM legacy_pending WHERE scope_key=? AND command_id=? AND request_hash=?",
                                  {stored->scope_key, request.command_id, stored->hash});
    if (!body) return err(body.error());
    if (*body) {
      auto held = ledger_decode<ApplyRequest>(**body, kOutboxCorrupt);
      if (!held) return err(held.error());
      if (!(*held == request)) return ledger_fail(kOutboxCorrupt);
      auto removed = ledger_exec(db, "DELETE FROM legacy_pending WHERE scope_key=? AND command_id=? AND request_hash=?",
                                 {stored->scope_key, request.command_id, stored->hash});
      if (!removed) return err(removed.error());
    }
  }
  if (auto ok = legacy_store_schema_verify(db); !ok) return ok;
  return ledger_tx_commit(store.guard(), *tx);
}

LedgerResult<std::vector<LegacyScope>> legacy_scope_lookup(LegacyStore& store, std::string_view workspace) {
  if (!ledger_workspace_valid(workspace)) return ledger_fail(kInvalidScope);
  return ledger_query_rows(
      store.db(),
      "SELECT workspace,owner_hash,account_hash FROM legacy_scopes WHERE workspace=? ORDER BY owner_hash,account_hash",
      {workspace}, [](const base::Stmt& s) -> base::Result<LegacyScope> {
        LegacyScope scope;
        std::string* out[] = {&scope.workspace, &scope.owner_hash, &scope.account_hash};
        for (int i = 0; i < 3; ++i) {
          auto text = s.text(i);
          if (!text) return std::unexpected(text.error());
          *out[i] = std::move(*text);
        }
        return scope;
      });
}

}  // namespace nivra::legacy
