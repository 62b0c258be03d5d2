#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <functional>
#include <vector>

#include "platform/posix/fd.h"

namespace dv::platform {

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  // Moving a handle onto itself would otherwise close the very descriptor it is to keep.
  if (this != &other) {
    if (valid()) ::close(fd_of(*this));
    handle_ = other.release();
  }
  return *this;
}

FileHandle::~FileHandle() {
  if (valid()) ::close(fd_of(*this));
}

namespace {
// Sockets, FIFOs and devices keep the default kind of EntryInfo. The writable flag reflects only
// the owner's permission bit, not whether this process may write: mode 0644 gives true even for
// another user's file, 0444 gives false.
EntryInfo info_of(const struct stat& st) {
  EntryInfo info;
  if (S_ISLNK(st.st_mode)) {
    info.kind = EntryKind::kLink;
  } else if (S_ISREG(st.st_mode)) {
    info.kind = EntryKind::kRegularFile;
  } else if (S_ISDIR(st.st_mode)) {
    info.kind = EntryKind::kDirectory;
  }
  info.size = static_cast<std::uint64_t>(st.st_size);
  info.writable = (st.st_mode & S_IWUSR) != 0;
  return info;
}
}  // namespace

std::expected<EntryInfo, std::error_code> entry_info(const std::filesystem::path& path) {
  // lstat describes a link itself, so a link whose target is gone still succeeds.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return std::unexpected(std::error_code(errno, std::system_category()));
  }
  return info_of(st);
}

// ENOTDIR counts too: if "a" is a regular file, nothing can exist at "a/b".
bool is_not_found(const std::error_code& ec) {
  return ec.category() == std::system_category() && (ec.value() == ENOENT || ec.value() == ENOTDIR);
}

namespace {
// Everything from the file's position to its end.
std::expected<std::string, std::error_code> read_to_end(const FileHandle& file) {
  std::string out;
  char buf[65536];
  // Reading until a zero count, rather than up to a size asked for beforehand, copes with short
  // reads and with a file that grows meanwhile. After an error the bytes gathered so far are
  // dropped.
  for (;;) {
    const ssize_t n = ::read(fd_of(file), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::error_code(errno, std::system_category()));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}
}  // namespace

std::expected<std::string, std::error_code> read_file_bytes(const std::filesystem::path& path) {
  // O_NOFOLLOW guards only the last component; links among the parent folders are still followed.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  FileHandle file(fd);
  return read_to_end(file);
}

std::expected<std::string, std::error_code> read_regular_file(const std::filesystem::path& path) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer, forever.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    // With O_NOFOLLOW a link as the last component is refused with ELOOP.
    if (errno == ELOOP) return std::unexpected(not_regular_file_error());
    return std::unexpected(std::error_code(errno, std::system_category()));
  }
  FileHandle file(fd);
  struct stat st {};
  // The type is asked of the open descriptor, not the path, so the object checked is the one read
  // even if the path is replaced in between.
  if (::fstat(fd_of(file), &st) != 0) {
    return std::unexpected(std::error_code(errno, std::system_category()));
  }
  if (!S_ISREG(st.st_mode)) return std::unexpected(not_regular_file_error());
  return read_to_end(file);
}

namespace {
EntryKind kind_of_dirent(int dir_fd, const struct dirent& entry) {
  switch (entry.d_type) {
    case DT_REG: return EntryKind::kRegularFile;
    case DT_DIR: return EntryKind::kDirectory;
    case DT_LNK: return EntryKind::kLink;
    case DT_UNKNOWN: break;  // some file systems do not say; ask for the entry itself
    default: return EntryKind::kOther;
  }
  struct stat st {};
  // An entry that vanished since it was listed becomes kOther instead of failing the whole
  // listing.
  if (::fstatat(dir_fd, entry.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return EntryKind::kOther;
  return info_of(st).kind;
}
}  // namespace

namespace {

// The entries of the open folder `fd`; `on_listed` runs with the folder's descriptor and the
// entries before it is closed. The descriptor is taken over either way.
std::expected<std::vector<FolderEntry>, std::error_code> list_open_folder(
    int fd, const std::function<void(int, const std::vector<FolderEntry>&)>& on_listed = {}) {
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int error = errno;
    ::close(fd);
    return std::unexpected(std::error_code(error, std::system_category()));
  }
  std::vector<FolderEntry> entries;
  while (true) {
    errno = 0;
    const struct dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      const int error = errno;
      if (error == 0 && on_listed) on_listed(::dirfd(dir), entries);
      ::closedir(dir);
      if (error != 0) return std::unexpected(std::error_code(error, std::system_category()));
      return entries;
    }
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    entries.push_back(FolderEntry{std::string(name), kind_of_dirent(::dirfd(dir), *entry)});
  }
}

}  // namespace

std::expected<std::vector<FolderEntry>, std::error_code> list_folder(
    const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  return list_open_folder(fd);
}

std::expected<FileHandle, std::error_code> open_lock_file(const std::filesystem::path& path) {
  // Without O_TRUNC or O_EXCL an existing lock file is opened with its content intact. Write
  // access is needed because F_WRLCK is refused on a read-only descriptor.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  return FileHandle(fd);
}

// Does not wait: a conflicting lock is reported as an error at once. The lock belongs to the open
// file description, not the process, so a second open in this same process conflicts as well, and
// the handle must stay open for as long as the lock is needed.
std::expected<void, std::error_code> try_lock_whole_file(const FileHandle& file) {
  // The zero fill is required: F_OFD_SETLK rejects a non-zero l_pid.
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;  // to the end of the file, however large it grows
  if (::fcntl(fd_of(file), F_OFD_SETLK, &lock) != 0) {
    return std::unexpected(std::error_code(errno, std::system_category()));
  }
  return {};
}

}  // namespace dv::platform

namespace dv::platform {

namespace {
std::error_code last_error() { return std::error_code(errno, std::system_category()); }
}  // namespace

std::expected<FileHandle, std::error_code> create_new_file(const std::filesystem::path& path) {
  // O_EXCL makes the check and the creation one step; a name already taken, even by a dangling
  // link, gives the EEXIST that is_already_exists looks for.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return std::unexpected(last_error());
  return FileHandle(fd);
}

std::expected<FileHandle, std::error_code> open_for_reading(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(last_error());
  return FileHandle(fd);
}

// A link among the parent folders fails with ELOOP. With attributes_only, a link as the last
// component is itself opened, and handle_info then reports it as kLink; without it, that link
// fails too. An O_PATH handle serves for handle_info but cannot be read.
std::expected<FileHandle, std::error_code> open_without_links(const std::filesystem::path& path,
                                                              bool attributes_only) {
  // Fields left unset must be zero: openat2 rejects a mode when nothing is being created.
  open_how how{};
  how.flags = O_NOFOLLOW | O_CLOEXEC | (attributes_only ? O_PATH : O_RDONLY);
  how.resolve = RESOLVE_NO_SYMLINKS;
  while (true) {
    const long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
    if (fd >= 0) return FileHandle(static_cast<int>(fd));
    if (errno != EINTR) return std::unexpected(last_error());
  }
}

// Here openat2 refuses a link on any component in the same step as the open, so nothing needs to
// be held: every open is one call for the whole path.
struct FolderTree::Held {};

FolderTree::FolderTree(std::filesystem::path root) : root_(std::move(root)) {}
FolderTree::~FolderTree() = default;

std::expected<FileHandle, std::error_code> FolderTree::open(const std::filesystem::path& path,
                                                            bool attributes_only) const {
  if (attributes_only) return open_without_links(path, true);
  // O_NONBLOCK: a pipe is not waited for (reads of a regular file are not changed by it).
  open_how how{};
  how.flags = O_NOFOLLOW | O_CLOEXEC | O_RDONLY | O_NONBLOCK | O_NOCTTY;
  how.resolve = RESOLVE_NO_SYMLINKS;
  while (true) {
    const long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
    if (fd >= 0) {
      // Back to blocking reads, as every other reader of the file expects.
      (void)::fcntl(static_cast<int>(fd), F_SETFL, O_RDONLY);
      return FileHandle(static_cast<int>(fd));
    }
    if (errno != EINTR) return std::unexpected(last_error());
  }
}

std::expected<EntryKind, std::error_code> FolderTree::kind_of(const std::filesystem::path& path) const {
  auto node = open_without_links(path, true);
  if (!node) return std::unexpected(node.error());
  const auto info = handle_info(*node);
  if (!info) return std::unexpected(info.error());
  return info->kind;
}

std::expected<FileHandle, std::error_code> FolderTree::create_new_file(
    const std::filesystem::path& path) const {
  return platform::create_new_file(path);
}

std::expected<void, std::error_code> FolderTree::rename_replacing(
    const FileHandle&, const std::filesystem::path& from, const std::filesystem::path& to) const {
  return platform::rename_replacing(from, to);
}

std::expected<void, std::error_code> FolderTree::remove_open_file(
    FileHandle file, const std::filesystem::path& path) const {
  file = FileHandle();
  return platform::remove_file(path);
}

namespace {

// openat2 refusing a link on every component, retried when interrupted.
long open_resolving_no_links(const std::filesystem::path& path, std::uint64_t flags) {
  open_how how{};
  how.flags = flags | O_NOFOLLOW | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS;
  while (true) {
    const long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

// The rest of open_to_continue once the entry is open without blocking: a regular file only,
// positioned at its end, blocking again.
std::expected<FileHandle, std::error_code> continued(long fd) {
  if (fd < 0) {
    if (errno == EISDIR || errno == ENXIO) return std::unexpected(not_regular_file_error());
    return std::unexpected(last_error());
  }
  FileHandle file(static_cast<int>(fd));
  struct stat st {};
  if (::fstat(fd_of(file), &st) != 0) return std::unexpected(last_error());
  if (!S_ISREG(st.st_mode)) return std::unexpected(not_regular_file_error());
  const int flags = ::fcntl(fd_of(file), F_GETFL);
  if (flags < 0 || ::fcntl(fd_of(file), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return std::unexpected(last_error());
  }
  return file;
}

}  // namespace

std::expected<FileHandle, std::error_code> FolderTree::open_to_continue(
    const std::filesystem::path& path) const {
  // One call for the whole path: a link anywhere, the entry included, is refused (ELOOP), which
  // for the entry itself means it is no regular file.
  const long fd = open_resolving_no_links(path, O_RDWR | O_APPEND | O_NONBLOCK);
  if (fd < 0 && errno == ELOOP) {
    const auto entry = entry_info(path);
    if (entry && entry->kind == EntryKind::kLink) return std::unexpected(not_regular_file_error());
    errno = ELOOP;
  }
  return continued(fd);
}

std::expected<void, std::error_code> FolderTree::remove_entries(
    const std::filesystem::path& folder,
    const std::function<bool(const FolderEntry&)>& pick) const {
  const long fd = open_resolving_no_links(folder, O_RDONLY | O_DIRECTORY);
  if (fd < 0) return std::unexpected(last_error());
  auto listed = list_open_folder(static_cast<int>(fd), [&](int dir, const std::vector<FolderEntry>& entries) {
    for (const FolderEntry& entry : entries) {
      // unlinkat removes a link itself and refuses a folder (EISDIR).
      if (entry.kind != EntryKind::kDirectory && pick(entry)) {
        (void)::unlinkat(dir, entry.name.c_str(), 0);
      }
    }
  });
  if (!listed) return std::unexpected(listed.error());
  return {};
}

bool is_link_on_path(const std::error_code& ec) {
  return ec.category() == std::system_category() && ec.value() == ELOOP;
}

// The kernel refuses links while resolving the path inside openat2, leaving no gap between check
// and open.
bool opens_without_links_in_one_step() { return true; }

std::expected<EntryInfo, std::error_code> handle_info(const FileHandle& file) {
  struct stat st {};
  if (::fstat(fd_of(file), &st) != 0) return std::unexpected(last_error());
  return info_of(st);
}

void advise_sequential(const FileHandle& file) {
  // Only a hint: a failure changes nothing but speed.
  (void)::posix_fadvise(fd_of(file), 0, 0, POSIX_FADV_SEQUENTIAL);
}

// May return less than the buffer holds; zero means the end of the file, or an empty buffer.
std::expected<std::size_t, std::error_code> read_some(const FileHandle& file,
                                                      std::span<std::byte> buffer) {
  while (true) {
    const ssize_t n = ::read(fd_of(file), buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(last_error());
  }
}

std::expected<std::size_t, std::error_code> read_at(const FileHandle& file, std::uint64_t offset,
                                                    std::span<std::byte> buffer) {
  while (true) {
    const ssize_t n = ::pread(fd_of(file), buffer.data(), buffer.size(), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(last_error());
  }
}

std::expected<void, std::error_code> write_all(const FileHandle& file, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_of(file), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    // A write may take only part: if 4 of 10 bytes go out, the next round sends the other 6. After
    // an error, what was already written stays in the file.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Begins writing dirty pages without making the data durable, so sync_file or sync_files is still
// needed. A length of 0 means up to the end of the file.
void start_write_back(const FileHandle& file, std::uint64_t offset, std::uint64_t length) {
  (void)::sync_file_range(fd_of(file), static_cast<off_t>(offset), static_cast<off_t>(length),
                          SYNC_FILE_RANGE_WRITE);
}

std::expected<void, std::error_code> sync_file(const FileHandle& file) {
  if (::fsync(fd_of(file)) != 0) return std::unexpected(last_error());
  return {};
}

// Files on devices 5, 5 and 8 cost two syncfs calls. Each call flushes the whole file system,
// unrelated files included. The pointers must not be null.
std::expected<void, std::error_code> sync_files(std::span<const FileHandle* const> files) {
  // One flush per file system among them (a folder inside the game folder may be another one).
  std::vector<dev_t> flushed;
  for (const FileHandle* file : files) {
    struct stat st {};
    if (::fstat(fd_of(*file), &st) != 0) return std::unexpected(last_error());
    if (std::find(flushed.begin(), flushed.end(), st.st_dev) != flushed.end()) continue;
    if (::syncfs(fd_of(*file)) != 0) return std::unexpected(last_error());
    flushed.push_back(st.st_dev);
  }
  return {};
}

// Makes names created, renamed or removed in the folder durable, which syncing a file alone does
// not promise.
std::expected<void, std::error_code> sync_folder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(last_error());
  const FileHandle handle(fd);
  if (::fsync(fd_of(handle)) != 0) return std::unexpected(last_error());
  return {};
}

// The swap is atomic: others see either the old or the new file under `to`. Both paths must lie on
// the same file system.
std::expected<void, std::error_code> rename_replacing(const std::filesystem::path& from,
                                                      const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(last_error());
  return {};
}

std::expected<void, std::error_code> create_folders(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  // Only the error code is tested, because create_directories returns false when the folder
  // already exists, which counts as success here.
  if (ec) return std::unexpected(ec);
  return {};
}

std::expected<FileHandle, std::error_code> open_for_appending(const std::filesystem::path& path) {
  // O_APPEND moves to the current end before each write, so earlier content is not overwritten.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(last_error());
  return FileHandle(fd);
}

std::expected<FileHandle, std::error_code> open_to_continue(const std::filesystem::path& path) {
  // Not blocking: a pipe without a reader would otherwise hold the open.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0 && errno == ELOOP) return std::unexpected(not_regular_file_error());
  return continued(fd);
}

std::expected<void, std::error_code> truncate_file(const FileHandle& file, std::uint64_t size) {
  if (::ftruncate(fd_of(file), static_cast<off_t>(size)) != 0) return std::unexpected(last_error());
  return {};
}

// Removes a link rather than its target; handles already open on the file keep working.
std::expected<void, std::error_code> remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) return std::unexpected(last_error());
  return {};
}

std::expected<void, std::error_code> random_bytes(std::span<std::byte> buffer) {
  std::size_t done = 0;
  // getrandom may deliver fewer bytes than asked for, so the rest is requested until the buffer is
  // full.
  while (done < buffer.size()) {
    const ssize_t n = ::getrandom(buffer.data() + done, buffer.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::error_code access_denied_error() { return std::error_code(EACCES, std::system_category()); }

bool is_already_exists(const std::error_code& ec) {
  return ec.category() == std::system_category() && ec.value() == EEXIST;
}

}  // namespace dv::platform

#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>

namespace dv::platform {

std::vector<FileHolder> programs_holding(const std::filesystem::path& path) {
  std::vector<FileHolder> holders;
  std::error_code ec;
  const std::filesystem::path wanted = std::filesystem::weakly_canonical(path, ec);
  if (ec) return holders;
  const std::string self = std::to_string(::getpid());
  for (auto it = std::filesystem::directory_iterator("/proc", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string pid = it->path().filename().string();
    if (pid.empty() || !std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        pid == self) {
      continue;
    }
    std::error_code fd_ec;
    bool holds = false;
    for (auto fd = std::filesystem::directory_iterator(it->path() / "fd", fd_ec);
         !fd_ec && fd != std::filesystem::directory_iterator() && !holds; fd.increment(fd_ec)) {
      std::error_code link_ec;
      holds = std::filesystem::read_symlink(fd->path(), link_ec) == wanted && !link_ec;
    }
    if (!holds) continue;
    std::string name;
    if (auto comm = read_file_bytes(it->path() / "comm")) name = std::move(*comm);
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
    holders.push_back(FileHolder{std::move(name), static_cast<std::uint32_t>(std::stoul(pid))});
  }
  return holders;
}

std::expected<std::uint64_t, std::error_code> volume_free_space(const std::filesystem::path& folder) {
  struct statvfs info {};
  if (::statvfs(folder.c_str(), &info) != 0) return std::unexpected(std::error_code(errno, std::system_category()));
  // f_bavail leaves out the blocks kept for the superuser.
  return static_cast<std::uint64_t>(info.f_bavail) * static_cast<std::uint64_t>(info.f_frsize);
}

std::expected<StorageInfo, std::error_code> storage_info(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return std::unexpected(std::error_code(errno, std::system_category()));
  }
  StorageInfo info;
  info.device = static_cast<std::uint64_t>(st.st_dev);
  info.file = static_cast<std::uint64_t>(st.st_ino);
  info.links = static_cast<std::uint64_t>(st.st_nlink);
  info.allocated = static_cast<std::uint64_t>(st.st_blocks) * 512;  // st_blocks counts 512-byte units
  return info;
}

std::expected<void, std::error_code> clone_file(const std::filesystem::path& from,
                                                const std::filesystem::path& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (out < 0) {
    const int e = errno;
    ::close(in);
    return std::unexpected(std::error_code(e, std::system_category()));
  }
  const int r = ::ioctl(out, FICLONE, in);
  const int e = errno;
  ::close(in);
  ::close(out);
  if (r != 0) {
    ::unlink(to.c_str());
    return std::unexpected(std::error_code(e, std::system_category()));
  }
  return {};
}

std::expected<std::uint64_t, std::error_code> shared_allocation(const std::filesystem::path& path) {
  const FileHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!file.valid()) return std::unexpected(std::error_code(errno, std::system_category()));
  constexpr std::uint32_t kExtents = 256;
  alignas(fiemap) std::array<unsigned char, sizeof(fiemap) + kExtents * sizeof(fiemap_extent)>
      buffer{};
  auto* map = reinterpret_cast<fiemap*>(buffer.data());
  std::uint64_t shared = 0;
  std::uint64_t start = 0;
  for (;;) {
    buffer.fill(0);
    map->fm_start = start;
    map->fm_length = FIEMAP_MAX_OFFSET - start;
    map->fm_flags = FIEMAP_FLAG_SYNC;  // blocks not written yet have no place to be shared
    map->fm_extent_count = kExtents;
    if (::ioctl(fd_of(file), FS_IOC_FIEMAP, map) != 0) {
      const int e = errno;
      // A file system without extent maps shares nothing.
      if (e == EOPNOTSUPP || e == ENOTTY) return 0;
      return std::unexpected(std::error_code(e, std::system_category()));
    }
    if (map->fm_mapped_extents == 0) return shared;
    for (std::uint32_t i = 0; i < map->fm_mapped_extents; ++i) {
      const fiemap_extent& x = map->fm_extents[i];
      if ((x.fe_flags & FIEMAP_EXTENT_SHARED) != 0) shared += x.fe_length;
      start = x.fe_logical + x.fe_length;
      if ((x.fe_flags & FIEMAP_EXTENT_LAST) != 0) return shared;
    }
  }
}

std::expected<std::uint64_t, std::error_code> share_equal_ranges(
    const std::filesystem::path& from, const std::filesystem::path& to,
    std::span<const EqualRange> ranges) {
  const auto system_error = [](int e) { return std::error_code(e, std::system_category()); };
  const FileHandle in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!in.valid()) return std::unexpected(system_error(errno));
  // The system shares into a file open for writing only.
  const FileHandle out(::open(to.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
  if (!out.valid()) return std::unexpected(system_error(errno));
  struct stat st {};
  if (::fstat(fd_of(out), &st) != 0) return std::unexpected(system_error(errno));
  const std::uint64_t block = st.st_blksize > 0 ? static_cast<std::uint64_t>(st.st_blksize) : 4096;
  // Btrfs shares at most 16 MiB a request.
  constexpr std::uint64_t kPiece = 16ULL << 20;
  std::uint64_t shared = 0;
  for (const auto& r : ranges) {
    if (r.from_offset % block != r.to_offset % block) continue;
    const std::uint64_t skip = (block - r.to_offset % block) % block;
    if (r.length <= skip) continue;
    std::uint64_t to_at = r.to_offset + skip;
    std::uint64_t from_at = r.from_offset + skip;
    const std::uint64_t end = to_at + (r.length - skip) / block * block;
    while (to_at < end) {
      const std::uint64_t n = std::min(kPiece, end - to_at);
      // The request and its one destination, as the call lays them out.
      alignas(file_dedupe_range)
          std::array<unsigned char, sizeof(file_dedupe_range) + sizeof(file_dedupe_range_info)>
              buffer{};
      auto* q = reinterpret_cast<file_dedupe_range*>(buffer.data());
      q->src_offset = from_at;
      q->src_length = n;
      q->dest_count = 1;
      q->info[0].dest_fd = fd_of(out);
      q->info[0].dest_offset = to_at;
      if (::ioctl(fd_of(in), FIDEDUPERANGE, q) != 0) {
        // A file system without it answers at the first request; a later failure keeps what
        // was shared.
        if (shared == 0) return std::unexpected(system_error(errno));
        return shared;
      }
      if (q->info[0].status == FILE_DEDUPE_RANGE_SAME) shared += q->info[0].bytes_deduped;
      to_at += n;
      from_at += n;
    }
  }
  return shared;
}

}  // namespace dv::platform
