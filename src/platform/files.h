#pragma once
// File system services the game folder layer needs, with errors the caller can tell apart.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <expected>

namespace dv::platform {

enum class EntryKind { kRegularFile, kDirectory, kLink, kOther };

struct EntryInfo {
  EntryKind kind = EntryKind::kOther;
  std::uint64_t size = 0;
  bool writable = true;  // false where the owner may not write (a read-only file)
};

// Attributes of the entry itself, never following a link (the link is the reparse point here).
[[nodiscard]] std::expected<EntryInfo, std::error_code> entry_info(const std::filesystem::path& path);

// True for the errors that mean "the entry is not there".
[[nodiscard]] bool is_not_found(const std::error_code& ec);

// The system's value for an open file: a descriptor here, a HANDLE on Windows, stored in an
// integer wide enough for either.
using NativeHandle = std::intptr_t;
// The value that is no file: -1 is no descriptor, and INVALID_HANDLE_VALUE on Windows.
inline constexpr NativeHandle kNoNativeHandle = -1;

// An open file owned by exactly one object.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(NativeHandle handle) : handle_(handle) {}
  FileHandle(FileHandle&& other) noexcept : handle_(other.release()) {}
  FileHandle& operator=(FileHandle&& other) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle();

  [[nodiscard]] NativeHandle native() const { return handle_; }
  [[nodiscard]] bool valid() const { return handle_ != kNoNativeHandle; }
  NativeHandle release() {
    const NativeHandle handle = handle_;
    handle_ = kNoNativeHandle;
    return handle;
  }

 private:
  NativeHandle handle_ = kNoNativeHandle;
};

// The whole content of a file (following no link at the last component).
[[nodiscard]] std::expected<std::string, std::error_code> read_file_bytes(
    const std::filesystem::path& path);

// The whole content of a regular file, for the launcher's own small files in the game folder.
// Never waits: the file is opened without blocking (a named pipe or a device with nobody at the
// other end is not waited for) and without following a link as the last component, and its type
// is checked on the open handle before anything is read, so nothing can be swapped in between.
// Errors: is_not_found for a missing entry (or a missing folder on the way); is_not_regular_file
// for a link as the last component, a folder, a pipe, a socket or a device; anything else is the
// system's error of the open or the read.
[[nodiscard]] std::expected<std::string, std::error_code> read_regular_file(
    const std::filesystem::path& path);

// The error for an entry that is there but is not a regular file (read_regular_file). It belongs
// to the launcher's own category, defined here once for every system, so callers tell it apart
// from the system's errors and give their own text.
class LauncherFileCategory final : public std::error_category {
 public:
  [[nodiscard]] const char* name() const noexcept override { return "launcher-file"; }
  [[nodiscard]] std::string message(int) const override { return "Not a regular file"; }
};
[[nodiscard]] inline const std::error_category& launcher_file_category() {
  static const LauncherFileCategory category;
  return category;
}
[[nodiscard]] inline std::error_code not_regular_file_error() { return {1, launcher_file_category()}; }
[[nodiscard]] inline bool is_not_regular_file(const std::error_code& ec) {
  return ec == not_regular_file_error();
}

// One entry of a folder: its name exactly as the file system spells it (UTF-8) and its kind,
// read without following a link (a link is kLink).
struct FolderEntry {
  std::string name;
  EntryKind kind = EntryKind::kOther;
};

// The entries of a folder, without "." and "..", in no particular order. The folder itself must
// not be a link: where the system can refuse one in the same step as the open it does (the caller
// checks the path for links first either way). Errors: is_not_found for a missing folder or a
// path through a file; anything else (a link as the folder, no access) is the system's error.
[[nodiscard]] std::expected<std::vector<FolderEntry>, std::error_code> list_folder(
    const std::filesystem::path& folder);

// Whether the file system matches names ignoring case by itself (Windows). Where it does not
// (Linux), the game folder layer matches each component of a game path against the names on disk
// the way Windows would, so that both builds find and create the same files.
#if defined(_WIN32)
inline constexpr bool kNamesIgnoreCase = true;
#else
inline constexpr bool kNamesIgnoreCase = false;
#endif

// Opens (creating, never truncating) a file for reading and writing.
[[nodiscard]] std::expected<FileHandle, std::error_code> open_lock_file(
    const std::filesystem::path& path);

// An exclusive lock over the whole file without waiting; held until the file closes. A second
// open in the same process is refused too (open file description locks here, LockFileEx on
// Windows).
[[nodiscard]] std::expected<void, std::error_code> try_lock_whole_file(const FileHandle& file);

// Creates a new file for writing; fails with "file exists" rather than opening an existing entry
// (links included). On Windows it carries the temporary attribute (it is a stage file until
// rename_replacing moves it over its target) and may be renamed and deleted while open.
[[nodiscard]] std::expected<FileHandle, std::error_code> create_new_file(
    const std::filesystem::path& path);

// Opens an existing file for reading without following a link in its last component.
[[nodiscard]] std::expected<FileHandle, std::error_code> open_for_reading(
    const std::filesystem::path& path);

// Opens a path refusing a symbolic link on any of its components, so that nothing can be swapped
// in between the check and the open: here the system checks in the same step as the open; on
// Windows every folder on the path is held open (and so cannot be renamed or replaced) and
// checked through its handle before the next one is opened, and the entry itself is opened
// without following a reparse point and checked through its handle. attributes_only opens for
// attributes (never reading, so a device or pipe is not touched); a link as the last component
// then gives a handle to the link itself, which handle_info reports as kLink. A link elsewhere
// gives an error for which is_link_on_path is true. Any other failure (the system cannot check in
// one step, for one) leaves the caller to walk the path itself.
[[nodiscard]] std::expected<FileHandle, std::error_code> open_without_links(
    const std::filesystem::path& path, bool attributes_only);
[[nodiscard]] bool is_link_on_path(const std::error_code& ec);

// A folder (the game folder) and the folders below it, opened as they are first needed and held
// for the life of the object, with every entry below opened relative to its folder's handle:
// where the system resolves a whole path refusing links in one step (here) that step serves;
// on Windows each folder is opened once, as the folder itself (never what a reparse point names)
// and without sharing deletion, so that while it is held it can be neither renamed nor replaced
// by a link, and a link anywhere below the root is seen when its entry is opened. Paths given
// are the root joined with a relative name. Shared by threads that open at the same time.
class FolderTree {
 public:
  explicit FolderTree(std::filesystem::path root);
  ~FolderTree();
  FolderTree(const FolderTree&) = delete;
  FolderTree& operator=(const FolderTree&) = delete;

  [[nodiscard]] const std::filesystem::path& root() const { return root_; }

  // Opens the entry at `path` as open_without_links does (a link on the way: is_link_on_path;
  // a missing entry: is_not_found), without waiting: a pipe or a device is not waited for, and
  // handle_info tells it apart. attributes_only opens for attributes alone (never reading).
  [[nodiscard]] std::expected<FileHandle, std::error_code> open(const std::filesystem::path& path,
                                                                bool attributes_only) const;

  // The kind of the entry at `path`, a link itself being kLink; a link on a folder on the way
  // gives is_link_on_path, a missing entry is_not_found.
  [[nodiscard]] std::expected<EntryKind, std::error_code> kind_of(
      const std::filesystem::path& path) const;

  // create_new_file in the entry's folder (which must exist), relative to its handle; the file
  // may be renamed (rename_replacing below) and deleted (remove_open_file) through the handle.
  [[nodiscard]] std::expected<FileHandle, std::error_code> create_new_file(
      const std::filesystem::path& path) const;

  // rename_replacing of a file this tree created at `from`, through its handle, to `to` in a
  // folder of the tree: on Windows by handle with POSIX semantics relative to the target's folder
  // (a reader of the old target keeps reading it), falling back to the rename by name where the
  // system or the file system has none.
  [[nodiscard]] std::expected<void, std::error_code> rename_replacing(
      const FileHandle& file, const std::filesystem::path& from,
      const std::filesystem::path& to) const;

  // Closes and removes a file this tree created at `path`: on Windows marked for deletion
  // through its handle, so that no other entry of that name can be removed instead.
  [[nodiscard]] std::expected<void, std::error_code> remove_open_file(
      FileHandle file, const std::filesystem::path& path) const;

  // open_to_continue of an entry of the tree, relative to its folder's handle and refusing a link
  // anywhere on the way (is_link_on_path) as open does; a link, a folder, a device or a pipe as
  // the entry gives not_regular_file_error. The file may also be read (read_at), and renamed
  // (rename_replacing) and removed (remove_open_file) through its handle as one create_new_file
  // made.
  [[nodiscard]] std::expected<FileHandle, std::error_code> open_to_continue(
      const std::filesystem::path& path) const;

  // Lists `folder` (the root or a folder below it) through its handle, once, and removes each
  // entry `pick` chooses relative to that same handle: the entry itself, so a link or a junction
  // goes as the link and what it names is never touched; a folder is never removed. Best effort
  // for each entry (one that cannot be removed stays). Errors are the listing's: is_not_found
  // for a missing folder, is_link_on_path for a link on the way. Not while another thread lists
  // the same folder.
  [[nodiscard]] std::expected<void, std::error_code> remove_entries(
      const std::filesystem::path& folder,
      const std::function<bool(const FolderEntry&)>& pick) const;

 private:
  struct Held;
  std::filesystem::path root_;
  std::unique_ptr<Held> held_;
};

// True where open_without_links costs one call for the whole path. Where it costs one open for
// each component (Windows), a plain check of a path is cheaper as one attribute query for each.
[[nodiscard]] bool opens_without_links_in_one_step();

// Attributes of an open file.
[[nodiscard]] std::expected<EntryInfo, std::error_code> handle_info(const FileHandle& file);

// Tells the system the file will be read once from start to end (a larger read-ahead).
void advise_sequential(const FileHandle& file);

// Reads up to buffer.size() bytes; 0 means the end of the file. Retries interrupted reads.
[[nodiscard]] std::expected<std::size_t, std::error_code> read_some(const FileHandle& file,
                                                                    std::span<std::byte> buffer);

// Reads up to buffer.size() bytes from `offset`; 0 means the offset is at or past the end. The
// file's position is not used (on Windows the read leaves it after the bytes read).
[[nodiscard]] std::expected<std::size_t, std::error_code> read_at(const FileHandle& file,
                                                                  std::uint64_t offset,
                                                                  std::span<std::byte> buffer);

// Writes every byte, retrying short writes.
[[nodiscard]] std::expected<void, std::error_code> write_all(const FileHandle& file,
                                                             std::string_view bytes);

// Asks the system to start writing a range of the file to the disk now, without waiting for it,
// so that a later sync_file finds little left to do. Only a hint: failures are ignored.
void start_write_back(const FileHandle& file, std::uint64_t offset, std::uint64_t length);

// Flushes the file's data and metadata to the disk.
[[nodiscard]] std::expected<void, std::error_code> sync_file(const FileHandle& file);

// Flushes the data of several files to the disk: one flush for each file system among them where
// the system can flush a whole file system at once (every file's pending writes with them), one
// for each file where it cannot (Windows, where flushing a volume needs administrator rights).
[[nodiscard]] std::expected<void, std::error_code> sync_files(
    std::span<const FileHandle* const> files);

// Flushes a folder's entries (a rename inside it) to the disk.
[[nodiscard]] std::expected<void, std::error_code> sync_folder(const std::filesystem::path& folder);

// Renames within one file system, replacing an existing target in one step, the rename itself
// written through to the disk before the call returns. On Windows the source loses its
// temporary attribute first (it marks a stage file until it is committed) and gets it back when
// the rename fails.
[[nodiscard]] std::expected<void, std::error_code> rename_replacing(
    const std::filesystem::path& from, const std::filesystem::path& to);

// Creates a folder and its missing ancestors; folders already there are fine.
[[nodiscard]] std::expected<void, std::error_code> create_folders(const std::filesystem::path& path);

// Opens (creating, never truncating) a file for appending, shared with readers, writers and
// deleters.
[[nodiscard]] std::expected<FileHandle, std::error_code> open_for_appending(
    const std::filesystem::path& path);

// Opens an existing regular file to go on writing at its end (a download kept from an earlier
// run), never following a link in its last component: a link, a folder, a device or a pipe gives
// not_regular_file_error (a pipe is never waited on). Shared with readers, writers and deleters.
[[nodiscard]] std::expected<FileHandle, std::error_code> open_to_continue(
    const std::filesystem::path& path);

// Cuts an open file to `size` bytes; writes then go on from there (with open_to_continue's
// appending, at the end).
[[nodiscard]] std::expected<void, std::error_code> truncate_file(const FileHandle& file,
                                                                 std::uint64_t size);

// Removes a file (or a link itself, never its target).
[[nodiscard]] std::expected<void, std::error_code> remove_file(const std::filesystem::path& path);

// Fills the buffer from the system's cryptographic random source.
[[nodiscard]] std::expected<void, std::error_code> random_bytes(std::span<std::byte> buffer);

// The error the system reports for a refused write to a protected file (access denied).
[[nodiscard]] std::error_code access_denied_error();

// The error for a name that exists already.
[[nodiscard]] bool is_already_exists(const std::error_code& ec);

}  // namespace dv::platform

namespace dv::platform {

// Where a file's bytes live: the same device and file number mean the same bytes (hard links),
// `links` names it that many times, and `allocated` is what it takes on the disk (sparse files and
// blocks shared with a reflink are not told apart here: see shared_allocation). Read without
// following a link.
struct StorageInfo {
  std::uint64_t device = 0;
  std::uint64_t file = 0;
  std::uint64_t links = 0;
  std::uint64_t allocated = 0;
};
[[nodiscard]] std::expected<StorageInfo, std::error_code> storage_info(
    const std::filesystem::path& path);

// The part of a file's blocks that other files share too (a reflink, deduplicated ranges), as the
// file system tells; 0 where it shares no blocks between files. Follows no link.
[[nodiscard]] std::expected<std::uint64_t, std::error_code> shared_allocation(
    const std::filesystem::path& path);

// A program that has a file open: its name as the system shows it, and its process id.
struct FileHolder {
  std::string name;  // UTF-8
  std::uint32_t pid = 0;
  bool operator==(const FileHolder&) const = default;
};

// The programs that hold `path` open, as far as the system tells (Windows: the Restart Manager's
// list of the processes using the file; Linux: the open files of the processes under /proc that
// may be looked at). This process is never named. Empty when none is known; nothing is changed
// and no program is ever ended.
[[nodiscard]] std::vector<FileHolder> programs_holding(const std::filesystem::path& path);

// The bytes this user may still write on the volume that holds `folder` (an existing folder):
// what the system grants a program without special rights, quotas counted.
[[nodiscard]] std::expected<std::uint64_t, std::error_code> volume_free_space(
    const std::filesystem::path& folder);

// Makes `to` (a new file) share `from`'s blocks where the file system can (a reflink: later
// writes to either copy them apart). An error where it cannot (another volume, a file system
// without it); `to` is then not left behind.
[[nodiscard]] std::expected<void, std::error_code> clone_file(const std::filesystem::path& from,
                                                              const std::filesystem::path& to);

// A range of bytes known to be equal in two files: `length` bytes at `from_offset` in one and at
// `to_offset` in the other.
struct EqualRange {
  std::uint64_t from_offset = 0;
  std::uint64_t to_offset = 0;
  std::uint64_t length = 0;
};

// Makes the ranges of `to` share the blocks of the same bytes in `from` where the file system can
// (a deduplication: the system compares the bytes itself and leaves a range that differs as it
// is; later writes to either file copy the blocks apart). Only whole blocks at the same place
// within a block in both files can be shared; the rest of a range keeps its own blocks. The bytes
// now shared; an error where the file system shares no ranges (another volume, ext4, Windows).
[[nodiscard]] std::expected<std::uint64_t, std::error_code> share_equal_ranges(
    const std::filesystem::path& from, const std::filesystem::path& to,
    std::span<const EqualRange> ranges);

}  // namespace dv::platform
