#pragma once
// The descriptor inside a FileHandle, for the calls of this system.

#include "platform/files.h"

namespace dv::platform {

[[nodiscard]] inline int fd_of(const FileHandle& file) { return static_cast<int>(file.native()); }

}  // namespace dv::platform
