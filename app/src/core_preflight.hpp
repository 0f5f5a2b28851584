#pragma once
// The store-preflight self-check's state, as set-up registers it. The synthetic
// check itself (its fixtures and stages) arrives with the store preflight; until
// then its stages are answered as unavailable.
#include <filesystem>
#include <optional>

namespace nivra::app {

struct CorePreflightSynthetic {
  std::optional<std::filesystem::path> selfcheck_dir;  // only in the core preflight run
};

}  // namespace nivra::app
