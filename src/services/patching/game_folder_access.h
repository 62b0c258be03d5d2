#pragma once
// Every access to the game folder goes through here: no link anywhere on a path, whole-file
// writes only through a stage file, and one launcher per game folder.

#include <cstdint>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/result.h"
#include "platform/files.h"
#include "services/error_text.h"

namespace dv::patching {

inline constexpr std::string_view kFolderBusyText =
    "This game folder is already open in another launcher. Close that launcher first.";
inline constexpr std::string_view kLinkRefusedPrefix =
    "The game folder cannot use symbolic links or junctions: ";
inline constexpr std::string_view kLockFileName = ".dkv-launcher.lock";
inline constexpr std::string_view kMissingParentText = "Missing parent directory";
inline constexpr std::string_view kStagePrefix = ".dkv-stage-";
// A download kept for the next attempt or run: ".dkv-partial-<name key>-<checksum>".
inline constexpr std::string_view kPartialPrefix = ".dkv-partial-";
inline constexpr std::string_view kNotRegularFilePrefix = "Not a regular file: ";

// Held for the life of the process; the system drops the lock when the process ends.
struct FolderLock {
  platform::FileHandle file;
};

// The path itself and every ancestor up to the root: none may be a link. Missing entries pass.
// Where the system can check a whole path in one step, one call covers every component; the
// attribute walk names the link it found, and serves where that step is not available.
[[nodiscard]] Result<> ensure_no_reparse_points(const std::filesystem::path& path);

// Names inside the game folder found the way Windows finds them, where releases are made: there
// "Data/a.grf" and "data/b.grf" lie in one folder. Each component of a name is matched against
// the entries on disk by its key (the full lower-case mapping of the path rule, normalize_path_key):
// a matching entry is used with its spelling on disk; a component not on disk takes the first
// spelling the file list gave its folder (learn_spellings), else its own. Where the file system
// ignores case itself (platform::kNamesIgnoreCase) this is the plain join and nothing is listed.
// A folder is listed once per object, so a patch run keeps one object for all its passes; the
// listings are shared by the threads that resolve names at the same time.
class StageFile;

class GamePaths {
 public:
  explicit GamePaths(std::filesystem::path game_folder);
  GamePaths(const GamePaths&) = delete;
  GamePaths& operator=(const GamePaths&) = delete;

  [[nodiscard]] const std::filesystem::path& game_folder() const { return game_folder_; }

  // Remembers the spelling of every folder on the name's path that no earlier name spelled
  // (names that break the path rule are ignored). Called before the object is shared.
  void learn_spellings(std::string_view raw);

  // The name checked by validate_relative_path and matched; links are not looked for, so only
  // for callers that refuse links themselves while opening.
  [[nodiscard]] Result<std::filesystem::path> match(std::string_view raw) const;

  // match, then no entry on the path found may be a link. Nothing is created.
  [[nodiscard]] Result<std::filesystem::path> resolve(std::string_view raw) const;

  // Opens a path that match gave, through the run's folders (platform::FolderTree): every folder
  // of the game folder is opened once per object and held, and the entry is opened relative to
  // its folder, refusing a link anywhere below the game folder. Errors as FolderTree::open.
  [[nodiscard]] std::expected<platform::FileHandle, std::error_code> open(
      const std::filesystem::path& matched, bool attributes_only) const;

  // create_stage_file through the run's folders: the stage file is created relative to its
  // folder's handle, and its commit renames it by handle and its discard removes it by handle.
  [[nodiscard]] Outcome<StageFile> create_stage_file(const std::filesystem::path& target) const;

  // write_file_atomically of the name (resolved as resolve does) through the run's folders.
  [[nodiscard]] Result<> write_file_atomically(std::string_view raw, std::string_view bytes) const;

  // A regular file of the game folder at a path match gave, opened for reading through the run's
  // folders, never waiting (a pipe is not waited for). Errors: is_not_found for a missing entry,
  // is_not_regular_file for a folder, a pipe or a device, is_link_on_path for a link as the entry
  // or on the way; anything else is the system's.
  [[nodiscard]] std::expected<platform::FileHandle, std::error_code> open_for_reading(
      const std::filesystem::path& matched) const;

  // The whole content of a regular file at a path resolve gave, read through the run's folders;
  // errors as platform::read_regular_file (a link met by the open, which resolve did not see,
  // is not a regular file).
  [[nodiscard]] std::expected<std::string, std::error_code> read_regular_file(
      const std::filesystem::path& resolved) const;

  // The partial download `name` beside the target, created new (never an entry already there)
  // through the run's folders, as create_stage_file makes a stage file: committed by handle and
  // removed by handle.
  [[nodiscard]] Outcome<StageFile> create_named_stage_file(const std::filesystem::path& target,
                                                           std::string_view name) const;

  // Opens the partial download `name` beside the target through the run's folders to go on
  // writing at its end (and to read what it holds): nothing when there is none, or when the entry
  // there is not a regular file (a link, a folder, a pipe) or a link lies on the way.
  [[nodiscard]] std::optional<StageFile> open_partial_file(const std::filesystem::path& target,
                                                           std::string_view name) const;

  // Removes what a launcher killed during a run left in a folder of the game folder, from one
  // listing of it through the run's folders: every stage file (an entry whose name begins with
  // ".dkv-stage-", except folders: no stage file is one), and every partial download
  // (".dkv-partial-") that no entry of the current file list can continue: one not in `keep`, and
  // any of `keep` that is not a regular file (a folder is left, and the download then goes
  // through a stage file of its own). Each entry is removed as itself relative to its folder: a
  // link or a junction goes as the link, what it names is never touched. `keep` is asked for only
  // when the folder holds a partial download at all. Only while the game folder lock is held and
  // no write of this launcher runs. Best effort: an entry that cannot be removed is left, since no
  // file list can name it. True when a partial download was kept.
  //
  // A partial download of earlier content of a file the chunked path updates (its name begins
  // with one of `older`'s prefixes, partial_file_prefix) may give chunks to the new content: the
  // first such regular file of each prefix is kept too, and older_partial names it until
  // remove_older_partials.
  struct PartialsToKeep {
    PartialsToKeep(std::vector<std::string> current_names = {},
                   std::vector<std::string> older_prefixes = {})
        : current(std::move(current_names)), older(std::move(older_prefixes)) {}
    std::vector<std::string> current;
    std::vector<std::string> older;
  };
  bool remove_leftover_files(const std::filesystem::path& folder,
                             const std::function<PartialsToKeep()>& keep) const;

  // The partial download of earlier content the sweep kept beside `target` for the listed name.
  [[nodiscard]] std::optional<std::filesystem::path> older_partial(
      const std::filesystem::path& target, std::string_view listed_name) const;
  // Removes the kept partial downloads of earlier content (through the run's folders): the one
  // beside `target` for the listed name, or, without a name, every one still kept.
  void remove_older_partials(const std::filesystem::path& target = {},
                             std::string_view listed_name = {}) const;

  // Whether a partial download may lie in the game folder. Until the run's sweep has looked, one
  // may; a sweep that kept none says so, and a download that leaves one behind says so again.
  // Looking for a partial costs a name match and an open on the transfer thread for every file,
  // which a run of thousands of small files without any would pay for nothing.
  [[nodiscard]] bool may_hold_partial_downloads() const {
    return partial_downloads_.load(std::memory_order_acquire);
  }
  void note_partial_downloads(bool present) const {
    partial_downloads_.store(present, std::memory_order_release);
  }

 private:
  // Key of an entry -> every spelling on disk with that key, sorted.
  using Listing = std::unordered_map<std::string, std::vector<std::string>>;

  // Nothing when the folder cannot be listed (missing, a link, no access).
  [[nodiscard]] std::shared_ptr<const Listing> listing_of(const std::filesystem::path& folder) const;

  std::filesystem::path game_folder_;
  std::shared_ptr<const platform::FolderTree> tree_;  // shared with the run's stage files
  std::unordered_map<std::string, std::string> spellings_;  // key of a folder -> its first spelling
  mutable std::mutex mutex_;
  mutable std::unordered_map<std::string, std::shared_ptr<const Listing>> listings_;
  mutable std::atomic<bool> partial_downloads_{true};
  mutable std::map<std::filesystem::path, std::filesystem::path> older_partials_;  // by prefix
  mutable std::mutex older_mutex_;
};

// The only way a relative name (from the file list, or one of the launcher's own names) becomes a
// path to open or write outside a patch run: GamePaths::resolve of a new GamePaths, so the name
// must pass validate_relative_path, is matched against the names on disk, and no entry on the
// path found may be a link. Nothing is created.
[[nodiscard]] Result<std::filesystem::path> resolve_game_path(const std::filesystem::path& game_folder,
                                                              std::string_view raw);

// The name of the partial download of a listed file with a given checksum, in the file's own
// folder: the same file and content always give the same name (only the name's last component
// counts, and its letter case does not).
[[nodiscard]] std::string partial_file_name(std::string_view listed_name, std::string_view checksum);
// What the partial downloads of every content of a listed file begin with: partial_file_name
// without the checksum.
[[nodiscard]] std::string partial_file_prefix(std::string_view listed_name);

// Whether a commit also flushes the folder entry of the rename, or leaves that to its caller, who
// commits many files into the same folders and flushes each folder once afterwards
// (flush_folders). Either way the file's data is on the disk before the rename.
enum class FolderFlush { kNow, kByCaller };

// Whether a commit flushes the stage file's data itself, or its caller has done so already for a
// whole batch of stage files (flush_together) before committing each of them.
enum class DataFlush { kNow, kDoneByCaller };

// A new file ".dkv-stage-XXXXXX" beside the file it will replace. Deleted when abandoned, that is
// when the object goes away without a successful commit_stage_file.
class StageFile {
 public:
  StageFile(std::filesystem::path path, platform::FileHandle file, std::uint64_t written = 0,
            std::shared_ptr<const platform::FolderTree> tree = nullptr)
      : path_(std::move(path)),
        file_(std::move(file)),
        tree_(std::move(tree)),
        written_(written),
        write_back_from_(written) {}
  StageFile(StageFile&& other) noexcept;
  StageFile& operator=(StageFile&& other) noexcept;
  StageFile(const StageFile&) = delete;
  StageFile& operator=(const StageFile&) = delete;
  ~StageFile();

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] const platform::FileHandle& file() const { return file_; }

  // Appends bytes; on failure the I/O error's text (the stage file stays until abandoned).
  // Every few megabytes the system is asked to start writing what came so far to the disk, so
  // that the flush of the commit finds little left to do.
  [[nodiscard]] Outcome<> write(std::string_view bytes);

  // Closes and deletes the stage file now.
  void discard();

  // Closes the file and leaves it where it is (a partial download kept for later).
  void keep();

  [[nodiscard]] std::uint64_t size() const { return written_; }

  // Cuts the file to its first `size` bytes (at most its size); writes go on from there.
  [[nodiscard]] Outcome<> truncate(std::uint64_t size);

 private:
  friend Outcome<> commit_stage_file(StageFile stage, const std::filesystem::path& target,
                                     FolderFlush folder_flush, DataFlush data_flush);
  friend Outcome<> flush_together(const std::vector<StageFile>& stages);
  std::filesystem::path path_;
  platform::FileHandle file_;
  std::shared_ptr<const platform::FolderTree> tree_;  // the run's folders that made it, if any
  std::uint64_t written_ = 0;
  std::uint64_t write_back_from_ = 0;  // where the next early write-back starts
};

// The failures of the stage files below carry their kind: disk-full and in-use from the system's
// error, file-system for the rest (a link on the path among them).

// Creates the target's folder (with its ancestors) when missing and a stage file in it.
[[nodiscard]] Outcome<StageFile> create_stage_file(const std::filesystem::path& target);

// Flushes the stage file and renames it over the target in one step. On any failure the target is
// unchanged and the stage file is gone. A target the owner may not write is refused, as Windows
// refuses to replace a read-only file.
[[nodiscard]] Outcome<> commit_stage_file(StageFile stage, const std::filesystem::path& target,
                                          FolderFlush folder_flush = FolderFlush::kNow,
                                          DataFlush data_flush = DataFlush::kNow);

// Flushes the data of several stage files in one step, the whole file system's pending writes
// with them: one flush for a batch of files instead of one each. On failure the I/O error's text,
// and none of the files counts as flushed.
[[nodiscard]] Outcome<> flush_together(const std::vector<StageFile>& stages);

// Flushes the entries of each folder (the renames made in it) to the disk. Best effort: the files
// are in place already, a failure here cannot undo that.
void flush_folders(const std::vector<std::filesystem::path>& folders);

// A whole-file write through a stage file: readers see the old or the new content, never a mix.
[[nodiscard]] Result<> write_file_atomically(const std::filesystem::path& target,
                                             std::string_view bytes);

// Creates the game folder when missing and takes the lock without waiting.
[[nodiscard]] Result<FolderLock> lock_game_folder(const std::filesystem::path& game_folder);

}  // namespace dv::patching
