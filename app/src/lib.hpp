#pragma once
// The application build: builds and runs the desktop application with the
// run options `main` chose, and returns the process's exit code.
#include "entry.hpp"

namespace nivra::app {

// The desktop window, its set-up and event loop arrive with the desktop
// shell; until then the normal run prepares the data folder and returns, and
// a self-check run that needs the window fails with exit code 1.
int app_run(const RunOptions& options);

}  // namespace nivra::app
