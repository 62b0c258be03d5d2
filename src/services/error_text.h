#pragma once
// The texts of errors reported by the platform layer, written once for every service: an
// operating system error as "<message> (os error N)", one of the platform's own errors as its
// sentence.

#include <string>
#include <system_error>

#include "lib/failure.h"
#include "platform/errors.h"

namespace dv {

// The text of an operating system error, unprefixed.
[[nodiscard]] inline std::string io_error_text(const std::error_code& ec) {
  return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

// A failed file operation of the download path: the system error's text, and its kind (disk full,
// held by another program, or another file-system error).
[[nodiscard]] inline Failure file_failure(const std::error_code& ec) {
  FailureKind kind = FailureKind::kFileSystem;
  switch (platform::file_error_kind(ec)) {
    case platform::FileErrorKind::kDiskFull: kind = FailureKind::kDiskFull; break;
    case platform::FileErrorKind::kInUse: kind = FailureKind::kInUse; break;
    case platform::FileErrorKind::kOther: break;
  }
  return Failure{kind, io_error_text(ec)};
}

// A file-system failure known by its text alone (a refused link, a missing parent folder).
[[nodiscard]] inline Failure file_failure(std::string text) {
  return Failure{FailureKind::kFileSystem, std::move(text)};
}

[[nodiscard]] inline std::string platform_error_text(const std::error_code& ec) {
  if (platform::is_system_error(ec)) {
    return io_error_text(ec);
  }
  return ec.message();
}

}  // namespace dv
