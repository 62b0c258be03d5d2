#pragma once
// Every access to the game folder goes through here: no link anywhere on a path, whole-file
// writes only through a stage file, and one launcher per game folder.

#include <filesystem>
#include <string_view>

#include "lib/result.h"
#include "platform/files.h"

namespace dv::patching {

inline constexpr std::string_view kFolderBusyText =
    "This game folder is already open in another launcher. Close that launcher first.";
inline constexpr std::string_view kLinkRefusedPrefix =
    "The game folder cannot use symbolic links or junctions: ";
inline constexpr std::string_view kLockFileName = ".dkv-launcher.lock";

// Held for the life of the process; the system drops the lock when the process ends.
struct FolderLock {
  platform::FileHandle file;
};

// The path itself and every ancestor up to the root: none may be a link. Missing entries pass.
[[nodiscard]] Result<> ensure_no_reparse_points(const std::filesystem::path& path);

// Creates the game folder when missing and takes the lock without waiting.
[[nodiscard]] Result<FolderLock> lock_game_folder(const std::filesystem::path& game_folder);

// The text of an operating system error, unprefixed.
[[nodiscard]] std::string io_error_text(const std::error_code& ec);

}  // namespace dv::patching
