#pragma once
// The rules for names inside the game folder and for the file list as a whole. Every name the
// launcher joins to the game folder passes validate_relative_path first.

#include <string>
#include <string_view>

#include "lib/result.h"
#include "services/patching/release_manifest.h"

namespace dv::patching {

inline constexpr std::string_view kEmptyPathText = "The update contains an empty file path.";
inline constexpr std::string_view kUnsupportedPathPrefix =
    "The update contains an unsupported file path: ";
inline constexpr std::string_view kInvalidEntryPrefix =
    "The update file list contains an invalid or duplicate entry: ";
inline constexpr std::string_view kTotalSizeText =
    "The update file list exceeds the supported total size.";
inline constexpr std::string_view kInvalidFolderText =
    "The update file list contains an invalid or duplicate folder.";
inline constexpr std::string_view kFileAndFolderText =
    "The update lists a file and folder at the same path.";
inline constexpr std::string_view kFileAsFolderText = "The update lists a file as a folder.";
inline constexpr std::string_view kMissingRequiredPrefix =
    "The update is missing a required file: ";

// "\" becomes "/", one leading "/" is dropped, and every component must be one Windows can store
// as written: no device name as its stem, not empty, "." or "..", no trailing space or dot, no
// control or reserved character. Returns the "/"-separated relative path.
[[nodiscard]] Result<std::string> validate_relative_path(std::string_view raw);

// The relative path lower-cased with the full Unicode mapping: the key that duplicate, reserved
// name and clash rules compare. Never used to open a file.
[[nodiscard]] Result<std::string> normalize_path_key(std::string_view raw);

// Full Unicode lower-case mapping (root locale) of valid UTF-8 text.
[[nodiscard]] std::string unicode_lower(std::string_view text);

// Files, then folders, then clashes between them, then the two files the game needs; the first
// broken rule is the result. The list is not changed.
[[nodiscard]] Result<> validate_file_list(const RemoteFileListPayload& list);

}  // namespace dv::patching
