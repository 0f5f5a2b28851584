#pragma once
// The parts of the read request step that do not send anything: how a reply
// status is classed, and which pacing mark and spacing a read waits for.
#include <chrono>
#include <cstdint>
#include <optional>

#include "browser/chrome_failure.hpp"
#include "market_read/read_failure.hpp"
#include "market_read/request_clock.hpp"

namespace nivra::app {

inline constexpr std::uint64_t kTargetReadLimit = 1'048'576;
inline constexpr std::uint64_t kIdentityReadLimit = 65'536;

// The failure code and class of a reply status; none for 200 (the body is read).
// Status 0 (an in-page fetch that threw or was aborted) is a lost connection.
struct StatusClass {
  ChromeFailureKind code;
  ReadClass read_class;
  friend bool operator==(const StatusClass&, const StatusClass&) = default;
};
std::optional<StatusClass> read_status_class(int status);

// A read is counted (its failures raise the session's pace value) on the
// collection's own thread while a collection step runs, outside the work and
// own-ask flows.
bool read_is_counted(const ReadScope& scope, bool collection_active);

// Which mark a read waits on, and for how long after it.
struct ReadPacing {
  enum class Mark : std::uint8_t { kSearch, kRequest };
  Mark mark;
  std::chrono::seconds spacing;
  friend bool operator==(const ReadPacing&, const ReadPacing&) = default;
};
// Outside every flow and collection: 2 s after the last product search. A counted
// pace-2 read: the session's pace value after the last request. A work flow's read
// with no collection and no own-ask read: 2 s after the last request. Otherwise
// 10 s for pace 2, else 2 s, after the last request.
ReadPacing read_pacing_choose(const ReadScope& scope, bool collection_active, std::uint8_t pace,
                              std::uint64_t session_pace);

}  // namespace nivra::app
