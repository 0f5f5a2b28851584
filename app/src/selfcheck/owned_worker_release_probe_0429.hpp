#pragma once
// The release check of the owned-worker panic filter: marked and unmarked
// threads panic the ways the program's workers can, the check counts what
// happened, writes "owned-worker-release-probe.json" into a new directory and
// prints OWNED_WORKER_RELEASE_PROBE_REACHED_0429.
#include <filesystem>

namespace nivra::app {

inline constexpr const char* kOwnedWorkerReportName = "owned-worker-release-probe.json";
inline constexpr const char* kOwnedWorkerReachedLine = "OWNED_WORKER_RELEASE_PROBE_REACHED_0429";

// Runs the whole check in `dir`, which must be absolute, must not exist and
// whose parent must be a directory; the directory is created (0700) here.
// Returns true only when every part passed and the report was written and
// flushed. A directory that fails those tests, or a report that cannot be
// created new, written or flushed, gives false with nothing printed; a failed
// part still writes the report (ok false) and prints the line.
bool owned_worker_release_selfcheck(const std::filesystem::path& dir);

}  // namespace nivra::app
