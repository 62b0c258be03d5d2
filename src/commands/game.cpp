// Game commands: custom GRFs, DATA.INI, game start and setup, client count and closing, the game
// version and resuming a patch run that waits for the game to close.

#include "commands/command_table.h"
#include "commands/not_built.h"
#include "services/client_detector.h"
#include "services/game_launcher.h"
#include "services/patching/version_record.h"
#include "settings/settings.h"

namespace dv::commands {

void add_game_commands(std::vector<Command>& table) {
  table.push_back({"get_game_version", Runs::kTask, no_arguments([](CallContext&) -> Result<Json> {
                     return Json(patching::read_game_version(settings::game_folder()));
                   })});
  table.push_back({"resume_patching", Runs::kTask, no_arguments([](CallContext& c) -> Result<Json> {
                     c.app.state().resume_signal.notify();
                     return Json(nullptr);
                   })});
  table.push_back({"get_custom_grfs", Runs::kTask, no_arguments([](CallContext&) -> Result<Json> {
                     return not_built("get_custom_grfs");
                   })});
  table.push_back({"save_custom_grfs", Runs::kTask,
                   [](const Json& args) -> std::expected<BoundCommand, std::string> {
                     auto grfs = string_list_argument(args, "grfs");
                     if (!grfs) return std::unexpected(grfs.error());
                     return BoundCommand([](CallContext&) -> Result<Json> {
                       return not_built("save_custom_grfs");
                     });
                   }});
  table.push_back({"get_vanilla_data_ini", Runs::kTask, no_arguments([](CallContext&) -> Result<Json> {
                     return not_built("get_vanilla_data_ini");
                   })});
  table.push_back({"is_game_running", Runs::kInline, no_arguments([](CallContext&) -> Result<Json> {
                     return Json(clients::is_game_running());
                   })});
  table.push_back({"kill_game_processes", Runs::kInline, no_arguments([](CallContext&) -> Result<Json> {
                     auto closed = clients::kill_game_processes();
                     if (!closed) return fail(closed.error());
                     return Json(nullptr);
                   })});
  table.push_back({"open_setup", Runs::kTask, no_arguments([](CallContext& c) -> Result<Json> {
                     auto opened = launcher::open_setup(c.app);
                     if (!opened) return fail(opened.error());
                     return Json(nullptr);
                   })});
  table.push_back({"start_game", Runs::kTask,
                   [](const Json& args) -> std::expected<BoundCommand, std::string> {
                     auto method = optional_string_argument(args, "launchMethod");
                     if (!method) return std::unexpected(method.error());
                     return BoundCommand([value = *method](CallContext& c) -> Result<Json> {
                       auto started = launcher::start_game(c.app, value);
                       if (!started) return fail(started.error());
                       return Json(nullptr);
                     });
                   }});
}

}  // namespace dv::commands
