#include "selfcheck/ordinary_deny.hpp"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "selfcheck/auth_gate_probe.hpp"
#include "nivra-base/json_capped_sink.hpp"
#include "nivra-base/json_record.hpp"
#include "nivra-base/json_value.hpp"

namespace nivra::app {

namespace {

void add_saturating(std::uint64_t& count) {
  if (count != UINT64_MAX) ++count;
}

bool name_form_ok(std::string_view name) {
  return !name.empty() && name != "selfcheck_report" &&
         std::all_of(name.begin(), name.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; });
}

struct FinalReport {
  bool ok = false;
  GateProbeReport details;
};

using base::JsonReader;
using base::MemberPresence;

constexpr base::RecordMember<FinalReport> kFinalReportMembers[] = {
    {"ok", MemberPresence::kRequired, [](JsonReader& r, FinalReport& f) { return base::json_read_into(r, f.ok); }},
    {"details", MemberPresence::kRequired,
     [](JsonReader& r, FinalReport& f) -> base::JsonStatus {
       base::BufferedJson value;
       if (auto read = base::json_read_into(r, value); !read) return read;
       auto details = gate_probe_report_read(value);
       if (!details) return base::json_fail(base::JsonErrorKind::kInvalidType, r.token_offset(), "ReportDetails");
       f.details = std::move(*details);
       return {};
     }},
};
constexpr base::RecordSpec<FinalReport> kFinalReport{"FinalReport", kFinalReportMembers, {}};

struct Snapshot {
  std::map<std::string, std::uint64_t, std::less<>> rejected;
  std::uint64_t admitted = 0, unexpected = 0, report_rejected = 0;
};

// The verdict of a concluded check, from the snapshot and the page's payload.
std::string verdict(const OrdinaryDenyObserver& observer, bool native_failed, const Snapshot& snap,
                    const std::optional<std::string>& payload) {
  if (native_failed || !payload) return {};
  auto tree = base::json_buffered_parse(*payload);
  if (!tree) return {};
  base::CappedSink capped(kProbeReportLimitBytes);
  base::JsonWriter writer(capped);
  if (!base::json_buffered_write(writer, *tree) || capped.overflowed()) return {};
  auto report = base::json_read_record_text(capped.bytes(), kFinalReport);
  if (!report || report->details.kind != "native-auth-gate" || !report->ok ||
      report->details.rejected.size() != observer.expected)
    return {};
  std::set<std::string_view> seen;
  nlohmann::json frontend = nlohmann::json::array();
  for (const GateProbeRow& row : report->details.rejected) {
    if (row.code != "AUTH_REQUIRED" || !snap.rejected.contains(row.command) || !seen.insert(row.command).second)
      return {};
    frontend.push_back(nlohmann::json{{"command", row.command}, {"code", row.code}});
  }
  nlohmann::json native = nlohmann::json::object();
  for (const auto& [name, count] : snap.rejected) native[name] = count;
  const nlohmann::json summary{
      {"mode", "ordinary-auth-deny-observer"},
      {"fixtureBypass", false},
      {"productionProbe", false},
      {"reportRouteException", nullptr},
      {"reportRejected", snap.report_rejected},
      {"nativeRejected", std::move(native)},
      {"frontendRejected", std::move(frontend)},
      {"targetCommands", observer.gated},
      {"admitted", snap.admitted},
      {"unexpected", snap.unexpected},
  };
  return summary.dump();
}

}  // namespace

std::shared_ptr<OrdinaryDenyObserver> auth_gate_table_verify(std::vector<std::string> names) {
  auto observer = std::make_shared<OrdinaryDenyObserver>();
  const std::vector<std::string_view> table = auth_gate_table_commands();
  observer->expected = table.size();
  const bool same = std::equal(names.begin(), names.end(), table.begin(), table.end());
  const std::set<std::string_view> distinct(names.begin(), names.end());
  observer->valid = same && names.size() == observer->expected &&
                    std::all_of(names.begin(), names.end(), [](const std::string& n) { return name_form_ok(n); }) &&
                    distinct.size() == observer->expected;
  observer->gated = std::move(names);
  return observer;
}

std::optional<std::string> ordinary_deny_observe(OrdinaryDenyObserver& observer, std::string_view name,
                                                 const GateDecision& decision,
                                                 const std::optional<std::string>& payload) {
  Snapshot snap;
  bool native_failed = false;
  {
    auto tally = observer.tally.lock_any();
    if (tally.poisoned() || tally->finished) return std::nullopt;
    const bool target =
        observer.valid && std::find(observer.gated.begin(), observer.gated.end(), name) != observer.gated.end();
    const bool report = name == "selfcheck_report";
    if (!target && !report) add_saturating(tally->unexpected);
    bool conclude = false;
    if (!decision.refusal) {
      add_saturating(tally->admitted);
      conclude = report;
    } else if (decision.refusal->code != "AUTH_REQUIRED") {
      add_saturating(tally->unexpected);
      conclude = report;
    } else if (report) {
      add_saturating(tally->report_rejected);
      conclude = true;
    } else if (target) {
      auto it = tally->rejected.find(name);
      if (it == tally->rejected.end()) it = tally->rejected.emplace(std::string(name), 0).first;
      add_saturating(it->second);
    }
    if (!conclude) return std::nullopt;

    tally->finished = true;
    native_failed = !observer.valid || tally->admitted != 0 || tally->unexpected != 0 || tally->report_rejected != 1 ||
                    tally->rejected.size() != observer.expected;
    for (const std::string& gated : observer.gated) {
      const auto it = tally->rejected.find(gated);
      if (it == tally->rejected.end() || it->second != 1) native_failed = true;
    }
    snap = Snapshot{tally->rejected, tally->admitted, tally->unexpected, tally->report_rejected};
  }
  return verdict(observer, native_failed, snap, payload);
}

}  // namespace nivra::app
