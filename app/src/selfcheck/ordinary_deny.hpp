#pragma once
// The ordinary-deny self-check's observer: in that run the gate refuses every
// signed-in command and even selfcheck_report, so the native side itself
// watches every call, and the first selfcheck_report concludes the check by
// comparing the gate's decisions with the report the page tried to send.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command/auth_gate.hpp"
#include "nivra-base/guarded.hpp"

namespace nivra::app {

struct OrdinaryDenyTally {
  std::map<std::string, std::uint64_t, std::less<>> rejected;  // AUTH_REQUIRED refusals of targets
  std::uint64_t admitted = 0;
  std::uint64_t unexpected = 0;
  std::uint64_t report_rejected = 0;
  bool finished = false;
};

struct OrdinaryDenyObserver {
  std::vector<std::string> gated;  // the gated list, in table order
  std::size_t expected = 0;        // the size of the gated list as the gate table gives it
  bool valid = false;
  base::Guarded<OrdinaryDenyTally> tally;
};

// Builds the observer for the gated list `names`. Valid only when `names` is
// the gate table's gated list (same names, same order), of the expected size,
// every name non-empty, not "selfcheck_report", of a-z and "_" only, none
// twice. An invalid list is no error: the observer then always fails.
std::shared_ptr<OrdinaryDenyObserver> auth_gate_table_verify(std::vector<std::string> names);

// Sees one call after the gate decided: `name` is the command name, or
// "foreign_webview" for a web view other than the main one; `payload` is the
// body's payload as compact JSON when the body is JSON. Counts it, and on the
// first selfcheck_report concludes. Returns the verdict then: the observer
// summary as compact JSON when the check passed, an empty text when it failed;
// nothing before the conclusion, after it, or when the lock is poisoned.
std::optional<std::string> ordinary_deny_observe(OrdinaryDenyObserver& observer, std::string_view name,
                                                 const GateDecision& decision,
                                                 const std::optional<std::string>& payload);

}  // namespace nivra::app
