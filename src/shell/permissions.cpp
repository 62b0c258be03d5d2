/*
 * Answers from fixed tables whether a window, named by its label, may call a command or use a
 * shell operation. Everything not listed is refused, and labels and names must match exactly,
 * including case.
 */
#include "shell/permissions.h"

#include <algorithm>
#include <array>

namespace dv::shell {
namespace {

// Keep the size equal to the number of names: a larger one would fill the rest with empty names,
// and an empty command would then match.
constexpr std::array<std::string_view, 19> kMainCommands = {
    "check_launcher_update", "continue_download", "get_custom_grfs",     "get_game_version",
    "get_patching_url",      "get_vanilla_data_ini", "is_game_running",   "kill_game_processes",
    "minimize_window",       "open_debug_window", "open_setup",          "pause_download",
    "resume_patching",       "save_custom_grfs",  "set_download_limit",  "set_overlay_enabled",
    "start_game",            "start_patching",    "verify_files",
};
constexpr std::array<std::string_view, 1> kOverlayCommands = {"close_overlay"};
constexpr std::array<std::string_view, 3> kDebugCommands = {
    "debug_launcher_update", "debug_start_patching", "run_diagnostics"};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& set, std::string_view name) {
  return std::find(set.begin(), set.end(), name) != set.end();
}

}  // namespace

// No window inherits another's commands: "main" may not call "run_diagnostics", nor "debug"
// "start_game".
bool window_may_call(std::string_view window, std::string_view command) {
  if (window == "main") return contains(kMainCommands, command);
  if (window == "overlay") return contains(kOverlayCommands, command);
  if (window == "debug") return contains(kDebugCommands, command);
  return false;
}

bool window_may_use(std::string_view window, ShellOperation operation) {
  // Checked first because the operations open to all three windows return true below without
  // looking at the label.
  const bool known = window == "main" || window == "overlay" || window == "debug";
  if (!known) return false;
  switch (operation) {
    case ShellOperation::kEmit:
    case ShellOperation::kEmitTo:
    case ShellOperation::kListen:
    case ShellOperation::kUnlisten:
    case ShellOperation::kCloseWindow:
      return true;
    case ShellOperation::kAppVersion:
    case ShellOperation::kStartDragging:
    case ShellOperation::kOpenUrl:
      return window == "main";
  }
  // Reached only by a value outside the enumerators, which is refused.
  return false;
}

}  // namespace dv::shell
