#pragma once
// One running program per user: the first start holds a lock file and listens on a
// Unix socket beside it; a later start finds the lock held, asks the first through
// the socket to bring its window forward, and is told to exit.
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "nivra-base/error.hpp"

namespace nivra::app::platform {

// Held by the first instance for as long as it runs; releasing it stops listening
// and frees the lock.
class InstanceGuard {
 public:
  virtual ~InstanceGuard() = default;
};

struct InstanceClaim {
  // Set for the first instance; null for a later start, which has already asked
  // the first to raise its window and should now exit.
  std::unique_ptr<InstanceGuard> guard;
  bool primary() const { return guard != nullptr; }
};

// The folder for the lock and socket: $XDG_RUNTIME_DIR when it is an absolute
// path, else /tmp/nivra-<uid>. Created 0700 when missing.
std::filesystem::path runtime_dir();

// Claims the single-instance slot `name` in `dir` (0700, owned by this user).
// The first instance gets a guard; its `on_raise` runs on a listener thread each
// time a later start asks (post it to the main loop). A later start connects,
// asks, and gets no guard. Fails with "SINGLE_INSTANCE_FAILED" when the folder,
// lock or socket cannot be used. Only peers of the same user are heard.
base::Result<InstanceClaim> single_instance_claim(const std::filesystem::path& dir, std::string_view name,
                                                  std::function<void()> on_raise);

}  // namespace nivra::app::platform
