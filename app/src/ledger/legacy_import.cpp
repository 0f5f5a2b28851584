#include "ledger/legacy_import.hpp"

#include <algorithm>
#include <utility>

#include "command/command_reply.hpp"
#include "connection/connection_binding.hpp"
#include "ledger/legacy_collected.hpp"
#include <nlohmann/json.hpp>

#include "nivra-base/json_tree.hpp"
#include "nivra-legacy/ledger_digest.hpp"
#include "nivra-legacy/ledger_schema.hpp"
#include "nivra-legacy/outbox.hpp"
#include "nivra-legacy/sales_summary.hpp"
#include "nivra-legacy/snapshot.hpp"
#include "nivra-legacy/source_snapshot.hpp"
#include "nivra-legacy/stored_history.hpp"

namespace nivra::app {

namespace lg = nivra::legacy;
using lg::LedgerResult;
using lg::LedgerStatus;

namespace {

bool command_id_valid(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

std::string pair_key(std::string_view a, std::string_view b) { return lg::ledger_string_pair_encode(a, b); }

// The stored result of the command, replayed; none when there is none.
LedgerResult<std::optional<lg::ApplyResult>> replay(lg::LegacyStore& store, const std::string& scope_key,
                                                    const std::string& command_id, const std::string& request_hash) {
  auto row = lg::legacy_command_row_read(store, scope_key, command_id);
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<lg::ApplyResult>{};
  if ((*row)->request_hash != request_hash) return lg::ledger_fail(lg::kCommandConflict);
  auto stored = lg::ledger_decode<lg::ApplyResult>((*row)->result, lg::kInvalidData);
  if (!stored) return std::unexpected(stored.error());
  stored->replayed = true;
  return std::optional<lg::ApplyResult>(std::move(*stored));
}

// Writes the snapshot's records, kind by kind, in list order.
class RecordWriter {
 public:
  RecordWriter(base::Db& db, const std::string& scope_key, const std::atomic<bool>* cancel,
               const ImportProgress* progress, std::int64_t total)
      : db_(db), scope_key_(scope_key), cancel_(cancel), progress_(progress), total_(total) {}

  LedgerStatus prepare() {
    auto stmt = db_.prepare("INSERT INTO legacy_records VALUES(?,?,?,?)", base::Db::StmtUse::kReused);
    if (!stmt) return lg::ledger_fail(lg::kStorageError);
    insert_.emplace(std::move(*stmt));
    return {};
  }

  template <class T, class Key>
  LedgerStatus write(std::string_view kind, const std::vector<T>& records, Key key) {
    for (const auto& record : records) {
      if (auto ok = lg::ledger_cancel_check(cancel_); !ok) return ok;
      // One body buffer serves every record.
      body_.clear();
      base::StringSink sink(body_);
      if (!lg::ledger_write_into(sink, record)) return lg::ledger_fail(lg::kInvalidData);
      const auto& record_key = key(record);
      if (!insert_->bind({scope_key_, kind, record_key, body_})) return lg::ledger_fail(lg::kStorageError);
      auto step = insert_->step();
      if (!step || *step) return lg::ledger_fail(lg::kStorageError);
      ++inserted_;
      if (progress_) progress_->report("applying", inserted_, total_);
    }
    return {};
  }
  std::int64_t inserted() const { return inserted_; }

 private:
  base::Db& db_;
  const std::string& scope_key_;
  const std::atomic<bool>* cancel_;
  const ImportProgress* progress_;
  std::int64_t total_;
  std::int64_t inserted_ = 0;
  std::optional<base::Stmt> insert_;
  std::string body_;
};

LedgerStatus write_snapshot(RecordWriter& w, const lg::LegacySnapshot& s) {
  auto trade = [](const auto& r) { return pair_key(r.kind, r.external_id); };
  if (auto ok = w.write("units", s.units, [](const lg::PhysicalUnit& u) -> const std::string& { return u.unit_id; });
      !ok)
    return ok;
  if (auto ok = w.write("externalRefs", s.external_refs, trade); !ok) return ok;
  if (auto ok = w.write("sales", s.sales, trade); !ok) return ok;
  if (auto ok = w.write("observations", s.observations,
                        [](const lg::Observation& o) -> const std::string& { return o.event_id; }); !ok)
    return ok;
  if (auto ok = w.write("reviews", s.reviews, [](const lg::Review& r) { return r.review_id; }); !ok) return ok;
  if (auto ok = w.write("marketStates", s.market_states, trade); !ok) return ok;
  if (auto ok = w.write("candidates", s.candidates, trade); !ok) return ok;
  if (auto ok = w.write("requests", s.requests, [](const lg::RequestRecord& r) { return r.request_id; }); !ok)
    return ok;
  if (auto ok = w.write("importRows", s.import_rows,
                        [](const lg::ImportRow& r) {
                          return lg::ledger_row_json_encode(r.file_hash, r.sheet_name, r.row_number);
                        });
      !ok)
    return ok;
  if (auto ok = w.write("restockRequests", s.restock_requests,
                        [](const lg::RestockRequest& r) { return r.request_id; });
      !ok)
    return ok;
  return w.write("templateRows", s.template_rows, [](const lg::TemplateRow& r) { return r.row_id; });
}

// The summary and data digest of what the import stored, proved equal to the source's.
// The stored snapshot is first compared with the source list by list; when it equals
// the source, its summary and digest are the source's own (both are functions of the
// snapshot alone), so neither the whole stored snapshot nor a second digest pass is
// needed. Any difference reads the stored snapshot whole and answers as the full
// comparison does (RECONCILIATION_FAILED, or the failure of its summary or digest).
struct ReconciledTarget {
  lg::LegacySummary summary;
  std::string digest;
};
LedgerResult<ReconciledTarget> reconciled_target(lg::LegacyStore& store, const lg::LegacySnapshot& source,
                                                 const lg::SourcePreview& preview) {
  auto same = lg::legacy_snapshot_matches(store, source);
  if (!same) return std::unexpected(same.error());
  if (!*same) return lg::ledger_fail(lg::kReconciliationFailed);
  if (**same) return ReconciledTarget{preview.summary, preview.data_digest};
  auto stored = lg::legacy_snapshot_read(store, source.scope);
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return lg::ledger_fail(lg::kReconciliationFailed);
  auto summary = lg::legacy_snapshot_counts(**stored);
  if (!summary) return std::unexpected(summary.error());
  auto digest = lg::legacy_snapshot_digest(**stored);
  if (!digest) return std::unexpected(digest.error());
  return lg::ledger_fail(lg::kReconciliationFailed);
}

void report(const ImportProgress* progress, std::string_view stage, std::int64_t completed, std::int64_t total) {
  if (progress) progress->report(stage, completed, total);
}

}  // namespace

void ImportProgress::report(std::string_view stage, std::int64_t completed, std::int64_t total) const {
  if (observer) observer(stage, completed, total);
  auto slot = jobs->slot.lock_any();
  if (slot.poisoned() || !slot->has_value() || (*slot)->job_id != job_id) return;
  (*slot)->stage = std::string(stage);
  (*slot)->completed = completed;
  (*slot)->total = total;
}

LedgerResult<lg::LegacyStore> legacy_store_open_for_command(const std::filesystem::path& ledger_file,
                                                            const CommandAuth& auth) {
  if (auth) return lg::legacy_store_open(ledger_file.string(), ledger_commit_admission(*auth));
  return lg::legacy_store_open_create(ledger_file.string());
}

LedgerResult<lg::ApplyResult> legacy_import_apply(lg::LegacyStore& store, const std::string& source_path,
                                                  const lg::ApplyRequest& request, const std::atomic<bool>* cancel,
                                                  const ImportProgress* progress) {
  if (auto ok = lg::ledger_scope_validate(request.scope); !ok) return std::unexpected(ok.error());
  if (!command_id_valid(request.command_id) || request.expected_revision < 0) return lg::ledger_fail(lg::kInvalidData);
  auto scope_key = lg::ledger_scope_key(request.scope);
  auto request_hash = lg::legacy_apply_request_digest(request);
  if (!scope_key || !request_hash) return lg::ledger_fail(lg::kInvalidData);

  auto earlier = replay(store, *scope_key, request.command_id, *request_hash);
  if (!earlier) return std::unexpected(earlier.error());
  if (*earlier) return std::move(**earlier);

  if (auto ok = lg::legacy_pending_record(store, request); !ok) return std::unexpected(ok.error());
  if (auto ok = lg::ledger_cancel_check(cancel); !ok) return std::unexpected(ok.error());

  report(progress, "reading", 0, 0);
  auto source = lg::source_snapshot_read(source_path, request.scope);
  if (!source) return std::unexpected(source.error());
  if (auto ok = lg::ledger_cancel_check(cancel); !ok) return std::unexpected(ok.error());
  std::int64_t total = 0;
  for (const auto& [name, count] : source->preview.summary.table_counts) total += static_cast<std::int64_t>(count);
  report(progress, "validating", 0, total);
  if (source->preview.fingerprint != request.expected_fingerprint) return lg::ledger_fail("SOURCE_CHANGED");
  if (!source->preview.can_apply) return lg::ledger_fail("IMPORT_BLOCKED");

  auto tx = lg::ledger_tx_begin(store);
  if (!tx) return std::unexpected(tx.error());
  auto again = replay(store, *scope_key, request.command_id, *request_hash);
  if (!again) return std::unexpected(again.error());
  if (*again) return std::move(**again);  // the transaction rolls back as it is dropped

  auto revision = lg::legacy_scope_revision_row(store, *scope_key);
  if (!revision) return std::unexpected(revision.error());
  if (*revision) {
    if (**revision != request.expected_revision) return lg::ledger_fail(lg::kRevisionConflict);
    if (**revision != 0) return lg::ledger_fail("ALREADY_IMPORTED");
  } else if (request.expected_revision != 0) {
    return lg::ledger_fail(lg::kRevisionConflict);
  }

  auto& db = store.db();
  const auto& preview = source->preview;
  if (!db.exec("INSERT INTO legacy_scopes VALUES(?,?,?,?,?,?,?,?)",
               {*scope_key, request.scope.workspace, request.scope.owner_hash, request.scope.account_hash,
                std::int64_t{1}, preview.fingerprint, preview.data_digest, source->snapshot.schema}))
    return lg::ledger_fail(lg::kStorageError);

  RecordWriter writer(db, *scope_key, cancel, progress, total);
  if (auto ok = writer.prepare(); !ok) return std::unexpected(ok.error());
  if (auto ok = write_snapshot(writer, source->snapshot); !ok) return std::unexpected(ok.error());

  if (auto ok = lg::ledger_cancel_check(cancel); !ok) return std::unexpected(ok.error());
  report(progress, "reconciling", writer.inserted(), total);
  auto target = reconciled_target(store, source->snapshot, preview);
  if (!target) return std::unexpected(target.error());
  auto& [target_summary, target_digest] = *target;

  if (source->history) {
    if (auto ok = lg::legacy_stored_history_write(store, *source->history); !ok) return std::unexpected(ok.error());
  }
  lg::ApplyResult result;
  result.revision = 1;
  result.fingerprint = preview.fingerprint;
  result.data_digest = preview.data_digest;
  result.reconciliation = lg::Reconciliation{preview.summary, target_summary, preview.data_digest, target_digest, 0};
  auto body = lg::ledger_encode_plain(result);
  if (!body) return lg::ledger_fail(lg::kInvalidData);
  if (!db.exec("INSERT INTO legacy_commands VALUES(?,?,?,?)",
               {*scope_key, request.command_id, *request_hash, *body}))
    return lg::ledger_fail(lg::kStorageError);
  report(progress, "committing", writer.inserted(), total);
  if (auto ok = lg::ledger_cancel_check(cancel); !ok) return std::unexpected(ok.error());
  if (auto ok = lg::legacy_store_schema_verify(db); !ok) return std::unexpected(ok.error());
  if (auto ok = lg::ledger_tx_commit(store.guard(), *tx); !ok) return std::unexpected(ok.error());
  return result;
}

LedgerResult<lg::ApplyResult> legacy_import_apply_outbox(lg::LegacyStore& store, const std::string& source_path,
                                                         const lg::ApplyRequest& request,
                                                         const std::atomic<bool>* cancel,
                                                         const ImportProgress* progress) {
  auto result = legacy_import_apply(store, source_path, request, cancel, progress);
  if (result) return result;
  static constexpr std::string_view kDiscarding[] = {
      "CANCELLED",         "SOURCE_BUSY",      "INVALID_DATA",       "IMPORT_BLOCKED",
      "SOURCE_CHANGED",    "SCOPE_MISMATCH",   "LIMIT_EXCEEDED",     "ALREADY_IMPORTED",
      "REVISION_CONFLICT", "UNSUPPORTED_SCHEMA", "UNSUPPORTED_FORMAT"};
  const auto& code = result.error().code;
  if (std::find(std::begin(kDiscarding), std::end(kDiscarding), code) == std::end(kDiscarding)) return result;
  if (auto ok = lg::legacy_pending_discard(store, request); !ok) return std::unexpected(ok.error());
  return result;
}

base::Result<std::string> legacy_apply_result_job_form(const lg::ApplyResult& result) {
  auto text = lg::ledger_encode_plain(result);
  if (!text) return std::unexpected(storage_error());
  auto tree = base::json_tree_parse(*text);
  if (!tree) return std::unexpected(storage_error());
  return base::json_tree_compact(*tree);
}

namespace {

void job_finish(JobRegistry& jobs, const std::string& job_id, const base::Result<std::string>& outcome) {
  auto slot = jobs.slot.lock_any();
  if (slot.poisoned() || !slot->has_value() || (*slot)->job_id != job_id) return;
  auto& record = **slot;
  if (outcome) {
    record.phase = "completed";
    record.completed = record.total;
    record.result = *outcome;
  } else {
    record.phase = outcome.error().code == "CANCELLED" ? "cancelled" : "failed";
    record.error = outcome.error();
  }
}

}  // namespace

base::Result<std::string> legacy_import_job_start(const lg::ApplyRequest& request, std::string source_path,
                                                  const CommandAuth& auth, AdmissionTicket ticket,
                                                  std::filesystem::path ledger_file,
                                                  std::shared_ptr<JobRegistry> jobs, TaskRunner& runner) {
  auto job_id = job_id_new();
  if (!job_id) return std::unexpected(job_id.error());
  StopFlag cancel = auth ? auth->stop_flag : std::make_shared<std::atomic<bool>>(false);
  std::optional<std::string> owner;
  if (auth) {
    auto member = connection_binding_check_unverified(*auth);
    if (!member) return std::unexpected(member.error());
    owner = std::move(*member);
  }
  {
    auto slot = jobs->slot.lock_any();
    if (slot.poisoned()) return std::unexpected(storage_error());
    if (task_phase_is_running(*slot)) return std::unexpected(work_busy());
    JobRecord record;
    record.job_id = *job_id;
    record.workspace = request.scope.workspace;
    record.kind = "legacy_import";
    record.phase = "running";
    record.stage = "reading";
    record.owner = owner;
    record.import_binding = JobImportBinding{request.scope.workspace, request.scope.owner_hash,
                                             request.scope.account_hash, request.command_id};
    record.cancel = cancel;
    *slot = std::move(record);
  }
  auto body = [request, source_path = std::move(source_path), auth, ticket = std::move(ticket),
               ledger_file = std::move(ledger_file), jobs, job_id = *job_id, cancel]() mutable {
    base::Result<std::string> outcome = run_blocking_body(
        [&]() -> base::Result<std::string> {
          auto store = legacy_store_open_for_command(ledger_file, auth);
          if (!store) return std::unexpected(store.error());
          ImportProgress progress{jobs, job_id, nullptr};
          auto result = legacy_import_apply_outbox(*store, source_path, request, cancel.get(), &progress);
          if (!result) return std::unexpected(result.error());
          return legacy_apply_result_job_form(*result);
        },
        storage_error());
    job_finish(*jobs, job_id, outcome);
    AdmissionTicket released = std::move(ticket);
  };
  runner.spawn(std::move(body));
  return "{\"jobId\":" + std::string("\"") + *job_id + "\"}";
}

}  // namespace nivra::app
