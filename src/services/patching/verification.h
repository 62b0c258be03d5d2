#pragma once
// Verification of the installed game files against a validated file list: a file is right only
// if it exists, is a regular file, has the listed size and its whole content has the listed
// SHA-256. Only listed files are looked at; nothing is modified.

#include <filesystem>
#include <string>
#include <vector>

#include "lib/result.h"
#include "services/patching/game_folder_access.h"
#include "services/patching/release_manifest.h"

namespace dv::patching {

inline constexpr std::size_t kHashBlockSize = 131072;  // 128 KiB

// Both lists keep file list order; an entry is in at most one of them.
struct ScanResult {
  std::vector<GameFile> missing;
  std::vector<GameFile> changed;  // wrong size, or right size and a different digest
};

// SHA-256 of a whole file as 64 lower-case hex digits, read in 128 KiB blocks. The path and its
// ancestors must not be links.
[[nodiscard]] Result<std::string> hash_file(const std::filesystem::path& path);

// The outcome of checking one entry after the other in list order: the first failure (in list
// order) ends the scan. Two entries are checked side by side. A file of the wrong size is never
// read.
[[nodiscard]] Result<ScanResult> scan_game_files(const std::filesystem::path& game_folder,
                                                 const std::vector<GameFile>& files);

// The same pass with the names found through a patch run's GamePaths (its folder listings are
// kept for the next pass).
[[nodiscard]] Result<ScanResult> scan_game_files(const GamePaths& paths,
                                                 const std::vector<GameFile>& files);

// The same pass in its step-by-step form (an attribute query per path component, then the
// file's own attributes), which scan_game_files falls back to where the system cannot refuse
// links while opening. Public so that both forms are held to the same behaviour.
[[nodiscard]] Result<ScanResult> scan_game_files_by_walking(const std::filesystem::path& game_folder,
                                                            const std::vector<GameFile>& files);

}  // namespace dv::patching
