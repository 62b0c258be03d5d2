/*
 * Takes the game folder lock first, then starts logging in the app data directory; failure of the
 * lock or directory lookup ends set-up.
 */
#include "lib/startup.h"

#include "services/auto_updater.h"
#include "services/diagnostics/logging.h"
#include "settings/settings.h"

namespace dv {

Result<patching::FolderLock> run_setup(App& app) {
  const auto folder = settings::game_folder();
  auto lock = patching::lock_game_folder(folder);
  if (!lock) return fail(lock.error());

  auto data_dir = app.shell().app_data_dir();
  // The local `lock` is destroyed on this return, so the caller gets only the message.
  if (!data_dir) return fail("failed to resolve app data dir");
  logging::init_logging(*data_dir);
  updater::log_updater_configuration();
  return lock;
}

}  // namespace dv
