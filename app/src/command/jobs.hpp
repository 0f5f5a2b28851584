#pragma once
// The job registry: one slot for the whole application, where a long job's
// starter writes its record, its worker updates it, and the front end follows
// it with task_status and stops it with task_cancel.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "command/auth_gate.hpp"
#include "command/command_reply.hpp"
#include "command/task_runtime.hpp"
#include "nivra-base/guarded.hpp"

namespace nivra::app {

// The ledger import a job runs: its scope and command, by which legacy_cancel finds it.
struct JobImportBinding {
  std::string workspace;
  std::string owner_hash;
  std::string account_hash;
  std::string command_id;
  friend bool operator==(const JobImportBinding&, const JobImportBinding&) = default;
};

struct JobRecord {
  std::string job_id;     // random v4 UUID, canonical lower case
  std::string workspace;
  std::string kind;       // "import_preview", "import_apply", "fixture", "legacy_import"
  std::string phase;      // "running" while the worker runs
  std::string stage;
  std::int64_t completed = 0;
  std::int64_t total = 0;
  std::int64_t inserted = 0;          // reported by the fixture status only
  std::optional<std::string> result;  // compact JSON text
  std::optional<ErrorReply> error;
  std::optional<std::string> owner;   // account key of the starting call
  std::optional<LegacyScope> identity;
  std::optional<JobImportBinding> import_binding;
  StopFlag cancel = std::make_shared<std::atomic<bool>>(false);
};

struct JobRegistry {
  nivra::base::Guarded<std::optional<JobRecord>> slot;
};

// Raises the cancel flag of the job in the slot while it runs; nothing otherwise
// (also nothing on a broken registry lock).
void job_registry_cancel_running(JobRegistry& jobs);

// The one thread the long jobs run on, in the order they were started (the
// registry lets only one run at a time). stop() makes sure no job worker is left
// inside a store when the program ends: it raises the running job's cancel flag
// (and that of every job that starts after it), lets the queue end, and returns
// once the thread has ended. A job handed over after that is dropped, which
// releases what its worker held. The destructor stops without a registry.
class JobWorkers final : public TaskRunner {
 public:
  JobWorkers();
  ~JobWorkers() override;
  JobWorkers(const JobWorkers&) = delete;
  JobWorkers& operator=(const JobWorkers&) = delete;
  void spawn(Task task) override;
  void stop(const std::shared_ptr<JobRegistry>& jobs);

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Task> queue_;
  bool stopping_ = false;
  std::shared_ptr<JobRegistry> jobs_;
  std::thread thread_;
};

// True when a record is present and its phase is exactly "running".
bool task_phase_is_running(const std::optional<JobRecord>& record);

// A new job id from the OS random source; STORAGE_ERROR when it fails.
nivra::base::Result<std::string> job_id_new();

// task_status: the job's progress as compact JSON {jobId, kind, phase, stage,
// completed, total[, result][, error]}, shown only to a caller of the job's
// workspace and owner. NOT_FOUND for any other job, INVALID_INPUT for a
// request that is not exactly {workspace, jobId}, INVALID_WORKSPACE,
// STORAGE_ERROR on a broken registry lock; the connection checks' errors
// pass through.
nivra::base::Result<std::string> task_status(const CommandAuth& auth, JobRegistry& jobs, std::string_view payload);

// The visibility rule of task_status on a copy of the record.
nivra::base::Status task_lookup(const CommandAuth& auth, const JobRecord& record, std::string_view workspace,
                                std::string_view job_id);

// task_cancel: {"cancelRequested":true} when the job of that workspace and id
// is running (its cancel flag is set), false when it has ended; NOT_FOUND,
// INVALID_INPUT, INVALID_WORKSPACE and STORAGE_ERROR as task_status.
nivra::base::Result<std::string> task_cancel(JobRegistry& jobs, std::string_view payload);

}  // namespace nivra::app
