#pragma once
// A file of the game folder that another program holds (an antivirus scanner looking at a new
// file, an editor with the archive open) cannot be replaced for a while. The replacement is tried
// again with growing pauses for about ten seconds; then the text names the file and the programs
// that hold it. No program is ever ended.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/failure.h"
#include "platform/files.h"

namespace dv::patching {

// The pauses between the attempts: about ten seconds in all.
inline constexpr std::chrono::milliseconds kHeldFilePauses[] = {
    std::chrono::milliseconds(100),  std::chrono::milliseconds(200),  std::chrono::milliseconds(400),
    std::chrono::milliseconds(800),  std::chrono::milliseconds(1500), std::chrono::milliseconds(2000),
    std::chrono::milliseconds(2500), std::chrono::milliseconds(2500)};

struct HeldFileWait {
  std::function<Outcome<>()> replace;                           // one attempt
  std::function<std::vector<platform::FileHolder>()> holders;   // who holds the file now
  std::function<void(std::chrono::milliseconds)> pause;
};

// Runs `replace` until it succeeds or fails other than kInUse, pausing between the attempts; when
// the file is still held after the last pause, the in-use text for `name` (kind kInUse).
[[nodiscard]] Outcome<> replace_held_file(const HeldFileWait& wait, std::string_view name);

// "data.grf is in use by GRF Editor (pid 4120). Close it and try again."; "... by another
// program ..." when the system names none.
[[nodiscard]] std::string in_use_text(std::string_view name,
                                      const std::vector<platform::FileHolder>& holders);

}  // namespace dv::patching
