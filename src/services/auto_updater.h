#pragma once
// Launcher self-update: whether it is enabled, and why not.

#include <string>

namespace dv::updater {

struct UpdaterConfig {
  bool enabled = false;
  std::string reason;
};

// The signing key is fixed at build time; the feed address comes from LAUNCHER_UPDATE_URL.
[[nodiscard]] UpdaterConfig launcher_update_config();

// The start-up record "Launcher updater configuration" {"enabled":..,"reason":..}.
void log_updater_configuration();

}  // namespace dv::updater
