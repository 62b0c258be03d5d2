// duskvale-launcher: with no arguments the main window, with a sub-command the same launcher
// without a window.

#include <cstdio>
#include <cstdlib>

#include "services/diagnostics/logging.h"
#include "shell/headless/cli.h"
#include "shell/window_entry.h"

int main(int argc, char** argv) {
  const int status = argc > 1 ? dv::cli::run(argc, argv) : dv::shell::run_window(argc, argv);
  dv::logging::flush_logs();
  std::fflush(nullptr);
  // Background threads (client detection, the log writer) run until the process ends; leave
  // without running static destructors under their feet.
  std::_Exit(status);
}
