// Debug window commands: the diagnostics report, the updater line, the repair run, the window.

#include "commands/command_table.h"
#include "commands/not_built.h"

namespace dv::commands {

void add_debug_commands(std::vector<Command>& table) {
  table.push_back({"debug_start_patching", Runs::kTask, no_arguments([](CallContext&) -> Result<Json> {
                     return not_built("debug_start_patching");
                   })});
  table.push_back({"debug_launcher_update", Runs::kTask, no_arguments([](CallContext&) -> Result<Json> {
                     return not_built("debug_launcher_update");
                   })});
  table.push_back({"run_diagnostics", Runs::kTask, no_arguments([](CallContext&) -> Result<Json> {
                     return not_built("run_diagnostics");
                   })});
  table.push_back({"open_debug_window", Runs::kTask, no_arguments([](CallContext&) -> Result<Json> {
                     return not_built("open_debug_window");
                   })});
}

}  // namespace dv::commands
