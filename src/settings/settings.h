#pragma once
// Where the game files live and which servers the launcher talks to. Nothing is cached: every
// caller computes the value anew, so a changed environment or a moved program counts at once.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace dv::settings {

// games/duskvale inside the launcher program's own folder ("." when the program path is unknown).
[[nodiscard]] std::filesystem::path game_folder();

// PATCHING_URL, or the built-in default when unset or not valid UTF-8; trimmed, without any
// trailing "/". Empty means no patch server is configured.
[[nodiscard]] std::string patching_url();

// PATCHING_MIRRORS (addresses separated by blanks), or the built-in mirrors when unset or not
// valid UTF-8; each cleaned like the patch server address, empty ones dropped. Not checked here:
// the patch run checks each with the patch server's rule and skips those that fail.
[[nodiscard]] std::vector<std::string> patching_mirrors();

// LAUNCHER_UPDATE_URL under the same rule; empty (updates disabled) when unset.
[[nodiscard]] std::string launcher_update_feed_url();

// The shared rule: trim white space at both ends, then remove every trailing "/".
[[nodiscard]] std::string clean_address(std::string_view raw);

}  // namespace dv::settings
