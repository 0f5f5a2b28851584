#pragma once
// The four collection commands: start, status, resume and cancel the collection
// run of a workspace. Each reads its request strictly from the payload (object
// or array form), checks the workspace byte for byte, and answers the run's
// status or an error object that holds only a code.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "command/command_handler.hpp"
#include "nivra-base/error.hpp"

namespace nivra::app {

struct CollectionStartRequest {
  std::string workspace;
  bool manual = false;
};
struct CollectionScopeRequest {
  std::string workspace;
};
struct CollectionJobRequest {
  std::string workspace;
  std::string id;
};

// The request readers: COLLECTION_INVALID_REQUEST for anything but the record
// (absent payload, wrong shape or type, unknown, repeated or missing member).
base::Result<CollectionStartRequest> collection_start_request_read(std::string_view payload);
base::Result<CollectionScopeRequest> collection_scope_request_read(std::string_view payload);
base::Result<CollectionJobRequest> collection_job_request_read(std::string_view payload);

// A run id must be a version-4 UUID in canonical lowercase text; else COLLECTION_NOT_FOUND.
base::Status collection_run_id_check(std::string_view id);

// The four bodies. `binding` is what the `auth` argument yielded (none: no binding).
base::Result<std::string> collection_start_command(const CommandAuth& auth, const std::shared_ptr<ConnectionState>& state,
                                                   std::string_view payload);
base::Result<std::string> collection_status_command(const CommandAuth& auth,
                                                    const std::shared_ptr<ConnectionState>& state,
                                                    std::string_view payload);
base::Result<std::string> collection_resume_command(const CommandAuth& auth,
                                                    const std::shared_ptr<ConnectionState>& state,
                                                    std::string_view payload);
base::Result<std::string> collection_cancel_command(const std::shared_ptr<ConnectionState>& state,
                                                    std::string_view payload);

std::span<const CommandHandler> collection_handlers();

}  // namespace nivra::app
