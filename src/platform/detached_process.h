#pragma once
// Starting a program that outlives the launcher: it runs in its own session, with no terminal,
// standard streams from and to the null device, and none of the launcher's other open files
// (the game folder lock must end with the launcher, not with the program).

#include <filesystem>

#include "lib/result.h"

namespace dv::platform {

// Starts `program` with no arguments. Succeeds once the program has been executed; a program
// that cannot be run gives the system's description of why.
[[nodiscard]] Result<> start_detached(const std::filesystem::path& program);

}  // namespace dv::platform
