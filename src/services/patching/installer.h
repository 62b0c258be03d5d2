#pragma once
// The body of every patch run: fetch and validate the release, verify the game folder, download
// what is missing or different (at most four at a time, each through a stage file), verify again,
// and record the release's DATA.INI, the manifest cache and the game version.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "net/http_client.h"
#include "services/app/app.h"
#include "services/patching/content_bases.h"
#include "services/patching/download_progress.h"
#include "services/patching/game_folder_access.h"
#include "services/patching/release_manifest.h"

namespace dv::patching {

inline constexpr std::size_t kMaxParallelDownloads = 4;
inline constexpr std::chrono::milliseconds kRetryDelays[] = {std::chrono::milliseconds(250),
                                                             std::chrono::milliseconds(500)};
inline constexpr int kDownloadAttempts = 3;

// The run's need of space and the volume's free space, in bytes, before the first download:
// {"needed_bytes": N, "free_bytes": M}.
inline constexpr std::string_view kDiskSpaceEvent = "disk-space";

inline constexpr std::string_view kFilesChangedText =
    "Game files changed during the update. Close any file editors and use Repair files in "
    "Settings.";
inline constexpr std::string_view kDataIniMismatchText =
    "DATA.INI does not match the update. Use Repair files in Settings.";
inline constexpr std::string_view kDataIniEmptyText =
    "DATA.INI is empty or invalid. Use Repair files in Settings.";

// One file's download with up to three attempts; the entry's size on success.
[[nodiscard]] Result<std::uint64_t> download_file(const net::HttpClient& client,
                                                  std::string_view base, const Release& release,
                                                  const std::filesystem::path& game_folder,
                                                  const GameFile& entry);

// Downloads every entry, at most four at once, started in list order; the first final failure
// abandons the others (their stage files are deleted). `on_done` runs after each success. A meter,
// when given, counts the bytes as they arrive (and takes back those of a failed attempt).
[[nodiscard]] Result<> download_files(const net::HttpClient& client, std::string_view base,
                                      const Release& release,
                                      const std::filesystem::path& game_folder,
                                      const std::vector<GameFile>& entries,
                                      const std::function<void(const GameFile&)>& on_done,
                                      DownloadMeter* meter = nullptr);
// The same with the names found through a patch run's GamePaths.
[[nodiscard]] Result<> download_files(const net::HttpClient& client, std::string_view base,
                                      const Release& release, const GamePaths& paths,
                                      const std::vector<GameFile>& entries,
                                      const std::function<void(const GameFile&)>& on_done,
                                      DownloadMeter* meter = nullptr);

// The same with the content asked of the run's bases in turn (see ContentBases).
[[nodiscard]] Result<> download_files(const net::HttpClient& client, ContentBases& bases,
                                      const Release& release, const GamePaths& paths,
                                      const std::vector<GameFile>& entries,
                                      const std::function<void(const GameFile&)>& on_done,
                                      DownloadMeter* meter = nullptr);

// Records the installed DATA.INI as the vanilla configuration: it must still match the list's
// checksum, be UTF-8 and name at least one GRF.
[[nodiscard]] Result<> record_vanilla_config(const std::filesystem::path& game_folder,
                                             const Release& release,
                                             const RemoteFileListPayload& list);
// The same through a run's folders.
[[nodiscard]] Result<> record_vanilla_config(const GamePaths& paths, const Release& release,
                                             const RemoteFileListPayload& list);

// Pause and Continue of a run's downloads: paused, no byte moves, the run keeps its lock, its
// state and its partial downloads, and the status says "Paused"; nothing happens while no run
// downloads. Pausing is not cancelling: the run goes on from where it stopped.
inline constexpr std::string_view kPausedStatus = "Paused";
void pause_downloads(App& app);
void continue_downloads(App& app);

[[nodiscard]] Result<> update_game_files(App& app, std::string_view base,
                                         const std::filesystem::path& game_folder,
                                         const net::HttpClient& client,
                                         const std::vector<std::string>& configured_mirrors = {});

}  // namespace dv::patching
