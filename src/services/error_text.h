#pragma once
// The texts of errors reported by the platform layer, written once for every service: an
// operating system error as "<message> (os error N)", one of the platform's own errors as its
// sentence.

#include <string>
#include <system_error>

#include "platform/errors.h"

namespace dv {

// The text of an operating system error, unprefixed.
[[nodiscard]] inline std::string io_error_text(const std::error_code& ec) {
  return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

[[nodiscard]] inline std::string platform_error_text(const std::error_code& ec) {
  if (platform::is_system_error(ec)) {
    return io_error_text(ec);
  }
  return ec.message();
}

}  // namespace dv
