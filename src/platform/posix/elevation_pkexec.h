#pragma once
// The polkit (pkexec) form of the administrator prompt, with the prompt program chosen by the
// caller: tests put stand-ins for it in its place.

#include <filesystem>
#include <memory>

#include "platform/elevation.h"

namespace dv::platform {

[[nodiscard]] std::unique_ptr<ElevationRunner> make_pkexec_runner(
    std::filesystem::path prompt_program);

}  // namespace dv::platform
