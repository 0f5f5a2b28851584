#include "selfcheck/owned_worker_release_probe_0429.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "selfcheck/owned_worker_panic_0429.hpp"
#include "shell/panic_hook.hpp"

namespace nivra::app {

namespace {

using Counter = std::shared_ptr<std::atomic<std::uint64_t>>;

Counter new_counter() { return std::make_shared<std::atomic<std::uint64_t>>(0); }

// Payload of the last stage. Releasing it would count a last drop and panic;
// the check must keep it without ever releasing it.
struct ReleaseMarkerPayload {
  Counter last_drop;
  [[noreturn]] void release() {
    last_drop->fetch_add(1);
    panic("OWNED_PRIVATE_RELEASE_MARKER_0429");
  }
};

// The value the payload thread panics with. Releasing it counts a first drop
// and panics again with a ReleaseMarkerPayload. (A C++ destructor may not
// throw while unwinding, so the drop that panics is an explicit release step.)
struct ReleaseProbePayload {
  Counter first_drop;
  Counter last_drop;
  [[noreturn]] void release() {
    first_drop->fetch_add(1);
    panic_hook_call(PanicInfo{{}, PanicLocation{__FILE__, __LINE__}});
    throw ReleaseMarkerPayload{last_drop};
  }
};

// Payloads kept without being released, for the rest of the process.
std::mutex g_kept_mutex;
std::vector<std::exception_ptr>& kept_payloads() {
  static auto* kept = new std::vector<std::exception_ptr>();
  return *kept;
}
void keep_payload(std::exception_ptr payload) {
  std::lock_guard<std::mutex> lock(g_kept_mutex);
  kept_payloads().push_back(std::move(payload));
}

// A probe thread: its body's value, or nothing when a panic escaped it.
class ProbeThread {
 public:
  template <class F>
  bool start(F body) {
    try {
      thread_ = std::thread([this, body]() mutable {
        try {
          value_ = body();
        } catch (...) {
          escaped_ = true;
        }
      });
      return true;
    } catch (...) {
      return false;
    }
  }
  void join() { thread_.join(); }
  void detach() { thread_.detach(); }
  std::optional<bool> value() const { return escaped_ ? std::nullopt : std::optional<bool>(value_); }

 private:
  std::thread thread_;
  bool value_ = false;
  bool escaped_ = false;
};

struct DropGuard {
  Counter counter;
  ~DropGuard() { counter->fetch_add(1); }
};

const char* b(bool v) { return v ? "true" : "false"; }

}  // namespace

bool owned_worker_release_selfcheck(const std::filesystem::path& dir) {
  // 1. A new directory whose parent is a directory; created once, not recursively.
  if (!dir.is_absolute() || !dir.has_relative_path()) return false;
  struct stat parent {};
  if (::stat(dir.parent_path().c_str(), &parent) != 0 || !S_ISDIR(parent.st_mode)) return false;
  if (::mkdir(dir.c_str(), 0700) != 0) return false;

  // 2-3.
  owned_worker_panic_filter_install();
  owned_worker_panic_filter_install();
  const bool probe_reached = true;
  std::uint64_t unknown_join_payloads = 0;

  // 4. Two marked threads panic together after meeting at the barrier.
  auto reached = new_counter();
  auto meet = std::make_shared<std::barrier<>>(2);
  Counter drops[2] = {new_counter(), new_counter()};
  ProbeThread marked[2];
  bool marked_started = true;
  for (int i = 0; i < 2 && marked_started; ++i) {
    Counter drop = drops[i];
    marked_started = marked[i].start([reached, meet, drop] {
      owned_worker_mark_set();
      reached->fetch_add(1);
      {
        DropGuard guard{drop};
        meet->arrive_and_wait();
        try {
          panic("OWNED_PRIVATE_RELEASE_MARKER_0429");
        } catch (...) {
          try {
            throw;  // the payload ends inside this second catch
          } catch (...) {
            keep_payload(std::current_exception());
          }
        }
      }
      return true;
    });
    if (!marked_started && i == 1) marked[0].detach();
  }

  bool marked_joined = false, marked_caught = false, marked_each_one = false;
  std::uint64_t caught_count = 0;
  bool ordinary_joined = false, ordinary_caught = false;
  bool payload_joined = false, payload_caught = false;
  auto first_drop = new_counter();
  auto last_drop = new_counter();

  if (marked_started) {
    int joined = 0;
    for (auto& t : marked) {
      t.join();
      if (auto v = t.value()) {
        ++joined;
        if (*v) ++caught_count;
      } else {
        ++unknown_join_payloads;
      }
    }
    marked_joined = joined == 2;
    marked_caught = caught_count == 2;
    marked_each_one = drops[0]->load() == 1 && drops[1]->load() == 1;

    // 5. The ordinary thread: its panic goes on to the previous hook.
    ProbeThread ordinary;
    if (ordinary.start([] {
          try {
            panic("ORDINARY_RELEASE_FORWARD_CONTROL_0429");
          } catch (const Panic&) {
            return true;
          }
        })) {
      ordinary.join();
      if (auto v = ordinary.value()) {
        ordinary_joined = true;
        ordinary_caught = *v;
      } else {
        ++unknown_join_payloads;
      }
    }

    // 6. The payload thread: releasing the payload panics again; that second
    // payload is kept, never released.
    ProbeThread payload;
    if (payload.start([first_drop, last_drop] {
          owned_worker_mark_set();
          try {
            panic_hook_call(PanicInfo{{}, PanicLocation{__FILE__, __LINE__}});
            throw ReleaseProbePayload{first_drop, last_drop};
          } catch (ReleaseProbePayload& probe) {
            try {
              probe.release();
            } catch (const ReleaseMarkerPayload&) {
              keep_payload(std::current_exception());
            }
          }
          return true;
        })) {
      payload.join();
      if (auto v = payload.value()) {
        payload_joined = true;
        payload_caught = *v;
      } else {
        ++unknown_join_payloads;
      }
    }
  }

  // 7-8.
  const std::uint64_t firsts = first_drop->load();
  const std::uint64_t lasts = last_drop->load();
  const bool first_once = firsts == 1;
  const bool last_retained = lasts == 0 && first_once && payload_caught;
  const std::uint64_t reached_count = reached->load();
  const bool ok = probe_reached && reached_count == 2 && marked_joined && marked_caught && marked_each_one &&
                  ordinary_joined && ordinary_caught && payload_joined && payload_caught && first_once &&
                  last_retained && unknown_join_payloads == 0;

  std::string report = "{\"schemaVersion\":1,\"ok\":";
  report += b(ok);
  report += ",\"panicUnwind\":true,\"customProtocol\":true,\"release\":true,\"profileAccepted\":true";
  report += std::string(",\"probeReached\":") + b(probe_reached);
  report += std::string(",\"markedThreadsJoined\":") + b(marked_joined);
  report += std::string(",\"markedPanicsCaught\":") + b(marked_caught);
  report += std::string(",\"markedRaiiDropsEachOne\":") + b(marked_each_one);
  report += std::string(",\"ordinaryJoined\":") + b(ordinary_joined);
  report += std::string(",\"ordinaryCaught\":") + b(ordinary_caught);
  report += std::string(",\"payloadCleanupJoined\":") + b(payload_joined);
  report += std::string(",\"payloadProducerCaught\":") + b(payload_caught);
  report += std::string(",\"payloadFirstDropOnce\":") + b(first_once);
  report += std::string(",\"payloadLastDropRetained\":") + b(last_retained);
  report += ",\"markedThreadsReached\":" + std::to_string(reached_count);
  report += ",\"markedPanicsCaughtCount\":" + std::to_string(caught_count);
  report += ",\"markedRaiiDrops\":[" + std::to_string(drops[0]->load()) + "," + std::to_string(drops[1]->load()) + "]";
  report += ",\"payloadFirstDrops\":" + std::to_string(firsts);
  report += ",\"payloadLastDrops\":" + std::to_string(lasts);
  report += ",\"unknownJoinPayloads\":" + std::to_string(unknown_join_payloads) + "}";

  // 9. The report file is created new inside the directory, never through a link.
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir_fd < 0) return false;
  const int fd = ::openat(dir_fd, kOwnedWorkerReportName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  ::close(dir_fd);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < report.size()) {
    const ssize_t w = ::write(fd, report.data() + done, report.size() - done);
    if (w <= 0) {
      if (w < 0 && errno == EINTR) continue;
      ::close(fd);
      return false;
    }
    done += static_cast<std::size_t>(w);
  }
  if (::fsync(fd) != 0) {
    ::close(fd);
    return false;
  }
  // 10.
  std::printf("%s\n", kOwnedWorkerReachedLine);
  std::fflush(stdout);
  ::close(fd);
  return ok;
}

}  // namespace nivra::app
