#include "shell/startup.h"

#include <exception>
#include <string>

#include "services/auto_updater.h"
#include "services/diagnostics/logging.h"
#include "settings/settings.h"

namespace dv {

Result<SetupResources> run_setup(App& app) {
  const auto folder = settings::game_folder();
  auto lock = patching::lock_game_folder(folder);
  if (!lock) return fail(lock.error());

  auto data_dir = app.host().app_data_dir();
  if (!data_dir) return fail("failed to resolve app data dir");
  logging::init_logging(*data_dir);
  std::unique_ptr<clients::ClientDetectionTask> detection;
  try {
    detection = std::make_unique<clients::ClientDetectionTask>(app);
  } catch (const std::exception& e) {
    return fail(std::string("Could not start client detection: ") + e.what());
  }
  updater::log_updater_configuration();
  return SetupResources{std::move(*lock), std::move(detection)};
}

}  // namespace dv
