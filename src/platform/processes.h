#pragma once
// The running processes and the top-level windows of the desktop, and forced termination.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <expected>

namespace dv::platform {

struct ProcessEntry {
  std::uint32_t pid = 0;
  // The file name of the process's program as the system reports it, without any folder.
  std::string name;
};

// How much work goes into the names. The system keeps only the first 15 bytes of a program's
// name with the process; the whole name costs two more reads for each process whose kept name is
// that long. A caller that only compares with a shorter name cannot tell the difference.
enum class ProcessNames { kWhole, kAsKept };

// Every live process at the moment of the call. Processes that have ended but were not yet
// collected by their parent (zombies) are left out: they run nothing any more.
[[nodiscard]] std::expected<std::vector<ProcessEntry>, std::error_code> list_processes(
    ProcessNames names = ProcessNames::kWhole);

// True while the process exists and has not ended (a zombie has ended).
[[nodiscard]] bool process_is_live(std::uint32_t pid);

struct TopLevelWindow {
  std::string title;      // UTF-8; empty when the window has none
  // The process that made the window, as the system names it: never what the window claims
  // about itself. 0 when the system cannot name one.
  std::uint32_t pid = 0;
};

// Top-level windows of the desktop. No desktop at all (no display configured, or none that
// answers) is an empty list, not a failure; losing the desktop in the middle of a listing is one.
// Visible or not, every top-level window's title is read; its owner only when the title equals
// `owner_title`, which saves a round trip to the display per window.
[[nodiscard]] std::expected<std::vector<TopLevelWindow>, std::error_code> list_top_level_windows(
    std::string_view owner_title);

// Ends the process at once (the forced, untrappable kind). Errors the caller tells apart:
// std::errc::no_such_process when it is already gone, std::errc::operation_not_permitted when
// this program may not end it.
[[nodiscard]] std::expected<void, std::error_code> terminate_process(std::uint32_t pid);

// The system's own program, with its arguments, that ends the given processes at once when it
// is run with administrator rights: taskkill.exe from the system folder on Windows ("/F", then
// "/PID" and the id for each process), kill -9 here. Nothing when the system's folder of
// programs cannot be found. Never looked up on PATH.
[[nodiscard]] std::optional<std::vector<std::string>> forced_close_command(
    std::span<const std::uint32_t> ids);

}  // namespace dv::platform
