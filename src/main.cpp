// duskvale-launcher: with no arguments the main window, with a sub-command the same launcher
// without a window.

#include <cstdio>
#include <iostream>

#include "services/diagnostics/logging.h"
#include "shell/headless/cli.h"

#if defined(DUSKVALE_HAVE_GTK)
#include <span>

#include "platform/embedded_module.h"

// The window backend is a module kept inside this file: the sub-commands never load the web view
// stack, which costs a cold start a quarter of a second and most of a run's resident memory.
// DV_WINDOW_MODULE_PATH is the module the build made.
asm(".pushsection .rodata.dv_window_module,\"a\"\n"
    ".balign 64\n"
    ".hidden dv_window_module_begin\n"
    ".hidden dv_window_module_end\n"
    "dv_window_module_begin:\n"
    ".incbin \"" DV_WINDOW_MODULE_PATH
    "\"\n"
    "dv_window_module_end:\n"
    ".popsection\n");
extern "C" const unsigned char dv_window_module_begin[];
extern "C" const unsigned char dv_window_module_end[];

namespace {

int run_window(int argc, char** argv) {
  const std::span<const unsigned char> image(dv_window_module_begin, dv_window_module_end);
  const auto entry =
      dv::platform::load_embedded_module(image, "duskvale-window", "dv_run_window_app");
  if (!entry) {
    std::cerr << "The window could not be opened: " << entry.error() << "\n";
    return 1;
  }
  using Entry = int (*)(int, char**);
  return reinterpret_cast<Entry>(*entry)(argc, argv);
}

}  // namespace
#endif

#if defined(DUSKVALE_HAVE_WEBVIEW2)
#include "shell/webview2/window_app.h"
#endif

int main(int argc, char** argv) {
  int status = 0;
  if (argc > 1) {
    status = dv::cli::run(argc, argv);
  } else {
#if defined(DUSKVALE_HAVE_GTK)
    status = run_window(argc, argv);
#elif defined(DUSKVALE_HAVE_WEBVIEW2)
    status = dv::webview2::run_window_app();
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
