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

}  // namespace dv::test
