#include "browser/kream_trace.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "browser/chrome_failure.hpp"
#include "nivra-base/text.hpp"

namespace nivra::app {
namespace {

// Length of the valid UTF-8 sequence at `i` and its code point; 0 when the bytes
// there are not one.
std::size_t utf8_sequence(std::string_view text, std::size_t i, char32_t& cp) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char lead = byte(i);
  std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
  if (length == 0 || i + length > text.size()) return 0;
  cp = length == 1 ? lead : length == 2 ? (lead & 0x1F) : length == 3 ? (lead & 0x0F) : (lead & 0x07);
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return length;
}

}  // namespace

std::string webdriver_trace_subject(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    std::size_t length = utf8_sequence(text, i, cp);
    if (length == 0) {
      out.push_back(text[i++]);
      continue;
    }
    if (base::is_white_space(cp))
      out.push_back(' ');
    else
      out.append(text.substr(i, length));
    i += length;
  }
  return out;
}

std::string kream_trace_line(std::int64_t epoch_ms, std::string_view channel, std::string_view method,
                             std::string_view path, std::string_view subject) {
  std::string line = std::to_string(epoch_ms);
  line.append(" ").append(channel).append(" ").append(method).append(" ");
  line.append(path.substr(0, path.find('?')));
  line.append(" ").append(subject).append("\n");
  return line;
}

void kream_trace_write(std::string_view channel, std::string_view method, std::string_view path,
                       std::string_view subject) {
  const char* file = std::getenv(std::string(kTraceFileVariable).c_str());
  if (file == nullptr || *file == '\0') return;
  std::string line = kream_trace_line(base::epoch_ms_saturating(base::system_wall_clock()), channel, method, path,
                                      webdriver_trace_subject(subject));
  int fd = ::open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  [[maybe_unused]] ssize_t written = ::write(fd, line.data(), line.size());
  ::close(fd);
}

base::Result<std::int64_t> unix_time_ms_now(const base::WallClock& clock) {
  return base::epoch_ms_checked(clock, chrome_failure_code(ChromeFailureKind::kTransport),
                                "system clock before 1970 or out of range");
}

}  // namespace nivra::app
