#include "selfcheck/auth_gate_probe.hpp"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "nivra-base/json_record.hpp"

namespace nivra::app {

namespace {

using base::JsonReader;
using base::MemberPresence;

constexpr base::RecordMember<GateProbeRow> kRowMembers[] = {
    {"command", MemberPresence::kRequired,
     [](JsonReader& r, GateProbeRow& row) { return base::json_read_into(r, row.command); }},
    {"code", MemberPresence::kRequired,
     [](JsonReader& r, GateProbeRow& row) { return base::json_read_into(r, row.code); }},
};
constexpr base::RecordSpec<GateProbeRow> kRow{"GateProbeRow", kRowMembers, {}};

constexpr base::RecordMember<GateProbeReport> kReportMembers[] = {
    {"kind", MemberPresence::kRequired,
     [](JsonReader& r, GateProbeReport& report) { return base::json_read_into(r, report.kind); }},
    {"rejected", MemberPresence::kRequired,
     [](JsonReader& r, GateProbeReport& report) {
       return base::json_read_list(r, report.rejected,
                                   [](JsonReader& rr, GateProbeRow& row) { return base::json_read_record(rr, kRow, row); });
     }},
};
constexpr base::RecordSpec<GateProbeReport> kReport{"GateProbeReport", kReportMembers, {}};

base::Error probe_invalid() { return base::Error{"AUTH_GATE_PROBE_INVALID", ""}; }

}  // namespace

base::Result<GateProbeReport> gate_probe_report_read(const base::BufferedJson& value) {
  auto report = base::json_read_record_buffered(value, kReport);
  if (!report) return std::unexpected(base::Error{"REPORT_INVALID", ""});
  return std::move(*report);
}

base::Result<nlohmann::json> auth_gate_probe_report(AuthGateState& gate, const base::BufferedJson& details) {
  auto report = gate_probe_report_read(details);
  if (!report || report->kind != "native-auth-gate") return std::unexpected(probe_invalid());
  const std::vector<std::string_view> gated = auth_gate_table_commands();
  if (report->rejected.size() != gated.size()) return std::unexpected(probe_invalid());
  std::set<std::string_view> seen;
  for (const GateProbeRow& row : report->rejected) {
    if (row.code != "AUTH_REQUIRED" || std::find(gated.begin(), gated.end(), row.command) == gated.end() ||
        !seen.insert(row.command).second)
      return std::unexpected(probe_invalid());
  }
  if (!gate.gate_probe) return std::unexpected(probe_invalid());

  auto probe = gate.gate_probe->lock_any();
  if (probe.poisoned() || !probe->report_route_used || probe->admitted != 0 || probe->unexpected != 0 ||
      probe->rejected.size() != gated.size())
    return std::unexpected(probe_invalid());
  for (std::string_view name : gated) {
    const auto it = probe->rejected.find(name);
    if (it == probe->rejected.end() || it->second != 1) return std::unexpected(probe_invalid());
  }

  const auto table = command_table();
  const auto count_class = [&](GateClass cls) {
    return std::count_if(table.begin(), table.end(), [cls](const CommandRow& row) { return row.cls == cls; });
  };
  nlohmann::json rejected = nlohmann::json::object();
  for (const auto& [name, count] : probe->rejected) rejected[name] = count;
  nlohmann::json targets = nlohmann::json::array();
  for (std::string_view name : gated) targets.push_back(std::string(name));
  return nlohmann::json{
      {"mode", "production-auth-report-only"},
      {"registeredCommands", table.size()},
      {"businessCommands", count_class(GateClass::signed_in)},
      {"selfcheckCommands", count_class(GateClass::self_check)},
      {"targetCommands", std::move(targets)},
      {"nativeRejected", std::move(rejected)},
      {"admitted", probe->admitted},
      {"unexpected", probe->unexpected},
      {"reportRouteException", "selfcheck_report"},
      {"fixtureBypass", gate.selfcheck_run},
  };
}

nlohmann::json message_move_summary(const AuthGateState& gate) {
  return nlohmann::json{
      {"captured", gate.captured->load()},
      {"matched", gate.matched->load()},
      {"mismatch", gate.mismatch->load()},
      {"usedForAuthority", false},
  };
}

}  // namespace nivra::app
