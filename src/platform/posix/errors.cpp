/*
 * Wraps errno in std::error_code and recognises codes from either standard category, system or
 * generic, as the system's own.
 */
#include "platform/errors.h"

#include <cerrno>

namespace dv::platform {

const std::error_category& system_error_category() { return std::system_category(); }

std::error_code last_system_error() { return {errno, std::system_category()}; }

bool is_system_error(const std::error_code& ec) {
  return ec.category() == std::system_category() || ec.category() == std::generic_category();
}

}  // namespace dv::platform
