#include "command/admission.hpp"

#include <stdexcept>

namespace nivra::app {

namespace {

class SteadyAdmissionClock final : public AdmissionClock {
 public:
  Duration now() override { return std::chrono::steady_clock::now().time_since_epoch(); }
  void wait_for(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Duration limit) override {
    cv.wait_for(lock, limit);
  }
};

}  // namespace

AdmissionClock& admission_steady_clock() {
  static SteadyAdmissionClock clock;
  return clock;
}

AdmissionTicket::~AdmissionTicket() { release(); }

AdmissionTicket& AdmissionTicket::operator=(AdmissionTicket&& other) noexcept {
  if (this == &other) return *this;
  release();
  shared_ = std::move(other.shared_);
  kind_ = other.kind_;
  return *this;
}

void AdmissionTicket::release() noexcept {
  if (!shared_) return;
  {
    auto counts = shared_->counts.lock_any();
    if (!counts.poisoned()) {
      --counts->outstanding;
      if (kind_ == TicketKind::writer) counts->writer = false;
    }
  }
  { const std::lock_guard<std::mutex> wake_lock(shared_->wake_mutex); }
  shared_->wake.notify_all();
  shared_.reset();
}

nivra::base::Result<AdmissionTicket> Admission::try_acquire(TicketKind kind) {
  auto counts = shared_->counts.lock_any();
  if (counts.poisoned()) return std::unexpected(storage_error());
  if (counts->outstanding >= kMaxTickets) return std::unexpected(work_busy());
  if (kind == TicketKind::writer) {
    if (counts->writer) return std::unexpected(work_busy());
    counts->writer = true;
  }
  ++counts->outstanding;
  return AdmissionTicket(shared_, kind);
}

nivra::base::Result<AdmissionTicket> Admission::acquire_wait(AdmissionClock::Duration wait) {
  const AdmissionClock::Duration deadline = clock_.now() + wait;
  for (;;) {
    std::unique_lock<std::mutex> wake_lock;
    AdmissionClock::Duration now{};
    {
      auto counts = shared_->counts.lock_any();
      if (counts.poisoned()) return std::unexpected(storage_error());
      if (counts->outstanding < kMaxTickets) {
        ++counts->outstanding;
        return AdmissionTicket(shared_, TicketKind::ordinary);
      }
      now = clock_.now();
      if (now >= deadline) return std::unexpected(work_busy());
      wake_lock = std::unique_lock<std::mutex>(shared_->wake_mutex);
    }
    clock_.wait_for(shared_->wake, wake_lock, deadline - now);
  }
}

nivra::base::Result<AdmissionTicket> Admission::run_admitted_blocking(TicketKind kind,
                                                                      AdmissionClock::Duration wait) {
  auto first = try_acquire(kind);
  if (first || first.error().code != "WORK_BUSY" || kind == TicketKind::writer) return first;
  try {
    return acquire_wait(wait);
  } catch (...) {
    panic_report_current_exception();
    return std::unexpected(internal_error());
  }
}

void Admission::poison() {
  (void)shared_->counts.with_lock(storage_error(), [](AdmissionCounts&) -> void {
    throw std::runtime_error("admission lock broken on purpose");
  });
}

AdmissionCounts Admission::counts() {
  auto counts = shared_->counts.lock_any();
  return *counts;
}

}  // namespace nivra::app
