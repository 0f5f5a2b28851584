#pragma once
// Owned workers: a thread that runs long work of its own marks itself and
// catches every panic of that work. The owned-worker panic filter keeps such
// panics away from the crash log and standard error, and passes the panics of
// every other thread to the hook that was in place before it.
namespace nivra::app {

// Marks the calling thread as an owned worker; nothing clears the mark.
void owned_worker_mark_set();
// True when the calling thread is marked.
bool owned_worker_marked();

// Installs the filter around the panic hook now in place. Only the first call
// of the process does anything; later calls are harmless.
void owned_worker_panic_filter_install();

}  // namespace nivra::app
