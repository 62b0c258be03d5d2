#pragma once
// Files that only this user may touch: a fresh folder for one download under the user's cache
// folder, and new files inside it that are never opened through a link or over an existing file.

#include <filesystem>
#include <string_view>
#include <system_error>

#include <expected>

#include "lib/result.h"
#include "platform/files.h"

namespace dv::platform {

// A new folder, readable, writable and enterable by the owner only, inside
// <user cache folder>/<app_folder>/ (made owner-only too). The cache folder is XDG_CACHE_HOME or
// ~/.cache here, the local application data folder on Windows. `prefix` starts the new name.
[[nodiscard]] Result<std::filesystem::path> make_private_folder(std::string_view app_folder,
                                                                std::string_view prefix);

// <user cache folder>/<app_folder>, where make_private_folder makes its folders; not created here.
[[nodiscard]] Result<std::filesystem::path> private_folder_base(std::string_view app_folder);

// Creates a file that must not exist yet, with owner-only permissions, for writing.
[[nodiscard]] std::expected<FileHandle, std::error_code> create_private_file(
    const std::filesystem::path& path);

// Owner may read, write and run the file; nobody else may do anything (0700).
[[nodiscard]] std::expected<void, std::error_code> make_owner_executable(
    const std::filesystem::path& path);

}  // namespace dv::platform
