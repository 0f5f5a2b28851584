#pragma once
// Helpers of the tests that start collection runs: the run threads of a test, joined
// before the test's clocks go away, the connection's fresh initial sync, and moving
// the run's fake clocks on and waiting on the collection's condition variable.
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "collection/connection_collection.hpp"
#include "connection/connection.hpp"
#include "nivra-base/clock.hpp"

namespace nivra::app::testing {

struct RunThreads {
  std::mutex mutex;
  std::vector<std::thread> threads;
  bool spawn(std::function<void()> body) {
    std::lock_guard lock(mutex);
    threads.emplace_back(std::move(body));
    return true;
  }
  ~RunThreads() { join_all(); }
  // Joins every thread started so far, and those they start.
  void join_all() {
    for (;;) {
      std::vector<std::thread> taken;
      {
        std::lock_guard lock(mutex);
        taken.swap(threads);
      }
      if (taken.empty()) return;
      for (std::thread& t : taken) t.join();
    }
  }
};

// A signed-in connection whose initial sync is fresh at `now`: a run reads every
// category and starts no follow-up.
inline void initial_sync_fresh(ConnectionState& connection, base::MonotonicClock::time_point now) {
  auto status = connection.status.lock_any();
  ConnectionProof proof;
  proof.workspace = status->workspace;
  proof.identity = *status->bound_identity;
  proof.taken_at = now;
  status->initial_sync_proof = proof;
}

// Moves both fake clocks on by `by` and wakes the run thread (the lock is taken once
// so a thread about to wait cannot miss the wake-up).
inline void advance_clocks(CollectionState& state, base::FakeMonotonicClock& mono, base::FakeWallClock& wall,
                           std::chrono::seconds by) {
  mono.advance(by);
  wall.advance_ms(std::chrono::duration_cast<std::chrono::milliseconds>(by).count());
  { auto held = state.shared.lock_any(); }
  state.shared.notify_all();
}

// Waits on the collection's condition variable, `most` at most, until `ready` holds
// for the shared state; false when it did not in time.
template <class Ready>
bool shared_until(CollectionState& state, Ready ready, std::chrono::milliseconds most) {
  using namespace std::chrono_literals;
  auto shared = state.shared.lock_any();
  return shared.wait_sliced([&](const CollectionShared& s) { return ready(s); }, most, base::StopView{}, 20ms) ==
         base::WaitEnd::done;
}

}  // namespace nivra::app::testing
