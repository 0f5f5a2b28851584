#pragma once
// The application handle that commands and the self-check runs hold: what they
// may ask of the running application, whichever transport shows the front end
// (the desktop window, or the loopback test host).
#include <filesystem>
#include <memory>
#include <string>

#include "nivra-base/error.hpp"

namespace nivra::app {

namespace platform {
class Dialogs;
}

// What the main web view shows and whether the user can see it.
struct MainViewState {
  std::string uri;
  bool visible = false;
  bool focused = false;
};

class AppControl {
 public:
  virtual ~AppControl() = default;
  // Asks the application to end its event loop with `code`; callable from any
  // thread. The first request's code is the process's exit code.
  virtual void exit(int code) = 0;
  // Reads the main web view's address, visibility and focus (on the thread that
  // owns the view; callable from any thread). An error when there is no main
  // web view or the read cannot be made.
  virtual base::Result<MainViewState> main_view() = 0;
  // The application's local data folder, where the web view keeps its profile.
  virtual base::Result<std::filesystem::path> local_data_dir() = 0;
  // The native dialogs over the main window; null where there are none (the
  // loopback test host). Owned by the application handle.
  virtual platform::Dialogs* dialogs() { return nullptr; }
  // Brings the main window forward with the keyboard, after the program itself put
  // another window it had opened (the controlled browser) out of the way. Callable
  // from any thread; nothing where there is no window.
  virtual void raise_main_window() {}
};

// The `app` argument as the road carries it.
inline std::shared_ptr<AppControl> app_control(const std::shared_ptr<void>& handle) {
  return std::static_pointer_cast<AppControl>(handle);
}

}  // namespace nivra::app
