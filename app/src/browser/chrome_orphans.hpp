#pragma once
// The start-up sweep of browsers that an earlier run of the program left behind
// (after a crash or a kill, when no close ran). It trusts only what the program
// itself recorded or owns: launch records under <connection>/run/, and processes
// of this user whose --user-data-dir lies under <connection>/profiles/. It never
// picks processes by name: other programs' browsers and drivers are left alone.
#include <sys/types.h>

#include <filesystem>
#include <set>
#include <string>

namespace nivra::app {

// The launch record of a driver group: written when a driver starts, removed on close.
struct ChromeLaunchRecord {
  pid_t pgid = 0;
  pid_t driver_pid = 0;
  unsigned long long start_time = 0;  // the driver's start time (clock ticks since boot)
  std::string profile_dir;
};

// <connection>/run/<pgid>.json
std::filesystem::path chrome_launch_record_path(const std::filesystem::path& connection_dir, pid_t pgid);
// Writes the record atomically (folder created 0700); false when it cannot.
bool chrome_launch_record_write(const std::filesystem::path& connection_dir, const ChromeLaunchRecord& record);

// Ends (SIGKILL to the group) every leftover group: a recorded group whose driver
// (same pid and start time) or whose browser (on the recorded profile) still
// runs, and any group holding a process of this user whose --user-data-dir is
// under <connection>/profiles/. Groups in `live_groups` (this run's own) and
// this process's own group are spared. Removes the records it has handled.
// Returns the number of groups ended. Never fails.
int chrome_orphans_sweep(const std::filesystem::path& connection_dir, const std::set<pid_t>& live_groups = {});

}  // namespace nivra::app
