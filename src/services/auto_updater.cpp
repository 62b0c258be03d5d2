#include "services/auto_updater.h"

#include <nlohmann/json.hpp>

#include "build_config.h"
#include "lib/text.h"
#include "services/diagnostics/logging.h"
#include "settings/settings.h"

namespace dv::updater {

UpdaterConfig launcher_update_config() {
  if (text::trim_unicode(build::kUpdaterPublicKey).empty()) {
    return {false, "Signing public key is not configured in this build"};
  }
  if (settings::launcher_update_feed_url().empty()) {
    return {false, "LAUNCHER_UPDATE_URL is not configured"};
  }
  return {true, "Signed Windows installer updates"};
}

void log_updater_configuration() {
  const UpdaterConfig c = launcher_update_config();
  logging::log_info("Launcher updater configuration",
                    nlohmann::json{{"enabled", c.enabled}, {"reason", c.reason}});
}

}  // namespace dv::updater
