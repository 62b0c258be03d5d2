// Debug window commands: the diagnostics report, the updater line, the repair run, the window.

#include "commands/command_table.h"
#include "services/diagnostics/report.h"
#include "services/patching/patch_run.h"

namespace dv::commands {

// Each entry wraps a service call in no_arguments, and null_or_failure turns a plain Result<> into
// null or the failure text. All four run as tasks, so dispatch returns before their answer is
// ready.
void add_debug_commands(std::vector<Command>& table) {
  // Calls the same run_patch as start_patching and verify_files, so a change there reaches all
  // three commands.
  table.push_back({"debug_start_patching", Runs::kTask, no_arguments([](CallContext& c) -> Result<Json> {
                     return null_or_failure(patching::run_patch(c.app));
                   })});
  // The reply is null once emit_updater_line returns; nothing about its outcome is passed back
  // here.
  table.push_back({"debug_launcher_update", Runs::kTask, no_arguments([](CallContext& c) -> Result<Json> {
                     diagnostics::emit_updater_line(c.app);
                     return Json(nullptr);
                   })});
  table.push_back({"run_diagnostics", Runs::kTask, no_arguments([](CallContext& c) -> Result<Json> {
                     return null_or_failure(diagnostics::run_diagnostics(c.app));
                   })});
  table.push_back({"open_debug_window", Runs::kTask, no_arguments([](CallContext& c) -> Result<Json> {
                     return null_or_failure(diagnostics::open_debug_window(c.app));
                   })});
}

}  // namespace dv::commands
