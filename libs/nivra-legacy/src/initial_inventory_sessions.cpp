#include "nivra-legacy/initial_inventory_sessions.hpp"

#include "nivra-base/json_escape.hpp"
#include "nivra-base/text.hpp"
#include "nivra-base/time_text.hpp"
#include "nivra-legacy/ledger_checks.hpp"
#include "nivra-legacy/ledger_rows.hpp"
#include "nivra-legacy/overlay_scope.hpp"

namespace nivra::legacy {

namespace {

template <class T>
std::unexpected<LedgerError> err(const T& e) {
  return std::unexpected(e);
}

// Reads the session back after a write: none is OUTBOX_CORRUPT.
LedgerResult<LoadedSession> read_back(InitialFrame& frame, const LegacyScope& scope, std::string_view session_id) {
  if (auto guard = initial_inventory_store_schema_guard(frame.store, frame.services.manual ? *frame.services.manual : manual_overlay_layer_none()); !guard)
    return err(guard.error());
  auto session = initial_inventory_sessions_read(frame.store.db(), scope, session_id);
  if (!session) return err(session.error());
  if (!*session) return ledger_fail(kOutboxCorrupt);
  return std::move(**session);
}

}  // namespace

TemplateRow initial_template_row_record(const StoredRow& row) {
  const auto& t = row.template_row;
  TemplateRow out;
  out.row_id = t.row_id;
  out.kind = t.trade_kind;
  out.external_id = t.external_id;
  out.observed_at = t.observed_at;
  if (!t.product_name.empty()) out.product_name = t.product_name;
  out.model_code = t.model_code;
  out.size = t.size;
  out.product_id = row.product_id;
  return out;
}

LedgerResult<LoadedSession> initial_inventory_store_issue(LegacyStore& store, const IssueInput& input,
                                                          const InitialInventoryServices& services) {
  if (auto ok = ledger_scope_validate(input.scope); !ok) return err(ok.error());
  const IssueRequest request{input.scope,       input.request_id,  input.blank_rows,
                             input.prefill,     input.output_path, input.created_at};
  if (!initial_issue_request_values_valid(request)) return ledger_fail(kInvalidInitialRows);
  auto request_body = issue_request_encode_capped(request);
  if (!request_body) return err(request_body.error());
  const std::string request_digest = ledger_digest_hex(*request_body);
  auto key = ledger_scope_key_checked(input.scope);
  if (!key) return err(key.error());

  return initial_inventory_frame<LoadedSession>(
      store, services, input.scope, InitialTxKind::kWrite, [&](InitialFrame& frame) -> LedgerResult<LoadedSession> {
        base::Db& db = store.db();
        auto existing = initial_inventory_session_by_request(db, *key, input.request_id);
        if (!existing) return err(existing.error());
        if (*existing) {
          auto session = initial_inventory_sessions_read(db, input.scope, **existing);
          if (!session) return err(session.error());
          if (!*session) return ledger_fail(kOutboxCorrupt);
          if ((*session)->request_digest != request_digest) return ledger_fail(kCommandConflict);
          return std::move(**session);
        }
        auto count = ledger_query_i64(db, "SELECT count(*) FROM initial_inventory_sessions");
        if (!count) return err(count.error());
        if (count->value_or(0) >= kLedgerSessionLimit) return ledger_fail(kLimitExceeded);
        auto view = services.view(store, input.scope);
        if (!view) return err(view.error());
        std::vector<MarketStateEntry> states;
        if (input.prefill && *view) {
          auto read = services.market_states(store, **view);
          if (!read) return err(read.error());
          states = std::move(*read);
        }
        auto plan = initial_inventory_rows_plan(input.scope, input.blank_rows, states, *services.random);
        if (!plan) return err(plan.error());
        auto rows_digest = initial_inventory_session_digest(plan->rows);
        if (!rows_digest) return err(rows_digest.error());
        std::string ledger_digest;
        if (*view) {
          ledger_digest = (*view)->ledger_digest;
        } else {
          auto digest = legacy_snapshot_digest(overlay_snapshot_empty(input.scope));
          if (!digest) return err(digest.error());
          ledger_digest = std::move(*digest);
        }
        StoredSession session{input.scope,
                              plan->session_id,
                              input.request_id,
                              request_digest,
                              plan->account_marker,
                              plan->rows.size(),
                              std::move(*rows_digest),
                              input.output_path,
                              *view ? (*view)->base_revision : 0,
                              *view ? (*view)->base_digest : std::nullopt,
                              *view ? (*view)->live_revision : 0,
                              std::move(ledger_digest),
                              std::string(kSessionPrepared),
                              std::nullopt,
                              input.created_at};
        auto body = stored_session_encode_capped(session);
        if (!body) return err(body.error());
        const auto& s = input.scope;
        if (auto ok = ledger_exec(db, "INSERT OR IGNORE INTO initial_inventory_scopes VALUES(?,?,?,?)",
                                  {*key, s.workspace, s.owner_hash, s.account_hash});
            !ok)
          return err(ok.error());
        if (auto ok = ledger_exec(db, "INSERT INTO initial_inventory_sessions VALUES(?,?,?,?,?,?,?)",
                                  {*key, plan->session_id, input.request_id, request_digest, *request_body, *body,
                                   ledger_digest_hex(*body)});
            !ok)
          return err(ok.error());
        for (std::size_t i = 0; i < plan->rows.size(); ++i) {
          auto row_body = stored_row_encode_capped(plan->rows[i]);
          if (!row_body) return err(row_body.error());
          if (auto ok = ledger_exec(db, "INSERT INTO initial_inventory_rows VALUES(?,?,?,?,?,?)",
                                    {*key, plan->session_id, plan->rows[i].template_row.row_id,
                                     static_cast<std::int64_t>(i), *row_body, ledger_digest_hex(*row_body)});
              !ok)
            return err(ok.error());
        }
        return read_back(frame, input.scope, plan->session_id);
      });
}

LedgerResult<LoadedSession> initial_inventory_store_mark_issued(LegacyStore& store, const LegacyScope& scope,
                                                                std::string_view session_id,
                                                                std::string_view file_sha,
                                                                const InitialInventoryServices& services) {
  if (auto ok = ledger_scope_validate(scope); !ok) return err(ok.error());
  if (!initial_id_canonical(session_id) || ledger_digest_text_invalid(file_sha))
    return ledger_fail(kInvalidInitialRows);
  auto key = ledger_scope_key_checked(scope);
  if (!key) return err(key.error());
  return initial_inventory_frame<LoadedSession>(
      store, services, scope, InitialTxKind::kWrite, [&](InitialFrame& frame) -> LedgerResult<LoadedSession> {
        auto loaded = initial_inventory_sessions_read(store.db(), scope, session_id);
        if (!loaded) return err(loaded.error());
        if (!*loaded) return ledger_fail(kInvalidIssuePlan);
        if ((*loaded)->issued) {
          if ((*loaded)->issued_file_sha != OptText(std::string(file_sha))) return ledger_fail(kCommandConflict);
          return std::move(**loaded);
        }
        auto view = services.view(store, scope);
        if (!view) return err(view.error());
        for (const auto& row : (*loaded)->plan.rows) {
          if (*view && std::ranges::any_of((*view)->snapshot.template_rows, [&](const TemplateRow& t) {
                return t.row_id == row.template_row.row_id;
              }))
            return ledger_fail(kCommandConflict);
          if (auto ok = initial_inventory_record_insert(store, *key, "templateRows", row.template_row.row_id,
                                                        initial_template_row_record(row));
              !ok)
            return err(ok.error());
        }
        if (auto bumped = overlay_scope_revision_bump(store, scope); !bumped) return err(bumped.error());
        if (auto guard = initial_inventory_store_schema_guard(store, services.manual ? *services.manual : manual_overlay_layer_none()); !guard)
          return err(guard.error());
        auto after = services.view(store, scope);
        if (!after) return err(after.error());
        if (!*after) return ledger_fail(kReconciliationFailed);
        auto session = stored_session_from_loaded(**loaded);
        if (!session) return err(session.error());
        session->state = std::string(kSessionIssued);
        session->issued_file_sha = std::string(file_sha);
        session->ledger_digest = (*after)->ledger_digest;
        session->live_revision = (*after)->live_revision;
        auto body = stored_session_encode_capped(*session);
        if (!body) return err(body.error());
        if (auto ok = ledger_exec(
                store.db(), "UPDATE initial_inventory_sessions SET body=?,body_digest=? WHERE scope_key=? AND session_id=?",
                {*body, ledger_digest_hex(*body), *key, session_id});
            !ok)
          return err(ok.error());
        return read_back(frame, scope, session_id);
      });
}

LedgerResult<std::optional<LoadedSession>> initial_inventory_session_tx(LegacyStore& store, const LegacyScope& scope,
                                                                       std::string_view session_id,
                                                                       const InitialInventoryServices& services) {
  if (auto ok = ledger_scope_validate(scope); !ok) return err(ok.error());
  if (!initial_id_canonical(session_id)) return ledger_fail(kInvalidIssuePlan);
  return initial_inventory_frame<std::optional<LoadedSession>>(
      store, services, scope, InitialTxKind::kRead,
      [&](InitialFrame&) { return initial_inventory_sessions_read(store.db(), scope, session_id); });
}

LedgerResult<std::optional<LoadedSession>> initial_inventory_request_session_tx(
    LegacyStore& store, const LegacyScope& scope, std::string_view request_id,
    const InitialInventoryServices& services) {
  auto key = ledger_scope_key_checked(scope);
  if (!key) return err(key.error());
  if (!initial_id_canonical(request_id)) return ledger_fail(kInvalidIssuePlan);
  return initial_inventory_frame<std::optional<LoadedSession>>(
      store, services, scope, InitialTxKind::kRead,
      [&](InitialFrame&) -> LedgerResult<std::optional<LoadedSession>> {
        auto id = initial_inventory_session_by_request(store.db(), *key, request_id);
        if (!id) return err(id.error());
        if (!*id) return std::optional<LoadedSession>{};
        return initial_inventory_sessions_read(store.db(), scope, **id);
      });
}

LedgerResult<std::vector<LoadedSession>> initial_inventory_sessions_list(LegacyStore& store, const LegacyScope& scope,
                                                                        const InitialInventoryServices& services) {
  auto key = ledger_scope_key_checked(scope);
  if (!key) return err(key.error());
  return initial_inventory_frame<std::vector<LoadedSession>>(
      store, services, scope, InitialTxKind::kRead,
      [&](InitialFrame&) -> LedgerResult<std::vector<LoadedSession>> {
        auto ids = ledger_query_rows(
            store.db(), "SELECT session_id FROM initial_inventory_sessions WHERE scope_key=? ORDER BY rowid LIMIT ?",
            {*key, kLedgerSessionLimit + 1}, [](const base::Stmt& s) { return s.text(0); });
        if (!ids) return err(ids.error());
        if (static_cast<std::int64_t>(ids->size()) > kLedgerSessionLimit) return ledger_fail(kLimitExceeded);
        std::vector<LoadedSession> out;
        for (const auto& id : *ids) {
          auto session = initial_inventory_sessions_read(store.db(), scope, id);
          if (!session) return err(session.error());
          if (!*session) return ledger_fail(kOutboxCorrupt);
          out.push_back(std::move(**session));
        }
        return out;
      });
}

}  // namespace nivra::legacy
