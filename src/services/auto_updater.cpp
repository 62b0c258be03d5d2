#include "services/auto_updater.h"

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "build_config.h"
#include "lib/text.h"
#include "net/url.h"
#include "platform/detached_process.h"
#include "platform/paths.h"
#include "services/client_detector.h"
#include "services/diagnostics/logging.h"
#include "services/patching/server_url.h"
#include "settings/settings.h"

namespace dv::updater {
namespace {

constexpr std::string_view kStartRecord = "check_launcher_update: starting";
constexpr std::string_view kDoneRecord = "check_launcher_update: done";
constexpr std::string_view kClientsOpen = "Close all game clients before updating the launcher.";
constexpr std::string_view kDownloadNotHttps = "The launcher download address must use HTTPS.";
constexpr std::string_view kErrorPrefix = "Could not update the launcher: ";

// Only the scheme is looked at (as the URL rules lower-case it); the feed reader has already
// refused addresses that do not parse.
bool has_https_scheme(std::string_view url) {
  const auto parsed = net::parse_url(url);
  return parsed && parsed->scheme == "https";
}

}  // namespace

// Given to the updater's builder as its client hook, so these limits are set by the launcher and
// not left to the builder's defaults.
void apply_launcher_client_rules(HttpClientRules& rules) {
  rules.https_only = true;
  rules.total_limit = kUpdateRequestLimit;
}

UpdaterConfig launcher_update_config(std::string_view public_key) {
  // The key is tested before the feed, so a build lacking both reports the key. A key of nothing
  // but white space counts as missing.
  if (text::trim_unicode(public_key).empty()) {
    return {false, "Signing public key is not configured in this build"};
  }
  if (settings::launcher_update_feed_url().empty()) {
    return {false, "LAUNCHER_UPDATE_URL is not configured"};
  }
  return {true, "Signed Windows installer updates"};
}

UpdaterConfig launcher_update_config() { return launcher_update_config(build::kUpdaterPublicKey); }

void log_updater_configuration() {
  const UpdaterConfig c = launcher_update_config();
  logging::log_info("Launcher updater configuration",
                    nlohmann::json{{"enabled", c.enabled}, {"reason", c.reason}});
}

// Without a feed address, but with a key, the line reads: Signed updater: enabled=false;
// LAUNCHER_UPDATE_URL is not configured; feed=
std::string updater_debug_line(std::string_view public_key) {
  const UpdaterConfig c = launcher_update_config(public_key);
  return "Signed updater: enabled=" + std::string(c.enabled ? "true" : "false") + "; " + c.reason +
         "; feed=" + settings::launcher_update_feed_url();
}

std::string updater_debug_line() { return updater_debug_line(build::kUpdaterPublicKey); }

LauncherUpdateOptions launcher_update_options(App& app) {
  LauncherUpdateOptions o;
  o.public_key = build::kUpdaterPublicKey;
  o.current_version = app.host().app_version();
  o.count_open_clients = &clients::count_open_clients;
  o.end_process = [] {
    logging::flush_logs();
    std::fflush(nullptr);
    std::_Exit(0);
  };
  if (const auto program = platform::executable_path()) o.install_folder = program->parent_path();
  o.launcher_pid = platform::current_process_id();
  return o;
}

Result<bool> install_launcher_update(App& app, TaskGuard& task, const LauncherUpdateOptions& options) {
  const std::string feed = settings::launcher_update_feed_url();
  if (auto r = patching::check_patch_server_url(feed); !r) return fail(r.error());

  UpdaterBuilder builder(options.current_version);
  builder.public_key(options.public_key);
  if (auto r = builder.endpoints({feed}); !r) return fail(r.error());
  builder.client_hook(&apply_launcher_client_rules)
      .platform(options.platform)
      .end_process(options.end_process)
      .installation(options.install_folder, options.launcher_pid);
  auto updater = builder.build();
  if (!updater) return fail(updater.error());
  // The installers of earlier updates have done their work once a launcher runs again.
  (void)updater->remove_earlier_downloads();

  auto update = updater->check();
  if (!update) return fail(update.error());
  if (!update->has_value()) return false;
  const Update& offered = **update;
  if (!has_https_scheme(offered.download_url)) return fail(std::string(kDownloadNotHttps));

  task.set_files_ready(false);
  set_patcher_state(app, "updating_launcher", "Downloading the launcher update", 0, 0);

  // Progress is not shown for this download; both callbacks stay empty on purpose.
  auto installed = updater->download_and_install(
      offered, [](std::size_t, std::optional<std::uint64_t>) {}, [] {});
  if (!installed) return fail(installed.error());
  return true;
}

Result<std::string> check_launcher_update(App& app, const LauncherUpdateOptions& options) {
  logging::log_info(kStartRecord);
  bool restart = false;
  if (launcher_update_config(options.public_key).enabled) {
    auto task = try_begin_task(app);
    if (!task) return fail(task.error());

    // With no way to count clients the result is an error, not zero: the update goes ahead only
    // when it is known that none is open.
    auto count = options.count_open_clients
                     ? options.count_open_clients(app)
                     : Result<std::uint64_t>(fail(std::string(clients::kClientsUncheckableText)));
    if (!count) return fail(count.error());
    if (*count > 0) return fail(std::string(kClientsOpen));

    auto outcome = install_launcher_update(app, *task, options);
    if (!outcome) {
      // Only failures of the installing step reach the patcher state. A busy task or open clients
      // return earlier and leave it as it was. The shown text has the prefix, the returned error
      // does not.
      task->set_files_ready(false);
      set_patcher_state(app, "error", std::string(kErrorPrefix) + outcome.error(), 0, 0);
      return fail(outcome.error());
    }
    restart = *outcome;
  }
  // Also reached when updating is not configured: that is no error, and the answer is then
  // kNoRestart. A failed check leaves a start record without this one.
  logging::log_info(kDoneRecord, nlohmann::json{{"needs_restart", restart}});
  return std::string(restart ? kRestartRequired : kNoRestart);
}

}  // namespace dv::updater
