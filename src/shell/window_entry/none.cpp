// A build without a window backend: only the sub-commands.

#include <iostream>

#include "shell/headless/cli.h"
#include "shell/window_entry.h"

namespace dv::shell {

int run_window(int /*argc*/, char** /*argv*/) {
  std::cerr << "This build has no window; run duskvale-launcher --help for the sub-commands.\n";
  return dv::cli::kExitUsage;
}

}  // namespace dv::shell
