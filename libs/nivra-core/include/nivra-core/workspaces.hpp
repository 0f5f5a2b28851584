#pragma once
// The workspaces the front end is offered, the one-time demo seed of "lab-main", and
// the synthetic load rows of "lab-stress".
#include <vector>

#include "nivra-core/store.hpp"

namespace nivra::core {

struct WorkspaceEntry {
  std::string id, name;
};
struct BootstrapInfo {
  std::string version = "0.1.1";
  std::string mode;  // "lab" or "local"
  std::vector<WorkspaceEntry> workspaces;
  bool live_kream = false, live_trading = false;
};

// Lab form: the three lab workspaces; local form: two. Touches no file.
BootstrapInfo workspace_list(bool lab);

// Seeds 24 demo rows into an empty "lab-main" once per file (marker demo_seed_v1 in
// app_meta, written whether or not rows were added), then the lab list. STORAGE_ERROR
// or the guard's error leave neither rows nor marker.
Result<BootstrapInfo> store_bootstrap(const CoreStore& store);

struct FixtureResult {
  std::uint64_t total = 0, inserted = 0;
};
// Inserts the missing rows fixture-00001..count into "lab-stress" in one transaction
// (INVALID_WORKSPACE for any other workspace, INVALID_INPUT outside 1..10,000,
// CANCELLED when the flag is set before the commit). Progress (0,0), every 64 rows and
// the last, through `progress->counts` when given.
Result<FixtureResult> fixture_generate(const CoreStore& store, std::string_view workspace, std::int64_t count,
                                       const std::atomic<bool>& cancel, JobProgress* progress = nullptr);

}  // namespace nivra::core
