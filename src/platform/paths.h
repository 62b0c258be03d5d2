#pragma once
// Where things are on this system: the program itself, the per-user data folder, the environment.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "lib/result.h"

namespace dv::platform {

// Full path of the running program, or nothing when the system cannot tell.
[[nodiscard]] std::optional<std::filesystem::path> executable_path();

// The per-user folder under which applications keep their data (XDG_DATA_HOME or ~/.local/share
// here; the roaming application data folder on Windows, never the local one).
[[nodiscard]] Result<std::filesystem::path> user_data_root();

// Raw bytes of an environment variable, or nothing when it is not set.
[[nodiscard]] std::optional<std::string> environment_value(std::string_view name);

}  // namespace dv::platform
