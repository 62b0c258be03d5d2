#include "platform/errors.h"

#include <cerrno>

namespace dv::platform {

const std::error_category& system_error_category() { return std::system_category(); }

std::error_code last_system_error() { return {errno, std::system_category()}; }

bool is_system_error(const std::error_code& ec) {
  return ec.category() == std::system_category() || ec.category() == std::generic_category();
}

FileErrorKind file_error_kind(const std::error_code& ec) {
  if (!is_system_error(ec)) return FileErrorKind::kOther;
  switch (ec.value()) {
    case ENOSPC:
    case EDQUOT:
      return FileErrorKind::kDiskFull;
    // A program that runs from the file (ETXTBSY), or a file the system holds (EBUSY).
    case ETXTBSY:
    case EBUSY:
      return FileErrorKind::kInUse;
    default:
      return FileErrorKind::kOther;
  }
}

}  // namespace dv::platform
