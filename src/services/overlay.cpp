#include "services/overlay.h"

#include <mutex>

#include "services/diagnostics/logging.h"

namespace dv::overlay {

void set_overlay_enabled(App& app, bool enabled) {
  const std::lock_guard lock(app.state().overlay_mutex);
  app.state().overlay_enabled = enabled;
}

bool overlay_enabled(App& app) {
  const std::lock_guard lock(app.state().overlay_mutex);
  return app.state().overlay_enabled;
}

void close_overlay_window(App& app) {
  if (!app.host().has_window(kOverlayLabel)) return;
  logging::log_info("Closing overlay window");
  (void)app.host().close_window(kOverlayLabel);  // a failed request changes nothing
}

}  // namespace dv::overlay
