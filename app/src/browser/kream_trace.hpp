#pragma once
// The request trace: when the environment variable NIVRA_KREAM_TRACE_FILE names a
// file, every driver command and marketplace request appends one line
//   <epoch ms> <channel> <method> <path up to its first '?'> <subject>\n
// to it. The file is created 0600; each line is one write() on an O_APPEND
// descriptor, so lines from several threads or processes never interleave.
// Query strings (request keys) and bodies are never traced.
#include <cstdint>
#include <string>
#include <string_view>

#include "nivra-base/clock.hpp"
#include "nivra-base/error.hpp"

namespace nivra::app {

inline constexpr std::string_view kTraceFileVariable = "NIVRA_KREAM_TRACE_FILE";

// Appends one line as above. Does nothing when the variable is unset or empty;
// open and write failures are ignored. A clock before 1970 writes 0.
void kream_trace_write(std::string_view channel, std::string_view method, std::string_view path,
                       std::string_view subject);

// The line kream_trace_write would write at `epoch_ms` (without the clock).
std::string kream_trace_line(std::int64_t epoch_ms, std::string_view channel, std::string_view method,
                             std::string_view path, std::string_view subject);

// The text with every Unicode White_Space character replaced by one space (so a
// trace line stays one line). Invalid UTF-8 bytes are kept as they are.
std::string webdriver_trace_subject(std::string_view text);

// The wall clock as Unix epoch milliseconds; a clock before 1970 or out of range
// fails with CHROME_TRANSPORT.
base::Result<std::int64_t> unix_time_ms_now(const base::WallClock& clock = base::system_wall_clock());

}  // namespace nivra::app
