// Window commands: the overlay preference, closing the overlay, minimizing the main window.

#include "commands/command_table.h"
#include "services/overlay.h"

namespace dv::commands {

void add_overlay_commands(std::vector<Command>& table) {
  table.push_back({"close_overlay", Runs::kInline, no_arguments([](CallContext& c) -> Result<Json> {
                     overlay::close_overlay_window(c.app);
                     return Json(nullptr);
                   })});
  // Registered, but no window is granted it; if it were reached it would do nothing.
  table.push_back({"toggle_overlay", Runs::kInline,
                   no_arguments([](CallContext&) -> Result<Json> { return Json(nullptr); })});
  table.push_back({"set_overlay_enabled", Runs::kTask,
                   [](const Json& args) -> std::expected<BoundCommand, std::string> {
                     auto enabled = bool_argument(args, "enabled");
                     if (!enabled) return std::unexpected(enabled.error());
                     return BoundCommand([value = *enabled](CallContext& c) -> Result<Json> {
                       overlay::set_overlay_enabled(c.app, value);
                       return Json(nullptr);
                     });
                   }});
  table.push_back({"minimize_window", Runs::kInline, no_arguments([](CallContext& c) -> Result<Json> {
                     // Whichever window called, the main window is the one minimized.
                     if (c.app.host().has_window("main")) (void)c.app.host().minimize_window("main");
                     return Json(nullptr);
                   })});
}

}  // namespace dv::commands
