#include "command/jobs.hpp"

#include "nivra-base/ids.hpp"
#include "nivra-base/worker.hpp"
#include "nivra-base/json_escape.hpp"
#include "nivra-base/json_record.hpp"

namespace nivra::app {

namespace {

struct TaskRequest {
  std::string workspace;
  std::string job_id;
};

using nivra::base::JsonReader;
using nivra::base::MemberPresence;

constexpr nivra::base::RecordMember<TaskRequest> kTaskRequestMembers[] = {
    {"workspace", MemberPresence::kRequired,
     [](JsonReader& r, TaskRequest& t) { return nivra::base::json_read_into(r, t.workspace); }},
    {"jobId", MemberPresence::kRequired,
     [](JsonReader& r, TaskRequest& t) { return nivra::base::json_read_into(r, t.job_id); }},
};
// Strict: both members, no other, none repeated (object or positional array form).
constexpr nivra::base::RecordSpec<TaskRequest> kTaskRequest{"TaskRequest", kTaskRequestMembers, {}};

nivra::base::Result<TaskRequest> task_request_read(std::string_view payload) {
  auto request = nivra::base::json_read_record_text(payload, kTaskRequest);
  if (!request) return std::unexpected(invalid_input());
  return std::move(*request);
}

std::string progress_json(const JobRecord& r) {
  using nivra::base::json_quote;
  std::string out = "{\"jobId\":" + json_quote(r.job_id) + ",\"kind\":" + json_quote(r.kind) +
                    ",\"phase\":" + json_quote(r.phase) + ",\"stage\":" + json_quote(r.stage) +
                    ",\"completed\":" + std::to_string(r.completed) + ",\"total\":" + std::to_string(r.total);
  if (r.result) out += ",\"result\":" + *r.result;
  if (r.error) out += ",\"error\":" + error_reply_serialize(*r.error);
  out += "}";
  return out;
}

}  // namespace

bool task_phase_is_running(const std::optional<JobRecord>& record) {
  return record.has_value() && record->phase == "running";
}

nivra::base::Result<std::string> job_id_new() {
  auto id = nivra::base::uuid_v4_text();
  if (!id) return std::unexpected(storage_error());
  return *id;
}

nivra::base::Status task_lookup(const CommandAuth& auth, const JobRecord& record, std::string_view workspace,
                                std::string_view job_id) {
  if (auth) {
    if (auto ok = connection_binding_check(*auth); !ok) return ok;
  }
  if (record.job_id != job_id || record.workspace != workspace) return std::unexpected(not_found());
  if (!auth) {
    if (record.owner) return std::unexpected(not_found());
  } else {
    auto account = connection_binding_check_unverified(*auth);
    if (!account) return std::unexpected(account.error());
    if (!record.owner || *record.owner != *account) return std::unexpected(not_found());
  }
  if (record.identity) {
    if (!auth) return std::unexpected(not_found());
    auto identity = connection_binding_check_workspace(*auth, workspace);
    if (!identity) return std::unexpected(identity.error());
    if (!(*identity == *record.identity)) return std::unexpected(not_found());
  }
  return {};
}

nivra::base::Result<std::string> task_status(const CommandAuth& auth, JobRegistry& jobs, std::string_view payload) {
  if (auth) {
    if (auto ok = connection_binding_check(*auth); !ok) return std::unexpected(ok.error());
  }
  auto request = task_request_read(payload);
  if (!request) return std::unexpected(request.error());
  if (!nivra::base::workspace_known(request->workspace)) return std::unexpected(invalid_workspace());
  JobRecord copy;
  {
    auto slot = jobs.slot.lock_any();
    if (slot.poisoned()) return std::unexpected(storage_error());
    if (!slot->has_value()) return std::unexpected(not_found());
    copy = **slot;
  }
  if (auto visible = task_lookup(auth, copy, request->workspace, request->job_id); !visible)
    return std::unexpected(visible.error());
  return progress_json(copy);
}

nivra::base::Result<std::string> task_cancel(JobRegistry& jobs, std::string_view payload) {
  auto request = task_request_read(payload);
  if (!request) return std::unexpected(request.error());
  if (!nivra::base::workspace_known(request->workspace)) return std::unexpected(invalid_workspace());
  auto slot = jobs.slot.lock_any();
  if (slot.poisoned()) return std::unexpected(storage_error());
  if (!slot->has_value() || (*slot)->job_id != request->job_id || (*slot)->workspace != request->workspace)
    return std::unexpected(not_found());
  if ((*slot)->phase != "running") return std::string("{\"cancelRequested\":false}");
  (*slot)->cancel->store(true);
  return std::string("{\"cancelRequested\":true}");
}

void job_registry_cancel_running(JobRegistry& jobs) {
  auto slot = jobs.slot.lock_any();
  if (slot.poisoned() || !task_phase_is_running(*slot)) return;
  (*slot)->cancel->store(true);
}

JobWorkers::JobWorkers() {
  thread_ = std::thread([this] {
    nivra::base::set_current_thread_name("job-worker");
    for (;;) {
      Task task;
      std::shared_ptr<JobRegistry> stopping;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;
        task = std::move(queue_.front());
        queue_.pop_front();
        if (stopping_) stopping = jobs_;
      }
      // A job that starts during shutdown is told to stop before it touches its store.
      if (stopping) job_registry_cancel_running(*stopping);
      task();
    }
  });
}

JobWorkers::~JobWorkers() { stop(nullptr); }

void JobWorkers::spawn(Task task) {
  std::lock_guard lock(mutex_);
  if (!thread_.joinable()) return;  // stopped: dropping the task releases its ticket
  queue_.push_back(std::move(task));
  wake_.notify_one();
}

void JobWorkers::stop(const std::shared_ptr<JobRegistry>& jobs) {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    if (jobs) jobs_ = jobs;
  }
  if (jobs) job_registry_cancel_running(*jobs);
  wake_.notify_all();
  std::thread worker;
  {
    std::lock_guard lock(mutex_);
    worker = std::move(thread_);
  }
  if (worker.joinable()) worker.join();
}

}  // namespace nivra::app
