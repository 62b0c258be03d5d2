#pragma once
// Starting the game client and the game's setup program, once a patch run has confirmed the game
// files and while no other long operation runs.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "lib/result.h"
#include "platform/elevation.h"
#include "services/app/app.h"

namespace dv::launcher {

inline constexpr std::string_view kGameProgram = "game.exe";
inline constexpr std::string_view kSetupProgram = "3 - Setup.exe";
inline constexpr std::uint64_t kClientLimit = 3;

inline constexpr std::string_view kNotReadyText =
    "Game files are not ready. Use Repair files in Settings.";
inline constexpr std::string_view kClientLimitText =
    "You can open up to 3 game clients. Close one before opening another.";
inline constexpr std::string_view kGameMissingText =
    "game.exe is missing. Use Repair files in Settings.";
inline constexpr std::string_view kSetupMissingText =
    "Game setup (3 - Setup.exe) is missing. Use Repair files in Settings.";
inline constexpr std::string_view kSetupFailedPrefix = "Could not open game setup: ";
inline constexpr std::string_view kAdminLaunchFailedPrefix =
    "Administrator launch failed or was cancelled: ";
inline constexpr std::string_view kUntrackedLaunchText =
    "The game may have started, but the launcher cannot track it. Check your taskbar before "
    "trying again.";
inline constexpr std::string_view kUnsupportedMethodText = "This launch method is not supported.";

// Where the game lives and how administrator rights are asked for. The commands use the game
// folder next to the program and the system's prompt.
struct LaunchEnvironment {
  std::filesystem::path game_folder;
  platform::ElevationRunner* elevation = nullptr;
};
[[nodiscard]] LaunchEnvironment system_launch_environment();

// Starts one game client by the launch method (absent, "auto", "spawn" or "powershell-admin")
// and records its process id so that it is counted as long as it runs.
[[nodiscard]] Result<> start_game(App& app, const std::optional<std::string>& launch_method,
                                  const LaunchEnvironment& env);
[[nodiscard]] Result<> start_game(App& app, const std::optional<std::string>& launch_method);

// The process id of the started client.
[[nodiscard]] Result<std::uint32_t> launch_game_client(
    const std::filesystem::path& program, const std::filesystem::path& folder,
    const std::optional<std::string>& launch_method, platform::ElevationRunner& elevation);

// Starts the game's setup program; it is not a client and is not counted.
[[nodiscard]] Result<> open_setup(App& app, const LaunchEnvironment& env);
[[nodiscard]] Result<> open_setup(App& app);

}  // namespace dv::launcher
