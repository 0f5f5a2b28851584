#pragma once
// One restart of a collection run as the engine logs it and the failure record
// writes it: when (seconds from the run's first clock reading, never negative),
// where, how, under which rules, and the counts around it.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nivra::app {

struct RestartLogEntry {
  std::int64_t at_secs = 0;
  std::string category;
  std::uint32_t page = 0;
  std::string mode;
  std::vector<std::string> rules;
  std::optional<bool> list_same;
  std::optional<std::uint64_t> unresolved_before;
  std::optional<std::uint64_t> unresolved_after;
  std::optional<std::uint64_t> rows_before;
  std::optional<std::uint64_t> rows_after;
  friend bool operator==(const RestartLogEntry&, const RestartLogEntry&) = default;
};

}  // namespace nivra::app
