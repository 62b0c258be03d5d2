#pragma once
// Launcher self-update: whether it is enabled and why not, the check_launcher_update flow around
// the updater component (task lock, client count, published record, log records), and the
// updater line of the debug window.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "lib/result.h"
#include "services/app/app.h"
#include "services/updater/updater.h"

namespace dv::updater {

inline constexpr std::string_view kRestartRequired = "restart_required";
inline constexpr std::string_view kNoRestart = "ok";
inline constexpr std::chrono::seconds kUpdateRequestLimit{120};

struct UpdaterConfig {
  bool enabled = false;
  std::string reason;
};

// What the update needs from its surroundings. The command fills it from the build (the key,
// the version) and the running launcher; tests give their own key and watch the process end.
struct LauncherUpdateOptions {
  std::string public_key;       // minisign public key, as stored; empty disables updates
  std::string current_version;  // the running launcher's version
  std::string platform{kThisPlatform};
  std::function<Result<std::uint64_t>(App&)> count_open_clients;
  EndProcess end_process;
  // Where the running launcher is installed and its process id, for the installer's update mode.
  std::filesystem::path install_folder;
  std::uint32_t launcher_pid = 0;
};

// The launcher's own options: the build's key and version, the real client count, and an end
// that flushes the log and leaves with exit status 0.
[[nodiscard]] LauncherUpdateOptions launcher_update_options(App& app);

// The signing key is fixed at build time; the feed address comes from LAUNCHER_UPDATE_URL.
[[nodiscard]] UpdaterConfig launcher_update_config();
[[nodiscard]] UpdaterConfig launcher_update_config(std::string_view public_key);

// The start-up record "Launcher updater configuration" {"enabled":..,"reason":..}.
void log_updater_configuration();

// "Signed updater: enabled=true; <reason>; feed=<address>", without a time prefix.
[[nodiscard]] std::string updater_debug_line();
[[nodiscard]] std::string updater_debug_line(std::string_view public_key);

// The command: "restart_required" or "ok", or the failure text (the record then shows it).
[[nodiscard]] Result<std::string> check_launcher_update(App& app, const LauncherUpdateOptions& options);

// The part run under the task lock: the restart flag or the failure text.
[[nodiscard]] Result<bool> install_launcher_update(App& app, TaskGuard& task,
                                                   const LauncherUpdateOptions& options);

// Configures every HTTP client of the updater: https addresses only, 120 s per request.
void apply_launcher_client_rules(HttpClientRules& rules);

}  // namespace dv::updater
