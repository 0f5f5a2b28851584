#pragma once
// Helpers of the tests that start collection runs: the run threads of a test, joined
// before the test's clocks go away, and the connection's fresh initial sync.
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "collection/connection_collection.hpp"
#include "connection/connection.hpp"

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

}  // namespace nivra::app::testing
