#pragma once
// The installed game version: "v.dkv" in the game folder root, written at the end of every
// successful patch run.

#include <filesystem>
#include <string>
#include <string_view>

namespace dv::patching {

inline constexpr std::string_view kVersionRecordName = "v.dkv";

// The recorded version trimmed of white space, or "0.0" when it cannot be read as UTF-8 text.
[[nodiscard]] std::string read_game_version(const std::filesystem::path& game_folder);

}  // namespace dv::patching
