#pragma once
// Commands whose work this build does not have yet refuse plainly instead of pretending success.

#include <string>
#include <string_view>

#include "lib/result.h"

namespace dv::commands {

[[nodiscard]] inline std::unexpected<std::string> not_built(std::string_view command) {
  return fail("The command " + std::string(command) + " is not available in this launcher build.");
}

}  // namespace dv::commands
