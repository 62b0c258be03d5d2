#pragma once
// The diagnostics report and the debug window: one report is a sequence of debug lines sent to
// every window as `debug-log` events; nothing of it is stored or logged.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.h"
#include "services/app/app.h"
#include "services/app/host.h"

namespace dv::diagnostics {

inline constexpr std::string_view kDebugLogEvent = "debug-log";
inline constexpr std::string_view kDebugWindowLabel = "debug";

inline constexpr std::string_view kReportHeading = "=== Duskvale Launcher Diagnostics ===";
inline constexpr std::string_view kGameDirectoryPrefix = "Game directory: ";
inline constexpr std::string_view kPatchNotConfiguredLine = "Patch service is not configured.";
inline constexpr std::string_view kManifestFailedPrefix = "Patch manifest FAILED: ";
inline constexpr std::string_view kVerifiedManifestPrefix = "Verified manifest: ";
inline constexpr std::string_view kLocalFilesPrefix = "Local regular files: ";
inline constexpr std::string_view kLocalFilesSuffix = " (full SHA-256 scanned)";
inline constexpr std::string_view kLocalScanFailedPrefix = "Local scan FAILED: ";
inline constexpr std::string_view kUpdatesAtStartupLine = "Launcher updates are checked at startup only.";

// label debug, page debug.html, title "Duskvale — Diagnostics", 720x560, the shell's defaults
// otherwise (decorated, resizable, placed by the system, focused).
[[nodiscard]] WindowConfig debug_window_config();

// "[" + clock + "] " + text.
[[nodiscard]] std::string debug_line_text(std::string_view clock, std::string_view text);

// Sends `text` with the local time prefix ([14:02:11.305] ...); a failure to send is ignored.
void emit_debug_line(App& app, std::string_view text);

// The updater line, without a time prefix (debug_launcher_update).
void emit_updater_line(App& app);

// Focuses the debug window when one is open, otherwise opens it. The window system's text on
// failure.
[[nodiscard]] Result<> open_debug_window(App& app);

// The whole report, in order, under the task lock; fails only with the busy text.
[[nodiscard]] Result<> run_diagnostics(App& app);

// The scan line of the report for this game folder: the count, or the first failure; nothing when
// the folder does not exist. The launcher's own lock file in the folder's root is counted but
// never read (the launcher holds it locked, and Windows refuses reads of a locked range).
[[nodiscard]] std::optional<std::string> local_scan_line(const std::filesystem::path& game_folder);

// The same with the reader given: the SHA-256 of one file, or the failure text.
using FileDigest = std::function<Result<std::string>(const std::filesystem::path&)>;
[[nodiscard]] std::optional<std::string> local_scan_line(const std::filesystem::path& game_folder,
                                                         const FileDigest& digest_of);

// The regular files under `root`, depth first, every folder's entries in name order; links are
// neither followed nor counted, and neither is anything that is not a file or a folder.
[[nodiscard]] Result<std::vector<std::filesystem::path>> collect_regular_files(
    const std::filesystem::path& root);

}  // namespace dv::diagnostics
