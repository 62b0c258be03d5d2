// Patching commands: the patch server address, the patch run, the download limit, the launcher
// update.

#include "commands/command_table.h"
#include "net/download_limit.h"
#include "services/auto_updater.h"
#include "services/diagnostics/logging.h"
#include "services/patching/installer.h"
#include "services/patching/patch_run.h"
#include "settings/settings.h"

namespace dv::commands {

// The order of registration does not matter, since command_table sorts afterwards, but a name must
// not repeat one from another family. Command keeps only a string_view of its name, so each name
// has to outlive the table, as these literals do.
void add_patching_commands(std::vector<Command>& table) {
  table.push_back({"get_patching_url", Runs::kInline, no_arguments([](CallContext&) -> Result<Json> {
                     return Json(settings::patching_url());
                   })});
  // Runs on the worker pool, and the reply comes only once run_patch has returned, so the caller
  // learns the outcome of the whole run.
  table.push_back({"start_patching", Runs::kTask, no_arguments([](CallContext& c) -> Result<Json> {
                     logging::log_info("start_patching: command invoked");
                     auto r = patching::run_patch(c.app);
                     if (!r) {
                       // The same failure text goes to the log and to the caller.
                       logging::log_error("start_patching: failed", r.error());
                       return fail(r.error());
                     }
                     logging::log_info("start_patching: completed successfully");
                     return Json(nullptr);
                   })});
  // The limit of every download from now on, the running ones included; 0 lifts it.
  table.push_back({"set_download_limit", Runs::kInline,
                   [](const Json& args) -> std::expected<BoundCommand, std::string> {
                     // The rate is checked while the arguments are read, so a bad value is
                     // reported as invalid arguments and the current limit stays as it was.
                     auto rate = count_argument(args, "bytesPerSecond");
                     if (!rate) return std::unexpected(rate.error());
                     // Zero is exempt from the minimum because it means no limit; a rate equal to
                     // the minimum passes.
                     if (*rate != 0 && *rate < net::kMinimumDownloadLimit) {
                       return std::unexpected("bytesPerSecond must be 0 or at least " +
                                              std::to_string(net::kMinimumDownloadLimit));
                     }
                     // The number is captured by value, because the local result is gone by the
                     // time the bound command runs.
                     return BoundCommand([value = *rate](CallContext&) -> Result<Json> {
                       // Only a change is logged, so a caller repeating the same rate does not
                       // fill the log; the limit is set either way.
                       if (value != net::download_limit()) {
                         logging::log_info("set_download_limit: " + std::to_string(value) +
                                           " bytes per second");
                       }
                       net::set_download_limit(value);
                       return Json(nullptr);
                     });
                   }});
  // Pause and Continue of the running downloads; nothing while none runs.
  table.push_back({"pause_download", Runs::kInline, no_arguments([](CallContext& c) -> Result<Json> {
                     // Inline commands need no free worker, so pausing and continuing do not have
                     // to wait behind a patch run that occupies the pool.
                     patching::pause_downloads(c.app);
                     return Json(nullptr);
                   })});
  table.push_back({"continue_download", Runs::kInline, no_arguments([](CallContext& c) -> Result<Json> {
                     patching::continue_downloads(c.app);
                     return Json(nullptr);
                   })});
  table.push_back({"verify_files", Runs::kTask, no_arguments([](CallContext& c) -> Result<Json> {
                     // Does the same work as start_patching, through the same run_patch call, but
                     // without that command's log records.
                     return null_or_failure(patching::run_patch(c.app));
                   })});
  table.push_back({"check_launcher_update", Runs::kTask, no_arguments([](CallContext& c) -> Result<Json> {
                     auto answer = updater::check_launcher_update(
                         c.app, updater::launcher_update_options(c.app));
                     // A failed check is passed on as its text; otherwise the value found becomes
                     // the JSON answer.
                     if (!answer) return fail(answer.error());
                     return Json(*answer);
                   })});
}

}  // namespace dv::commands
