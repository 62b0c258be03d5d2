#pragma once
// The user's folders that the system keeps.

#include <filesystem>
#include <optional>

namespace dv::platform::win {

// The per-user local application data folder (Local AppData), or nothing when the system cannot
// tell.
[[nodiscard]] std::optional<std::filesystem::path> local_app_data();

// The per-user roaming application data folder (AppData\Roaming), which follows the user to
// other computers of a domain, or nothing when the system cannot tell.
[[nodiscard]] std::optional<std::filesystem::path> roaming_app_data();

}  // namespace dv::platform::win
