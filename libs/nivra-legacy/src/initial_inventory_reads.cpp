#include "nivra-legacy/initial_inventory_reads.hpp"

#include <set>
#include <unordered_set>

#include "nivra-base/json_escape.hpp"
#include "nivra-base/text.hpp"
#include "nivra-base/time_text.hpp"
#include "nivra-legacy/ledger_checks.hpp"
#include "nivra-legacy/ledger_digest.hpp"
#include "nivra-legacy/ledger_rows.hpp"
#include "nivra-legacy/ledger_schema.hpp"

namespace nivra::legacy {

namespace {

template <class T>
std::unexpected<LedgerError> err(const T& e) {
  return std::unexpected(e);
}

std::unexpected<LedgerError> corrupt() { return ledger_fail(kOutboxCorrupt); }

bool digest_valid(std::string_view text) { return !ledger_digest_text_invalid(text); }

struct SessionRow {
  std::string session_id;
  std::string request_id;
  std::string request_digest;
  std::string request_body;
  std::string body;
  std::string body_digest;
};

base::Result<SessionRow> read_session_row(const base::Stmt& s, int first) {
  SessionRow row;
  std::string* fields[] = {&row.session_id, &row.request_id, &row.request_digest,
                           &row.request_body, &row.body, &row.body_digest};
  for (int i = first; i < 6; ++i) {
    auto text = s.text(i - first);
    if (!text) return std::unexpected(ledger_error_storage());
    *fields[i] = std::move(*text);
  }
  return row;
}

struct DecodedSession {
  IssueRequest request;
  StoredSession session;
};

// Digests and bodies of one session row.
LedgerResult<DecodedSession> decode_session_row(const SessionRow& row) {
  if (ledger_digest_hex(row.request_body) != row.request_digest || ledger_digest_hex(row.body) != row.body_digest)
    return corrupt();
  auto request = initial_inventory_body_decode<IssueRequest>(row.request_body);
  if (!request) return err(request.error());
  auto session = initial_inventory_body_decode<StoredSession>(row.body);
  if (!session) return err(session.error());
  return DecodedSession{std::move(*request), std::move(*session)};
}

}  // namespace

LedgerResult<std::string> initial_inventory_session_digest(std::span<const StoredRow> rows) {
  return ledger_record_digest(std::vector<StoredRow>(rows.begin(), rows.end()));
}

bool initial_issue_request_values_valid(const IssueRequest& r) {
  return r.created_at.size() <= 40 && initial_id_canonical(r.request_id) && base::rfc3339_parse(r.created_at) &&
         r.blank_rows >= 500 && r.blank_rows <= 5'000 && r.blank_rows % 500 == 0 &&
         initial_output_path_absolute(r.output_path) && r.output_path.size() <= 4'096 &&
         base::utf8_valid(r.output_path) && base::free_of_controls(r.output_path);
}

LedgerResult<std::optional<LoadedSession>> initial_inventory_sessions_read(base::Db& db, const LegacyScope& scope,
                                                                          std::string_view session_id) {
  auto key = ledger_scope_key_checked(scope);
  if (!key) return err(key.error());
  auto row = ledger_query_one(
      db,
      "SELECT s.session_id,s.request_id,s.request_digest,s.request_body,s.body,s.body_digest FROM "
      "initial_inventory_sessions s JOIN initial_inventory_scopes p ON p.scope_key=s.scope_key WHERE s.scope_key=?1 "
      "AND s.session_id=?2 AND p.workspace=?3 AND p.owner_hash=?4 AND p.account_hash=?5",
      {*key, session_id, scope.workspace, scope.owner_hash, scope.account_hash},
      [](const base::Stmt& s) { return read_session_row(s, 0); });
  if (!row) return err(row.error());
  if (!*row) return std::optional<LoadedSession>{};
  auto decoded = decode_session_row(**row);
  if (!decoded) return err(decoded.error());
  const IssueRequest& request = decoded->request;
  const StoredSession& session = decoded->session;

  const bool issued = session.state == kSessionIssued;
  if (!(session.scope == scope) || !(request.scope == scope) || session.session_id != session_id ||
      !initial_id_canonical(session_id) || !initial_id_canonical(session.request_id) ||
      session.request_id != request.request_id || session.request_id != (*row)->request_id ||
      session.request_digest != (*row)->request_digest || session.output_path != request.output_path ||
      session.created_at != request.created_at || !initial_issue_request_values_valid(request) ||
      session.row_count < request.blank_rows || session.row_count > static_cast<std::uint64_t>(kInitialRowLimit) ||
      // The live revision counts the scope's own writes and the base revision the migrated
      // ledger's: a migrated seller starts with a live revision below the base one.
      session.base_revision < 0 || session.live_revision < 0 ||
      (session.base_digest ? (!digest_valid(*session.base_digest) || session.base_revision == 0)
                           : session.base_revision != 0) ||
      !digest_valid(session.ledger_digest) || !digest_valid(session.rows_digest) ||
      !(issued ? (session.issued_file_sha && digest_valid(*session.issued_file_sha))
               : (session.state == kSessionPrepared && !session.issued_file_sha)))
    return corrupt();

  struct RowOfSession {
    std::string row_id;
    std::int64_t position = 0;
    std::string body;
    std::string body_digest;
  };
  auto rows = ledger_query_rows(
      db,
      "SELECT row_id,position,body,body_digest FROM initial_inventory_rows WHERE scope_key=? AND session_id=? ORDER "
      "BY position,row_id LIMIT ?",
      {*key, session_id, kInitialRowLimit + 1}, [](const base::Stmt& s) -> base::Result<RowOfSession> {
        auto id = s.text(0);
        auto position = s.i64(1);
        auto body = s.text(2);
        auto digest = s.text(3);
        if (!id || !position || !body || !digest) return std::unexpected(ledger_error_storage());
        return RowOfSession{*id, *position, *body, *digest};
      });
  if (!rows) return err(rows.error());
  if (rows->size() != session.row_count) return corrupt();
  LoadedSession out;
  out.plan.rows.reserve(rows->size());
  std::uint64_t blank = 0;
  for (std::size_t i = 0; i < rows->size(); ++i) {
    const auto& stored = (*rows)[i];
    if (stored.position != static_cast<std::int64_t>(i) || ledger_digest_hex(stored.body) != stored.body_digest)
      return corrupt();
    auto decoded_row = initial_inventory_body_decode<StoredRow>(stored.body);
    if (!decoded_row) return err(decoded_row.error());
    if (decoded_row->template_row.row_id != stored.row_id) return corrupt();
    if (decoded_row->trade && !initial_stage_from_marker(decoded_row->trade->stage)) return corrupt();
    if (!decoded_row->trade) ++blank;
    out.plan.rows.push_back(std::move(*decoded_row));
  }
  auto digest = initial_inventory_session_digest(out.plan.rows);
  if (!digest) return err(digest.error());
  if (*digest != session.rows_digest) return corrupt();
  if (blank != request.blank_rows || (!request.prefill && out.plan.rows.size() != request.blank_rows)) return corrupt();
  out.plan.scope = scope;
  out.plan.session_id = std::string(session_id);
  out.plan.account_marker = session.account_marker;
  std::vector<EditableRow> templates;
  templates.reserve(out.plan.rows.size());
  for (const auto& r : out.plan.rows) templates.push_back(r.template_row);
  if (auto match = initial_inventory_rows_match(out.plan, scope, templates, {}); !match) return corrupt();

  out.scope = scope;
  out.session_id = std::string(session_id);
  out.request_id = session.request_id;
  out.request_digest = session.request_digest;
  out.output_path = session.output_path;
  out.ledger_digest = session.ledger_digest;
  out.created_at = session.created_at;
  out.base_digest = session.base_digest;
  out.issued_file_sha = session.issued_file_sha;
  out.base_revision = session.base_revision;
  out.live_revision = session.live_revision;
  out.issued = issued;
  return std::optional<LoadedSession>(std::move(out));
}

LedgerResult<std::optional<std::string>> initial_inventory_session_by_request(base::Db& db,
                                                                             const std::string& scope_key,
                                                                             std::string_view request_id) {
  auto rows = ledger_query_rows(
      db,
      "SELECT session_id,request_id,request_digest,request_body,body,body_digest FROM initial_inventory_sessions "
      "WHERE scope_key=? ORDER BY rowid LIMIT ?",
      {scope_key, kLedgerSessionLimit + 1}, [](const base::Stmt& s) { return read_session_row(s, 0); });
  if (!rows) return err(rows.error());
  if (static_cast<std::int64_t>(rows->size()) > kLedgerSessionLimit) return ledger_fail(kLimitExceeded);
  std::set<std::string> request_ids;
  for (const auto& row : *rows) {
    if (!initial_id_canonical(row.session_id) || !initial_id_canonical(row.request_id) ||
        !request_ids.insert(row.request_id).second)
      return corrupt();
    auto decoded = decode_session_row(row);
    if (!decoded) return err(decoded.error());
    const auto& request = decoded->request;
    const auto& session = decoded->session;
    if (request.request_id != row.request_id || session.request_id != row.request_id ||
        session.session_id != row.session_id || session.request_digest != row.request_digest ||
        !(request.scope == session.scope) || !ledger_scope_validate(request.scope))
      return corrupt();
    auto key = ledger_scope_key(request.scope);
    if (!key || *key != scope_key || request.output_path != session.output_path ||
        request.created_at != session.created_at)
      return corrupt();
  }
  return ledger_query_text(db, "SELECT session_id FROM initial_inventory_sessions WHERE scope_key=? AND request_id=?",
                           {scope_key, request_id});
}

LedgerResult<StoredSession> stored_session_from_loaded(const LoadedSession& s) {
  auto digest = initial_inventory_session_digest(s.plan.rows);
  if (!digest) return err(digest.error());
  return StoredSession{s.scope,
                       s.session_id,
                       s.request_id,
                       s.request_digest,
                       s.plan.account_marker,
                       s.plan.rows.size(),
                       std::move(*digest),
                       s.output_path,
                       s.base_revision,
                       s.base_digest,
                       s.live_revision,
                       s.ledger_digest,
                       std::string(s.issued ? kSessionIssued : kSessionPrepared),
                       s.issued_file_sha,
                       s.created_at};
}

LedgerResult<std::vector<InitialRecordRow>> initial_inventory_records_read(base::Db& db, const LegacyScope& scope) {
  auto key = ledger_scope_key_checked(scope);
  if (!key) return err(key.error());
  struct Row {
    InitialRecordRow record;
    std::string digest;
  };
  auto rows = ledger_query_rows(
      db,
      "SELECT kind,record_key,body,body_digest FROM initial_inventory_records WHERE scope_key=? ORDER BY "
      "kind,record_key LIMIT ?",
      {*key, kInitialRowLimit + 1}, [](const base::Stmt& s) -> base::Result<Row> {
        auto kind = s.text(0);
        auto record_key = s.text(1);
        auto body = s.text(2);
        auto digest = s.text(3);
        if (!kind || !record_key || !body || !digest) return std::unexpected(ledger_error_storage());
        return Row{{*kind, *record_key, *body}, *digest};
      });
  if (!rows) return err(rows.error());
  if (static_cast<std::int64_t>(rows->size()) > kInitialRowLimit) return ledger_fail(kLimitExceeded);
  static const std::set<std::string, std::less<>> kKinds = {"units", "requests", "importRows", "externalRefs",
                                                            "templateRows"};
  std::vector<InitialRecordRow> out;
  out.reserve(rows->size());
  std::int64_t bytes = 0;
  for (auto& row : *rows) {
    bytes += static_cast<std::int64_t>(row.record.body.size());
    if (bytes > kInitialByteLimit) return ledger_fail(kLimitExceeded);
    if (!kKinds.contains(row.record.kind) || ledger_digest_hex(row.record.body) != row.digest)
      return ledger_fail(kReconciliationFailed);
    out.push_back(std::move(row.record));
  }
  return out;
}

}  // namespace nivra::legacy
