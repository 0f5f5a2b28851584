#pragma once
// The ledger import: one scope of a chosen older-edition copy written into the ledger
// store legacy.sqlite3 in one transaction that stores either the whole scope with the
// command's result or nothing. It runs as the "legacy_import" job; progress goes to
// the job registry, and the job's cancel flag is read at the cancellation points.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "command/admission.hpp"
#include "command/auth_gate.hpp"
#include "command/jobs.hpp"
#include "command/task_runtime.hpp"
#include "nivra-legacy/import_records.hpp"
#include "nivra-legacy/repository.hpp"

namespace nivra::app {

// Where a progress report goes: the job's id in the registry.
struct ImportProgress {
  std::shared_ptr<JobRegistry> jobs;
  std::string job_id;
  // Also told of every report, when set (tests follow the stages through it).
  std::function<void(std::string_view stage, std::int64_t completed, std::int64_t total)> observer;
  // Sets the job's stage and counts while the registry still holds the job; a broken
  // registry lock drops the report. Never fails the import.
  void report(std::string_view stage, std::int64_t completed, std::int64_t total) const;
};

// Opens the ledger store for a command body: with a binding through the verified open
// whose commit re-checks the binding under the connection lock, without one through
// the create-or-upgrade open.
legacy::LedgerResult<legacy::LegacyStore> legacy_store_open_for_command(const std::filesystem::path& ledger_file,
                                                                        const CommandAuth& auth);

// The import transaction (the request checks, the replay check, the pending entry, the
// source read with its checks, the write, the read-back reconciliation and the stored
// result). A repeat of a finished command returns its stored result with `replayed`.
legacy::LedgerResult<legacy::ApplyResult> legacy_import_apply(legacy::LegacyStore& store, const std::string& source_path,
                                                              const legacy::ApplyRequest& request,
                                                              const std::atomic<bool>* cancel,
                                                              const ImportProgress* progress);

// The import, and on a refusal that ends the command for good (cancelled, blocked,
// changed, conflicting revision and the like) the removal of its pending entry.
legacy::LedgerResult<legacy::ApplyResult> legacy_import_apply_outbox(legacy::LegacyStore& store,
                                                                     const std::string& source_path,
                                                                     const legacy::ApplyRequest& request,
                                                                     const std::atomic<bool>* cancel,
                                                                     const ImportProgress* progress);

// The job-result form of a result: every object's members in ascending byte order.
base::Result<std::string> legacy_apply_result_job_form(const legacy::ApplyResult& result);

// Registers the job and hands its body to `runner` with `ticket`; the reply
// {"jobId": ...}. The binding's error, STORAGE_ERROR (random source, broken registry
// lock), WORK_BUSY while another job runs.
base::Result<std::string> legacy_import_job_start(const legacy::ApplyRequest& request, std::string source_path,
                                                  const CommandAuth& auth, AdmissionTicket ticket,
                                                  std::filesystem::path ledger_file,
                                                  std::shared_ptr<JobRegistry> jobs, TaskRunner& runner);

}  // namespace nivra::app
