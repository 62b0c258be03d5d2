#pragma once
// The frame around every patch run: one run at a time, no file touched while game clients are
// open, the first and the last published state, and the flag that lets the game start.

#include <string>

#include "services/app/app.h"

namespace dv::patching {

inline constexpr std::string_view kNoServerPrefix =
    "This launcher has no update server configured. Download the current launcher from ";

// The text for an empty patch server address, naming the project website's domain.
[[nodiscard]] std::string no_server_text();

// Shared by start_patching, verify_files and debug_start_patching.
[[nodiscard]] Result<> run_patch(App& app);

}  // namespace dv::patching
