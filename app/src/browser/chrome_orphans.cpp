#include "browser/chrome_orphans.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <vector>
#include <nlohmann/json.hpp>

#include "nivra-base/fs_atomic.hpp"
#include "platform/contained_process.hpp"

namespace nivra::app {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kRecordMaxBytes = 16384;
constexpr std::string_view kUserDataDirFlag = "--user-data-dir=";

std::optional<ChromeLaunchRecord> record_read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string text;
  text.resize(kRecordMaxBytes + 1);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > kRecordMaxBytes) return std::nullopt;
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  ChromeLaunchRecord r;
  auto pgid = j.find("pgid"), pid = j.find("driverPid"), start = j.find("startTime"), dir = j.find("profileDir");
  if (pgid == j.end() || !pgid->is_number_unsigned() || pid == j.end() || !pid->is_number_unsigned() ||
      start == j.end() || !start->is_number_unsigned() || dir == j.end() || !dir->is_string())
    return std::nullopt;
  r.pgid = static_cast<pid_t>(pgid->get<std::uint64_t>());
  r.driver_pid = static_cast<pid_t>(pid->get<std::uint64_t>());
  r.start_time = start->get<unsigned long long>();
  r.profile_dir = dir->get<std::string>();
  if (r.pgid <= 1) return std::nullopt;
  return r;
}

std::optional<std::string> user_data_dir(const platform::ProcessInfo& p) {
  for (const auto& arg : p.cmdline)
    if (arg.starts_with(kUserDataDirFlag)) return arg.substr(kUserDataDirFlag.size());
  return std::nullopt;
}

// Whether `path` names a folder strictly inside `root` (both made absolute and
// normalised lexically, so "profiles/../x" does not pass).
bool strictly_inside(const fs::path& path, const fs::path& root) {
  auto p = fs::absolute(path).lexically_normal();
  auto r = fs::absolute(root).lexically_normal();
  auto rel = p.lexically_relative(r);
  return !rel.empty() && *rel.begin() != ".." && *rel.begin() != ".";
}

}  // namespace

fs::path chrome_launch_record_path(const fs::path& connection_dir, pid_t pgid) {
  return connection_dir / "run" / (std::to_string(pgid) + ".json");
}

bool chrome_launch_record_write(const fs::path& connection_dir, const ChromeLaunchRecord& record) {
  if (!base::create_private_folders(connection_dir / "run", true)) return false;
  nlohmann::json j{{"pgid", record.pgid}, {"driverPid", record.driver_pid}, {"startTime", record.start_time},
                   {"profileDir", record.profile_dir}};
  return base::atomic_replace(chrome_launch_record_path(connection_dir, record.pgid), j.dump()).has_value();
}

int chrome_orphans_sweep(const fs::path& connection_dir, const std::set<pid_t>& live_groups) {
  const pid_t own_group = ::getpgrp();
  const uid_t uid = ::getuid();
  const fs::path profiles = connection_dir / "profiles";
  auto processes = platform::list_processes();
  std::set<pid_t> doomed;
  const pid_t self = ::getpid();
  // A group whose leader is a running child of this process is one of this run's
  // own drivers (they are all forked here), whatever the caller knows.
  auto ours = [&](pid_t pgid) {
    for (const auto& p : processes)
      if (p.pid == pgid) return p.ppid == self && p.state != 'Z';
    return false;
  };
  auto spared = [&](pid_t pgid) {
    return pgid <= 1 || pgid == own_group || live_groups.contains(pgid) || ours(pgid);
  };

  // Recorded groups: ended when their driver (same pid and start time) or a
  // browser on the recorded profile is still in the group.
  std::error_code ec;
  std::vector<fs::path> records;
  for (fs::directory_iterator it(connection_dir / "run", ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".json") records.push_back(it->path());
  for (const auto& file : records) {
    auto record = record_read(file);
    if (record && spared(record->pgid)) continue;
    if (record) {
      for (const auto& p : processes) {
        if (p.pgid != record->pgid || p.uid != uid || p.state == 'Z') continue;
        bool driver = p.pid == record->driver_pid && p.start_time == record->start_time;
        auto dir = user_data_dir(p);
        bool browser = dir && fs::path(*dir).lexically_normal() == fs::path(record->profile_dir).lexically_normal() &&
                       strictly_inside(*dir, profiles);
        if (driver || browser) doomed.insert(record->pgid);
      }
    }
    std::error_code rm;
    fs::remove(file, rm);
    fs::remove(fs::path(file).replace_extension(".out"), rm);
  }

  // Unrecorded leftovers: this user's browsers on one of our profiles.
  for (const auto& p : processes) {
    if (p.uid != uid || p.state == 'Z' || spared(p.pgid)) continue;
    if (auto dir = user_data_dir(p); dir && strictly_inside(*dir, profiles)) doomed.insert(p.pgid);
  }
  for (pid_t pgid : doomed) {
    platform::signal_group(pgid, SIGKILL);
    platform::reap_group_children(pgid);
  }
  return static_cast<int>(doomed.size());
}

}  // namespace nivra::app
