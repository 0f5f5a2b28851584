#pragma once
// The crash log: one small JSON record per panic of the normal run in
// <data folder>/crash-log (folder 0700, records 0600), newest 20 kept. A record
// names a sanitised source location, the thread's label, the time and the
// program version; never the failure's message, user data or full paths.
// The record writer only makes async-signal-safe calls, so the fatal-signal
// handlers use it too.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "shell/panic_hook.hpp"

namespace nivra::app {

inline constexpr std::uint32_t kCrashKeepLimit = 20;
inline constexpr std::string_view kCrashRecordFormat = "nivra-stoneleaf-crash-v1";
inline constexpr std::string_view kCrashAppVersion = "2.0.7";

// Installs the crash log for the normal run: the folder is crash-log in the
// program's data folder under XDG_DATA_HOME (else ~/.local/share); without an
// absolute base nothing is installed. The first call wraps the panic hook (the
// previous hook still runs after each record) and installs the terminate
// handler and the fatal-signal handlers. Never fails; creates no folder.
// Call it before the web engine starts: its JavaScript runtime installs its own
// SIGSEGV/SIGBUS handlers later and passes on the faults it does not expect. A
// fatal signal writes at most one record per process, then ends the process
// with that signal's default action, whatever handler is in force by then.
void crash_log_install();

// Writes one record for `info` when the log is installed and no other record
// is being written (a busy log writes nothing rather than wait), then prunes
// to the newest 20. Returns true when a record file was written.
bool crash_log_write_record(const PanicInfo& info) noexcept;

// The source label: the path from the piece before the last "src" piece on
// (else the last piece), "\" read as "/", kept when 1-120 characters of
// letters, digits, "-", ".", "/", "_"; otherwise "unknown".
std::string crash_source_label(std::string_view file);
// The thread label: "unnamed" for an empty name, the name when 1-40
// characters of letters, digits, "-", ".", ":", "_", otherwise "other".
std::string crash_thread_label(std::string_view name);
// "crash-" + 20-digit milliseconds + "-" + 4-digit sequence + ".json".
std::string crash_file_name(std::uint64_t time_ms, std::uint32_t sequence);
bool crash_file_name_match(std::string_view name);

// Names of the crash record files in `folder`, ascending; empty when the
// folder cannot be read.
std::vector<std::string> crash_log_list(const std::filesystem::path& folder);

// The summary for diagnostics, as compact JSON with members in ascending
// order: {"keepLimit":20,"latest":[...],"retained":n,"state":"recorded"|"none"}.
// `latest` holds up to five of the newest readable records, newest first, each
// re-labelled so an edited file brings no foreign text. Never fails.
std::string crash_log_latest_status(const std::filesystem::path& data_folder);

}  // namespace nivra::app
