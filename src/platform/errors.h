#pragma once
// The system's own error numbers (errno here, GetLastError() on Windows) as error codes whose
// messages are the system's own descriptions.

#include <system_error>

namespace dv::platform {

// The category of those numbers: std::system_category() here; on Windows one that describes a
// number with FormatMessageW in English where the system has it (the standard library's
// category there knows only the C library's texts).
[[nodiscard]] const std::error_category& system_error_category();

// The error of the last failed system call of this thread.
[[nodiscard]] std::error_code last_system_error();

// True for errors of the system's own numbers, whatever category carries them.
[[nodiscard]] bool is_system_error(const std::error_code& ec);

// What a failed file operation ran into: no space left on the volume (or the user's quota), the
// file held by another program (a sharing or lock violation, a running program's file), or
// anything else.
enum class FileErrorKind { kDiskFull, kInUse, kOther };
[[nodiscard]] FileErrorKind file_error_kind(const std::error_code& ec);

}  // namespace dv::platform
