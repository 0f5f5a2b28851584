#pragma once
// The auth gate self-check's native side: the front end's report of the
// commands it saw refused, read strictly, compared with what the gate counted
// in its probe, and the summaries the result file carries.
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "command/auth_gate.hpp"
#include "nivra-base/json_value.hpp"

namespace nivra::app {

struct GateProbeRow {
  std::string command;
  std::string code;
};

// The front end's report details {kind, rejected: [{command, code}...]}.
struct GateProbeReport {
  std::string kind;
  std::vector<GateProbeRow> rejected;
};

// Reads `value` strictly as a GateProbeReport: every member required, unknown
// or repeated members refused, the positional array form read too, `rejected`
// only as an array. Shared with the ordinary-deny observer, whose report
// details have the same shape.
base::Result<GateProbeReport> gate_probe_report_read(const base::BufferedJson& value);

// Checks the front end's report `details` against the gate probe of `gate`:
// kind "native-auth-gate", one AUTH_REQUIRED row per gated command (no other
// name, none twice), and under the probe's lock the report route used, nothing
// admitted, nothing unexpected and every gated command refused exactly once.
// Returns the probe summary (keys in byte order when written), or an error
// without detail when any of it fails or the probe is missing or poisoned.
base::Result<nlohmann::json> auth_gate_probe_report(AuthGateState& gate, const base::BufferedJson& details);

// {captured, matched, mismatch, usedForAuthority: false} from the gate's
// message-move counters as they stand.
nlohmann::json message_move_summary(const AuthGateState& gate);

}  // namespace nivra::app
