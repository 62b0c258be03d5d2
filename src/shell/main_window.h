#pragma once
// The launcher's main window, created at start-up.

#include <string_view>

#include "services/app/host.h"

namespace dv::shell {

inline constexpr std::string_view kMainWindowLabel = "main";

// 1000x680, centred, fixed size, no decorations (the page draws its own title bar), transparent,
// focused, page index.html.
[[nodiscard]] WindowConfig main_window_config();

}  // namespace dv::shell
