#pragma once
// File system services the game folder layer needs, with errors the caller can tell apart.

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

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

// An open file descriptor owned by exactly one object.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  FileHandle(FileHandle&& other) noexcept : fd_(other.release()) {}
  FileHandle& operator=(FileHandle&& other) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle();

  [[nodiscard]] int fd() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// The whole content of a file (following no link at the last component).
[[nodiscard]] std::expected<std::string, std::error_code> read_file_bytes(
    const std::filesystem::path& path);

// Opens (creating, never truncating) a file for reading and writing.
[[nodiscard]] std::expected<FileHandle, std::error_code> open_lock_file(
    const std::filesystem::path& path);

// An exclusive lock over the whole file without waiting; held until the descriptor closes.
// Open file description locks, so a second open in the same process is refused too.
[[nodiscard]] std::expected<void, std::error_code> try_lock_whole_file(const FileHandle& file);

}  // namespace dv::platform
