// Game commands: custom GRFs, DATA.INI, game start and setup, client count and closing, the game
// version and resuming a patch run that waits for the game to close.

#include "commands/command_table.h"
#include "services/client_detector.h"
#include "services/game_launcher.h"
#include "services/grf_manager.h"
#include "services/patching/version_record.h"
#include "settings/settings.h"

namespace dv::commands {

// Commands without arguments go through no_arguments; save_custom_grfs and start_game bring their
// own reader, which runs inside dispatch before anything is queued. A refusal there becomes
// kInvalidArguments and the reply is not called, while a failure in the bound command arrives
// through the reply.
void add_game_commands(std::vector<Command>& table) {
  table.push_back({"get_game_version", Runs::kTask, no_arguments([](CallContext&) -> Result<Json> {
                     return Json(patching::read_game_version(settings::game_folder()));
                   })});
  // Answers as soon as the signal is given, without waiting for a patch run to react, so null does
  // not mean that patching has resumed.
  table.push_back({"resume_patching", Runs::kTask, no_arguments([](CallContext& c) -> Result<Json> {
                     c.app.state().resume_signal.notify();
                     return Json(nullptr);
                   })});
  table.push_back({"get_custom_grfs", Runs::kTask, no_arguments([](CallContext&) -> Result<Json> {
                     auto grfs = grf::load_custom_grfs(settings::game_folder());
                     if (!grfs) return fail(grfs.error());
                     return Json(*grfs);
                   })});
  table.push_back({"save_custom_grfs", Runs::kTask,
                   [](const Json& args) -> std::expected<BoundCommand, std::string> {
                     auto grfs = string_list_argument(args, "grfs");
                     if (!grfs) return std::unexpected(grfs.error());
                     // The checked list is moved into the closure because the command runs later
                     // on a worker, when the caller's `args` may be gone.
                     return BoundCommand([names = std::move(*grfs)](CallContext& c) -> Result<Json> {
                       // The guard stays in scope until the lambda returns, so it spans the whole
                       // save. When it is refused, its error is the reply and nothing is written.
                       auto guard = try_begin_task(c.app);
                       if (!guard) return fail(guard.error());
                       return null_or_failure(grf::save_custom_grfs(settings::game_folder(), names));
                     });
                   }});
  table.push_back({"get_vanilla_data_ini", Runs::kTask, no_arguments([](CallContext&) -> Result<Json> {
                     auto text = grf::read_vanilla_data_ini(settings::game_folder());
                     if (!text) return fail(text.error());
                     return Json(*text);
                   })});
  // Inline: the check runs on the thread that called dispatch and holds it until the answer is
  // given, so it has to stay quick. The same goes for kill_game_processes below.
  table.push_back({"is_game_running", Runs::kInline, no_arguments([](CallContext&) -> Result<Json> {
                     return Json(clients::is_game_running());
                   })});
  table.push_back({"kill_game_processes", Runs::kInline, no_arguments([](CallContext&) -> Result<Json> {
                     return null_or_failure(clients::kill_game_processes());
                   })});
  table.push_back({"open_setup", Runs::kTask, no_arguments([](CallContext& c) -> Result<Json> {
                     return null_or_failure(launcher::open_setup(c.app));
                   })});
  table.push_back({"start_game", Runs::kTask,
                   [](const Json& args) -> std::expected<BoundCommand, std::string> {
                     // Two layers: the outer one fails when launchMethod is present but not a
                     // string, such as 5; the inner optional is empty when it is absent or null.
                     // That empty value is accepted and handed to start_game as it is.
                     auto method = optional_string_argument(args, "launchMethod");
                     if (!method) return std::unexpected(method.error());
                     return BoundCommand([value = *method](CallContext& c) -> Result<Json> {
                       return null_or_failure(launcher::start_game(c.app, value));
                     });
                   }});
}

}  // namespace dv::commands
