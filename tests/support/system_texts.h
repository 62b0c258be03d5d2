#pragma once
// The failure texts the system gives, as the launcher words them ("<description> (os error N)"):
// each system describes its errors in its own words.

#include <string>
#include <system_error>

#include "platform/errors.h"
#include "services/error_text.h"

namespace dv::test {

// A file that does not exist: ENOENT on Linux, ERROR_FILE_NOT_FOUND on Windows, both 2.
[[nodiscard]] inline std::string missing_file_text() {
  return platform_error_text(std::error_code(2, platform::system_error_category()));
}

// The system's text for an error that has this number on Linux (errno) and this one on Windows
// (GetLastError).
[[nodiscard]] inline std::string system_text([[maybe_unused]] int linux_errno,
                                             [[maybe_unused]] int windows_code) {
#ifdef _WIN32
  const int code = windows_code;
#else
  const int code = linux_errno;
#endif
  return platform_error_text(std::error_code(code, platform::system_error_category()));
}

// A file the system will not let the launcher change: EACCES, ERROR_ACCESS_DENIED.
[[nodiscard]] inline std::string access_denied_text() { return system_text(13, 5); }

}  // namespace dv::test
