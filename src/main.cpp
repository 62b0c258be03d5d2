// duskvale-launcher: with no arguments the main window, with a sub-command the same launcher
// without a window.

#include <cstdio>
#include <iostream>

#include "services/diagnostics/logging.h"
#include "shell/headless/cli.h"

#if defined(DUSKVALE_HAVE_GTK)
#include "shell/gtk/window_app.h"
#endif

int main(int argc, char** argv) {
  int status = 0;
  if (argc > 1) {
    status = dv::cli::run(argc, argv);
  } else {
#if defined(DUSKVALE_HAVE_GTK)
    status = dv::gtk::run_window_app(argc, argv);
#else
    std::cerr << "This build has no window; run duskvale-launcher --help for the sub-commands.\n";
    status = dv::cli::kExitUsage;
#endif
  }
  dv::logging::flush_logs();
  std::fflush(nullptr);
  // Background threads (client detection, the log writer) run until the process ends; leave
  // without running static destructors under their feet.
  std::_Exit(status);
}
