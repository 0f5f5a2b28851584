#pragma once
// The store-preflight self-check's native side. At set-up it plants older store
// files (versions 3, 3, 9, 3, 3), a journal sidecar that is not a journal and a
// snapshot of every file's bytes in the check's folder; for each stage the page
// reports it records the stage (which decides the file the preflight's choice
// offers) and, for one stage, holds the source file locked as a writer would; at
// the last stage it proves that nothing changed and writes a preservation report.
// The private texts of the synthetic rows all begin with SYNTHETIC-PRIVATE.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "inventory/core_preflight.hpp"

namespace nivra::app {

inline constexpr std::string_view kPreflightBeforeFile = "core-preflight-before.json";
inline constexpr std::string_view kPreflightPreservationFile = "core-preflight-preservation.json";
inline constexpr std::string_view kPreflightSidecarFile = "core-preflight-active.sqlite-wal";

// The preflight state; with `dir` also the synthetic files, the sidecar and
// "core-preflight-before.json" in it. INVALID_INPUT when a synthetic file exists
// already; STORAGE_ERROR when a file cannot be made or written; the snapshot's error.
base::Result<std::shared_ptr<CorePreflightState>> core_preflight_synthetic_prepare(
    const std::optional<std::filesystem::path>& dir);

// The evidence snapshot as pretty JSON text (members in byte order): name, size
// and SHA-256 of the five synthetic files, the sidecar and the native store
// (when readable), the native store's user_version and its three row counts.
// INVALID_INPUT without a folder; STORAGE_ERROR when a file or the store cannot
// be read.
base::Result<std::string> core_preflight_synthetic_snapshot(const CorePreflightState& state);

// Records one "core-preflight-..." stage (releasing any held writer first);
// "core-preflight-open-writer" also locks the source file as a writer;
// "core-preflight-preservation" compares the snapshot with the one taken at
// set-up, looks for stray side files and writes the preservation report once.
// INVALID_INPUT outside the check, for a bound caller or an unknown stage;
// SYNTHETIC_CHECK_FAILED for a changed file or a side file; STORAGE_ERROR.
base::Status core_preflight_synthetic_stage(CorePreflightState& state, const CommandAuth& auth,
                                            std::string_view stage);

}  // namespace nivra::app
