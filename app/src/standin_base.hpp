#pragma once
// TEMPORARY stand-ins for nivra-base modules that are still being built in
// parallel (guarded, worker thread names, sha256, json_capped_sink, ids, clock).
// Each block names the module that replaces it; remove the block and switch
// the callers over when that module lands in main.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "nivra-base/byte_sink.hpp"

namespace nivra::app::standin {

// --- replaced by nivra-base/guarded.hpp ------------------------------------
// A value behind a mutex that marks itself poisoned when a holder leaves by an
// exception; later holders still get the data and see poisoned() true.
template <class T>
class Guarded {
 public:
  class Guard {
   public:
    Guard(Guarded& owner, std::unique_lock<std::mutex> lock)
        : owner_(&owner), lock_(std::move(lock)), entry_(std::uncaught_exceptions()) {}
    Guard(Guard&& other) noexcept
        : owner_(other.owner_), lock_(std::move(other.lock_)), entry_(other.entry_) {
      other.owner_ = nullptr;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_ != nullptr && lock_.owns_lock() && std::uncaught_exceptions() > entry_)
        owner_->poisoned_.store(true);
    }
    bool poisoned() const { return owner_->poisoned_.load(); }
    T& operator*() { return owner_->value_; }
    T* operator->() { return &owner_->value_; }
    std::unique_lock<std::mutex>& native() { return lock_; }

   private:
    Guarded* owner_;
    std::unique_lock<std::mutex> lock_;
    int entry_;
  };

  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}

  Guard lock() { return Guard(*this, std::unique_lock<std::mutex>(mutex_)); }
  std::optional<Guard> try_lock() {
    std::unique_lock<std::mutex> l(mutex_, std::try_to_lock);
    if (!l.owns_lock()) return std::nullopt;
    return Guard(*this, std::move(l));
  }
  // Test knob: marks the lock broken as a failed holder would.
  void poison() { poisoned_.store(true); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_{};
};

// --- replaced by nivra-base/worker.hpp -------------------------------------
// The program's own full name of the calling thread ("" when unnamed). The
// text lives in thread-local storage, so a signal handler may read it.
std::string_view current_thread_name();
void set_current_thread_name(std::string_view name);

// --- replaced by nivra-base/sha256.hpp -------------------------------------
// Streaming SHA-256 that is a ByteSink.
class Sha256Builder final : public nivra::base::ByteSink {
 public:
  Sha256Builder();
  ~Sha256Builder() override;
  Sha256Builder(const Sha256Builder&) = delete;
  Sha256Builder& operator=(const Sha256Builder&) = delete;
  bool put(std::string_view bytes) override;
  std::string finish_hex();  // 64 lowercase hexadecimal characters

 private:
  void* ctx_;
};

// --- replaced by nivra-base/json_capped_sink.hpp ---------------------------
// Passes pieces to `inner` while the running count stays within `cap`; a piece
// that would pass the cap (or overflow the count) is refused whole and every
// later piece is refused too.
class CappedSink final : public nivra::base::ByteSink {
 public:
  CappedSink(nivra::base::ByteSink* inner, std::uint64_t cap) : inner_(inner), cap_(cap) {}
  bool put(std::string_view bytes) override;
  bool overflowed() const { return overflowed_; }
  std::uint64_t count() const { return count_; }

 private:
  nivra::base::ByteSink* inner_;  // may be null: count only
  std::uint64_t cap_;
  std::uint64_t count_ = 0;
  bool overflowed_ = false;
};

// --- replaced by nivra-base/ids.hpp ----------------------------------------
// A random (version 4) UUID in canonical lower-case text, from the OS random
// source; nullopt when the source fails.
std::optional<std::string> uuid_v4_text();
// True when `text` is a canonical lower-case hyphenated UUID.
bool uuid_canonical(std::string_view text, bool allow_nil);
// The three test workspaces, byte-exact.
bool workspace_known(std::string_view workspace);

// --- replaced by nivra-base/clock.hpp --------------------------------------
// Milliseconds since the epoch (0 before it).
std::uint64_t wall_ms_now();

}  // namespace nivra::app::standin
