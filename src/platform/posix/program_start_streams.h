#pragma once
// Starting a program with standard streams chosen by the caller (Linux-only helpers of the
// platform layer).

#include <array>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <expected>

#include "platform/program_start.h"

namespace dv::platform {

// As start_program, but standard stream i of the program is descriptor streams[i] of this process
// (-1 keeps the launcher's own). The caller keeps and closes its descriptors.
[[nodiscard]] std::expected<StartedProcess, std::error_code> start_program_with_streams(
    const std::vector<std::string>& command, const std::filesystem::path& working_dir,
    const std::array<int, 3>& streams);

}  // namespace dv::platform
