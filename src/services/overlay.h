#pragma once
// The overlay preference and the closing of the overlay window. This launcher never opens an
// overlay window itself; the close acts only when one exists.

#include "services/app/app.h"

namespace dv::overlay {

inline constexpr std::string_view kOverlayLabel = "overlay";

void set_overlay_enabled(App& app, bool enabled);
[[nodiscard]] bool overlay_enabled(App& app);

// Logs and asks the shell to close the window labelled "overlay" when there is one.
void close_overlay_window(App& app);

}  // namespace dv::overlay
