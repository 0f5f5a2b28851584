#pragma once
// Admission tickets: at most four pieces of store or long work run at once,
// at most one of them a writer. A body holds its ticket while its work runs
// and releases it by dropping it.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "command/command_reply.hpp"
#include "nivra-base/guarded.hpp"

namespace nivra::app {

// The monotonic time the blocking wait measures its deadline on, and the wait
// itself; tests replace both with a fake that never sleeps.
class AdmissionClock {
 public:
  using Duration = std::chrono::nanoseconds;
  virtual ~AdmissionClock() = default;
  virtual Duration now() = 0;
  // Waits on `cv` for at most `limit` with `lock` (held on the shared wake
  // mutex) released meanwhile.
  virtual void wait_for(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Duration limit) = 0;
};

// The steady clock and a real condition wait.
AdmissionClock& admission_steady_clock();

struct AdmissionCounts {
  std::uint64_t outstanding = 0;
  bool writer = false;
};

struct AdmissionShared {
  nivra::base::Guarded<AdmissionCounts> counts;
  // A waiter takes wake_mutex before it lets the counts lock go, and a release
  // takes it after counting down, so no release falls between a waiter's look
  // and its wait.
  std::mutex wake_mutex;
  std::condition_variable wake;
};

enum class TicketKind : std::uint8_t { ordinary, writer };

class AdmissionTicket {
 public:
  AdmissionTicket(std::shared_ptr<AdmissionShared> shared, TicketKind kind) : shared_(std::move(shared)), kind_(kind) {}
  AdmissionTicket(AdmissionTicket&&) noexcept = default;
  // Releases the ticket held (as the destructor does), then takes `other`'s.
  AdmissionTicket& operator=(AdmissionTicket&& other) noexcept;
  AdmissionTicket(const AdmissionTicket&) = delete;
  AdmissionTicket& operator=(const AdmissionTicket&) = delete;
  // Releases the ticket: counts down (unless the lock is broken) and wakes
  // every waiter.
  ~AdmissionTicket();
  TicketKind kind() const { return kind_; }

 private:
  void release() noexcept;

  std::shared_ptr<AdmissionShared> shared_;
  TicketKind kind_;
};

class Admission {
 public:
  static constexpr std::uint64_t kMaxTickets = 4;
  static constexpr std::chrono::seconds kCommandWait{3};

  explicit Admission(AdmissionClock& clock = admission_steady_clock()) : clock_(clock) {}

  // At once: WORK_BUSY when four tickets are out or, for a writer, when a
  // writer is out; STORAGE_ERROR when the lock is broken.
  nivra::base::Result<AdmissionTicket> try_acquire(TicketKind kind);
  // An ordinary ticket, waiting up to `wait` for one to be released; WORK_BUSY
  // when the deadline passes, STORAGE_ERROR on a broken lock.
  nivra::base::Result<AdmissionTicket> acquire_wait(AdmissionClock::Duration wait);
  // What command bodies call: try at once; only an ordinary request refused
  // with WORK_BUSY waits (up to `wait`). A wait that fails itself gives
  // INTERNAL_ERROR.
  nivra::base::Result<AdmissionTicket> run_admitted_blocking(TicketKind kind,
                                                             AdmissionClock::Duration wait = kCommandWait);

  // Test knobs.
  AdmissionCounts counts();
  // Breaks the counts lock as a holder that threw would.
  void poison();

 private:
  AdmissionClock& clock_;
  std::shared_ptr<AdmissionShared> shared_ = std::make_shared<AdmissionShared>();
};

}  // namespace nivra::app
