// Debug window commands: the diagnostics report, the updater line, the repair run, the window.

#include "commands/command_table.h"
#include "commands/not_built.h"
#include "services/diagnostics/report.h"

namespace dv::commands {

void add_debug_commands(std::vector<Command>& table) {
  table.push_back({"debug_start_patching", Runs::kTask, no_arguments([](CallContext& c) -> Result<Json> {
                     return patch_run_result(c.app);
                   })});
  table.push_back({"debug_launcher_update", Runs::kTask, no_arguments([](CallContext& c) -> Result<Json> {
                     diagnostics::emit_updater_line(c.app);
                     return Json(nullptr);
                   })});
  table.push_back({"run_diagnostics", Runs::kTask, no_arguments([](CallContext& c) -> Result<Json> {
                     if (auto ran = diagnostics::run_diagnostics(c.app); !ran) return fail(ran.error());
                     return Json(nullptr);
                   })});
  table.push_back({"open_debug_window", Runs::kTask, no_arguments([](CallContext& c) -> Result<Json> {
                     if (auto opened = diagnostics::open_debug_window(c.app); !opened) {
                       return fail(opened.error());
                     }
                     return Json(nullptr);
                   })});
}

}  // namespace dv::commands
