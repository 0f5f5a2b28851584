#pragma once
// One front-end call as the command road sees it: a plain record that the
// desktop shell and the test host both build, with no GTK in it.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace nivra::app {

// Answers a call exactly once: with a JSON reply or a JSON error value.
class Responder {
 public:
  using Answer = std::function<void(bool ok, std::string json)>;
  Responder() = default;
  explicit Responder(Answer answer) : answer_(std::move(answer)) {}
  Responder(Responder&&) = default;
  Responder& operator=(Responder&&) = default;
  // Later calls after the first do nothing.
  void reply(std::string json) { send(true, std::move(json)); }
  void reject(std::string json) { send(false, std::move(json)); }
  bool answered() const { return answered_; }

 private:
  void send(bool ok, std::string json) {
    if (answered_) return;
    answered_ = true;
    if (answer_) answer_(ok, std::move(json));
  }
  Answer answer_;
  bool answered_ = false;
};

// A grant of the authority table that travels with its call. When the call
// ends and the grant was never consumed by the command's `auth`, `on_unused`
// hands it back, so lost grants cannot fill the table for good.
class CallGrant {
 public:
  CallGrant() = default;
  explicit CallGrant(std::function<void()> on_unused) : on_unused_(std::move(on_unused)) {}
  CallGrant(CallGrant&& other) noexcept : on_unused_(std::exchange(other.on_unused_, nullptr)) {}
  CallGrant& operator=(CallGrant&& other) noexcept {
    if (this != &other) {
      release();
      on_unused_ = std::exchange(other.on_unused_, nullptr);
    }
    return *this;
  }
  CallGrant(const CallGrant&) = delete;
  CallGrant& operator=(const CallGrant&) = delete;
  ~CallGrant() { release(); }
  void mark_consumed() { on_unused_ = nullptr; }
  bool pending() const { return static_cast<bool>(on_unused_); }

 private:
  void release() {
    if (on_unused_) std::exchange(on_unused_, nullptr)();
  }
  std::function<void()> on_unused_;
};

struct Call {
  // Identifies the call from the gate to its command: a per-call sequence
  // number, never an address.
  std::uint64_t id = next_call_id();
  std::string command;
  std::string label;  // the sending web view's label; "main" for the main window
  bool body_is_json = true;
  std::string body;   // the JSON text as received, or the raw bytes
  Responder responder;
  std::shared_ptr<void> window;  // the sending web view's window (shell-defined)
  std::shared_ptr<void> access;  // the shell's per-call access data, untouched
  CallGrant grant;               // set by the invoke handler from the gate's decision

  static std::uint64_t next_call_id() {
    static std::atomic<std::uint64_t> counter{0};
    return ++counter;
  }
};

}  // namespace nivra::app
