// The WebKitGTK window: a module kept inside the program's own file. The sub-commands never load
// the web view stack, which costs a cold start a quarter of a second and most of a run's resident
// memory. DV_WINDOW_MODULE_PATH is the module the build made.

#include <iostream>
#include <span>

#include "platform/embedded_module.h"
#include "shell/window_entry.h"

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

namespace dv::shell {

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

}  // namespace dv::shell
