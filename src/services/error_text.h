#pragma once
// The text of an error reported by the platform layer: an operating system error as the I/O
// error text everywhere else uses, one of the platform's own errors as its sentence.

#include <string>
#include <system_error>

#include "platform/errors.h"
#include "services/patching/game_folder_access.h"

namespace dv {

[[nodiscard]] inline std::string platform_error_text(const std::error_code& ec) {
  if (platform::is_system_error(ec)) {
    return patching::io_error_text(ec);
  }
  return ec.message();
}

}  // namespace dv
