#include "services/patching/patch_run.h"

#include <chrono>

#include "build_config.h"
#include "net/http_client.h"
#include "services/client_detector.h"
#include "services/patching/installer.h"
#include "settings/settings.h"

namespace dv::patching {

std::string no_server_text() {
  return std::string(kNoServerPrefix) + build::kWebsiteDomain + ".";
}

namespace {

// Waits until no game client is open; a resume notification makes it count again at once.
Result<> wait_for_clients_to_close(App& app) {
  for (;;) {
    auto count = clients::count_open_clients(app);
    if (!count) return fail(count.error());
    if (*count == 0) return {};
    set_patcher_state(app, "waiting_game_close",
                      "Close all game clients to check and update the files", 0, 0);
    (void)app.state().resume_signal.wait_for(std::chrono::seconds(1));
  }
}

Result<> run_holding_lock(App& app) {
  const std::string base = settings::patching_url();
  if (base.empty()) return fail(no_server_text());
  set_patcher_state(app, "starting", "Checking for updates", 0, 0);
  if (auto r = wait_for_clients_to_close(app); !r) return r;
  const auto client = net::HttpClient::create_patch_client();
  return update_game_files(app, base, settings::game_folder(), client, settings::patching_mirrors());
}

}  // namespace

Result<> run_patch(App& app) {
  auto guard = try_begin_task(app);
  if (!guard) return fail(guard.error());
  guard->set_files_ready(false);
  auto result = run_holding_lock(app);
  // The final state goes out before the lock is released, so the page may start the next
  // operation as soon as it sees it.
  if (result) {
    guard->set_files_ready(true);
    set_patcher_state(app, "ready", "Game files are up to date.", 0, 0);
  } else {
    set_patcher_state(app, "error", result.error(), 0, 0);
  }
  return result;
}

}  // namespace dv::patching
