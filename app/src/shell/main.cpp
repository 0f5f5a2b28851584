// nivra-stoneleaf: the desktop program's entry point. The first argument picks
// the mode; see entry.hpp.
#include <cstdio>
#include <string>
#include <vector>

#include "shell/crash_log.hpp"
#include "shell/entry.hpp"
#include "shell/lib.hpp"
#include "selfcheck/native_roundtrip.hpp"
#include "selfcheck/owned_worker_release_probe_0429.hpp"
#include "nivra-base/worker.hpp"

int main(int argc, char** argv) {
  using namespace nivra::app;
  nivra::base::set_current_thread_name("main");
  const std::vector<std::string> args(argv, argv + argc);
  EntryChoice choice = entry_choose(args);
  switch (choice.mode) {
    case EntryMode::exit_now:
      if (!choice.message.empty()) std::fputs(choice.message.c_str(), stderr);
      return choice.exit_code;
    case EntryMode::host:
      // The companion host arrives with its own subsystem; without it there
      // is no pipe to serve, which the host mode answers with code 3.
      return 3;
    case EntryMode::native_roundtrip:
      return native_roundtrip_selfcheck(choice.rest, stdout, stderr);
    case EntryMode::owned_worker_release:
      return owned_worker_release_selfcheck(choice.dir) ? 0 : 1;
    case EntryMode::app_selfcheck:
      return app_run(choice.options);
    case EntryMode::normal:
      break;
  }
  crash_log_install();
  return app_run(RunOptions{});
}
