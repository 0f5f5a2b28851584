#include "owned_worker_panic_0429.hpp"

#include <mutex>

#include "panic_hook.hpp"

namespace nivra::app {

namespace {
thread_local bool t_owned_mark = false;
}

void owned_worker_mark_set() { t_owned_mark = true; }
bool owned_worker_marked() { return t_owned_mark; }

void owned_worker_panic_filter_install() {
  static std::once_flag once;
  std::call_once(once, [] {
    PanicHook previous = panic_hook_take();
    panic_hook_set([previous](const PanicInfo& info) {
      if (!t_owned_mark) previous(info);
    });
  });
}

}  // namespace nivra::app
