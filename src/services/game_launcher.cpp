#include "services/game_launcher.h"

#include "platform/files.h"
#include "platform/program_start.h"
#include "services/client_detector.h"
#include "services/error_text.h"
#include "services/grf_manager.h"
#include "services/patching/game_folder_access.h"
#include "settings/settings.h"

namespace dv::launcher {
namespace {

// An entry that cannot even be looked at counts as absent, like one that is not there.
bool is_existing_file(const std::filesystem::path& path) {
  const auto info = platform::entry_info(path);
  return info && info->kind == platform::EntryKind::kRegularFile;
}

bool entry_exists(const std::filesystem::path& path) { return platform::entry_info(path).has_value(); }

}  // namespace

LaunchEnvironment system_launch_environment() {
  return LaunchEnvironment{settings::game_folder(), &platform::system_elevation_runner()};
}

Result<std::uint32_t> launch_game_client(const std::filesystem::path& program,
                                         const std::filesystem::path& folder,
                                         const std::optional<std::string>& launch_method,
                                         platform::ElevationRunner& elevation) {
  if (!launch_method || *launch_method == "auto" || *launch_method == "spawn") {
    auto command = platform::command_for_program(program);
    if (!command) return fail(platform_error_text(command.error()));
    auto started = platform::start_program(*command, folder);
    if (!started) return fail(platform_error_text(started.error()));
    return started->pid();
  }
  if (*launch_method == "powershell-admin") {
    auto command = platform::command_for_program(program);
    if (!command) {
      return fail(std::string(kAdminLaunchFailedPrefix) + platform_error_text(command.error()));
    }
    auto started = elevation.run(*command, folder);
    if (!started) {
      return fail(std::string(kAdminLaunchFailedPrefix) + platform_error_text(started.error()));
    }
    if (!started->has_value()) return fail(std::string(kUntrackedLaunchText));
    return (*started)->pid();
  }
  return fail(std::string(kUnsupportedMethodText));
}

Result<> start_game(App& app, const std::optional<std::string>& launch_method,
                    const LaunchEnvironment& env) {
  auto task = try_begin_task(app);
  if (!task) return fail(task.error());
  const auto count = clients::count_open_clients(app);
  if (!count) return fail(count.error());
  if (!task->files_ready()) return fail(std::string(kNotReadyText));
  if (*count >= kClientLimit) return fail(std::string(kClientLimitText));

  const auto program = patching::resolve_game_path(env.game_folder, kGameProgram);
  if (!program) return fail(program.error());
  if (!is_existing_file(*program)) {
    // The files are not what the last patch run left: only a new run may allow a start again.
    task->set_files_ready(false);
    return fail(std::string(kGameMissingText));
  }

  // DATA.INI follows the player's GRF list; it may be rewritten only while no client is open.
  if (auto applied = grf::apply_grf_settings(env.game_folder, *count == 0); !applied) {
    return fail(applied.error());
  }

  // The count stays valid from here on: no client can be recorded while this lock is held, and
  // the record comes before any other count sees the new process.
  auto launched = app.state().launched_clients.lock();
  if (!launched) return fail(std::string(clients::kClientsUncheckableText));
  const auto id = launch_game_client(*program, env.game_folder, launch_method, *env.elevation);
  if (!id) return fail(id.error());
  launched->ids().insert(*id);
  return {};
}

Result<> start_game(App& app, const std::optional<std::string>& launch_method) {
  return start_game(app, launch_method, system_launch_environment());
}

Result<> open_setup(App& app, const LaunchEnvironment& env) {
  auto task = try_begin_task(app);
  if (!task) return fail(task.error());
  if (!task->files_ready()) return fail(std::string(kNotReadyText));
  const auto setup = patching::resolve_game_path(env.game_folder, kSetupProgram);
  if (!setup) return fail(setup.error());
  if (!entry_exists(*setup)) return fail(std::string(kSetupMissingText));
  auto command = platform::command_for_program(*setup);
  if (!command) return fail(std::string(kSetupFailedPrefix) + platform_error_text(command.error()));
  auto started = platform::start_program(*command, env.game_folder);
  if (!started) return fail(std::string(kSetupFailedPrefix) + platform_error_text(started.error()));
  return {};
}

Result<> open_setup(App& app) { return open_setup(app, system_launch_environment()); }

}  // namespace dv::launcher
