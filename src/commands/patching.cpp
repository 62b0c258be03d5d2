// Patching commands: the patch server address, the patch run, the launcher update.

#include "commands/command_table.h"
#include "commands/not_built.h"
#include "services/auto_updater.h"
#include "settings/settings.h"

namespace dv::commands {

void add_patching_commands(std::vector<Command>& table) {
  table.push_back({"get_patching_url", Runs::kInline, no_arguments([](CallContext&) -> Result<Json> {
                     return Json(settings::patching_url());
                   })});
  table.push_back({"start_patching", Runs::kTask, no_arguments([](CallContext&) -> Result<Json> {
                     return not_built("start_patching");
                   })});
  table.push_back({"verify_files", Runs::kTask, no_arguments([](CallContext&) -> Result<Json> {
                     return not_built("verify_files");
                   })});
  table.push_back({"check_launcher_update", Runs::kTask, no_arguments([](CallContext& c) -> Result<Json> {
                     auto answer = updater::check_launcher_update(
                         c.app, updater::launcher_update_options(c.app));
                     if (!answer) return fail(answer.error());
                     return Json(*answer);
                   })});
}

}  // namespace dv::commands
