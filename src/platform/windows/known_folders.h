#pragma once
// The user's folders that the system keeps.

#include <filesystem>
#include <optional>

namespace dv::platform::win {

// The per-user local application data folder (Local AppData), or nothing when the system cannot
// tell.
[[nodiscard]] std::optional<std::filesystem::path> local_app_data();

}  // namespace dv::platform::win
