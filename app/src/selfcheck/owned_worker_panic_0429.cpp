#include "selfcheck/owned_worker_panic_0429.hpp"

#include <mutex>

#include "nivra-base/worker.hpp"
#include "shell/panic_hook.hpp"

namespace nivra::app {

// The mark is the base library's silent mark, so the base workers' failure
// reports honour it too.
void owned_worker_mark_set() { nivra::base::set_current_thread_silent(true); }
bool owned_worker_marked() { return nivra::base::current_thread_silent(); }

void owned_worker_panic_filter_install() {
  static std::once_flag once;
  std::call_once(once, [] {
    PanicHook previous = panic_hook_take();
    panic_hook_set([previous](const PanicInfo& info) {
      if (!nivra::base::current_thread_silent()) previous(info);
    });
  });
}

}  // namespace nivra::app
