#include "platform/files.h"

#include <algorithm>
#include <climits>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <cstddef>
#include <vector>

#include "platform/errors.h"
#include "platform/windows/system.h"

#include <bcrypt.h>
#include <restartmanager.h>
#include <winternl.h>

namespace dv::platform {

namespace {

HANDLE handle_of(const FileHandle& file) { return reinterpret_cast<HANDLE>(file.native()); }

FileHandle adopt(HANDLE h) { return FileHandle(reinterpret_cast<NativeHandle>(h)); }

// Others may read, write, rename and delete what we have open, as they could on Linux.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// ERROR_STOPPED_ON_SYMLINK ("The create operation stopped after reaching a symbolic link"),
// which mingw's headers lack: the refusal of a reparse point met while opening, the counterpart
// of ELOOP for O_NOFOLLOW.
constexpr DWORD kStoppedOnLink = 681;
std::error_code link_error() { return win::error(kStoppedOnLink); }

bool is_reparse(DWORD attributes) { return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0; }

EntryInfo info_of(DWORD attributes, std::uint64_t size) {
  EntryInfo info;
  if (is_reparse(attributes)) {
    info.kind = EntryKind::kLink;
  } else if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    info.kind = EntryKind::kDirectory;
  } else if ((attributes & FILE_ATTRIBUTE_DEVICE) == 0) {
    info.kind = EntryKind::kRegularFile;
  }
  info.size = size;
  info.writable = (attributes & FILE_ATTRIBUTE_READONLY) == 0;
  return info;
}

// The attributes through the basic information class alone: GetFileInformationByHandle also asks
// for the volume's serial number, which costs a round trip to a device process under Wine (about
// 2 ms, for every component of every path checked).
std::expected<DWORD, std::error_code> attributes_of_handle(HANDLE h) {
  FILE_BASIC_INFO data{};
  if (::GetFileInformationByHandleEx(h, FileBasicInfo, &data, sizeof data) == 0) {
    return std::unexpected(win::last_error());
  }
  return data.FileAttributes;
}

// Whether the entry is a reparse point, asked in both ways the systems answer: through the
// handle opened with FILE_FLAG_OPEN_REPARSE_POINT (the reparse point itself on Windows, so a
// link swapped in after a name check is still seen) and by name (Wine follows a link made on
// the host even with that flag, and shows it as a reparse point only to the attribute query).
std::expected<DWORD, std::error_code> checked_attributes(HANDLE h, const std::wstring& name) {
  auto by_handle = attributes_of_handle(h);
  if (!by_handle) return by_handle;
  if (is_reparse(*by_handle)) return std::unexpected(link_error());
  const DWORD by_name = ::GetFileAttributesW(name.c_str());
  if (by_name != INVALID_FILE_ATTRIBUTES && is_reparse(by_name)) {
    return std::unexpected(link_error());
  }
  return *by_handle;
}

// Opens the entry itself (never what a reparse point names) and refuses it when it is one.
std::expected<FileHandle, std::error_code> open_refusing_link(const std::wstring& name,
                                                              DWORD access, DWORD disposition,
                                                              DWORD flags) {
  HANDLE h = ::CreateFileW(name.c_str(), access, kShareAll, nullptr, disposition,
                           flags | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(win::last_error());
  FileHandle file = adopt(h);
  if (auto a = checked_attributes(h, name); !a) return std::unexpected(a.error());
  return file;
}

// The components of a long path after its root: \\?\C:\a\b gives the prefixes \\?\C:\a and
// \\?\C:\a\b; \\?\UNC\server\share\a gives \\?\UNC\server\share\a.
std::vector<std::wstring> component_prefixes(const std::wstring& long_name) {
  std::size_t start = 4;  // after \\?\ .
  if (long_name.compare(0, 8, L"\\\\?\\UNC\\") == 0) {
    // Skip the server and the share: they are the root.
    start = long_name.find(L'\\', 8);
    if (start != std::wstring::npos) start = long_name.find(L'\\', start + 1);
    if (start == std::wstring::npos) return {};
    ++start;
  } else {
    const auto root_end = long_name.find(L'\\', 4);
    if (root_end == std::wstring::npos) return {};
    start = root_end + 1;
  }
  std::vector<std::wstring> out;
  std::size_t pos = start;
  while (pos < long_name.size()) {
    auto cut = long_name.find(L'\\', pos);
    if (cut == std::wstring::npos) cut = long_name.size();
    if (cut > pos) out.push_back(long_name.substr(0, cut));
    pos = cut + 1;
  }
  return out;
}

}  // namespace

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  if (this != &other) {
    if (valid()) ::CloseHandle(handle_of(*this));
    handle_ = other.release();
  }
  return *this;
}

FileHandle::~FileHandle() {
  if (valid()) ::CloseHandle(handle_of(*this));
}

std::expected<EntryInfo, std::error_code> entry_info(const std::filesystem::path& path) {
  // Describes a reparse point itself, never what it names.
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (::GetFileAttributesExW(win::long_path(path).c_str(), GetFileExInfoStandard, &data) == 0) {
    return std::unexpected(win::last_error());
  }
  const std::uint64_t size =
      (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32U) | data.nFileSizeLow;
  return info_of(data.dwFileAttributes, size);
}

bool is_not_found(const std::error_code& ec) {
  if (ec.category() != system_error_category()) {
    return ec == std::errc::no_such_file_or_directory;
  }
  switch (static_cast<DWORD>(ec.value())) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return true;
    default:
      return false;
  }
}

std::expected<std::string, std::error_code> read_file_bytes(const std::filesystem::path& path) {
  auto file = open_for_reading(path);
  if (!file) return std::unexpected(file.error());
  std::string out;
  std::vector<std::byte> buffer(65536);
  while (true) {
    auto n = read_some(*file, buffer);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    out.append(reinterpret_cast<const char*>(buffer.data()), *n);
  }
  return out;
}

std::expected<std::string, std::error_code> read_regular_file(const std::filesystem::path& path) {
  // Opening never waits on Windows; the entry itself is opened (never what a reparse point
  // names) and its type read from the handle before anything is read.
  const std::wstring name = win::long_path(path);
  HANDLE h = ::CreateFileW(name.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(win::last_error());
  const FileHandle file = adopt(h);
  if (::GetFileType(h) != FILE_TYPE_DISK) return std::unexpected(not_regular_file_error());
  const auto attributes = checked_attributes(h, name);
  if (!attributes) {
    if (is_link_on_path(attributes.error())) return std::unexpected(not_regular_file_error());
    return std::unexpected(attributes.error());
  }
  if ((*attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0) {
    return std::unexpected(not_regular_file_error());
  }
  std::string out;
  std::vector<std::byte> buffer(65536);
  while (true) {
    auto n = read_some(file, buffer);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    out.append(reinterpret_cast<const char*>(buffer.data()), *n);
  }
  return out;
}

std::expected<std::vector<FolderEntry>, std::error_code> list_folder(
    const std::filesystem::path& folder) {
  // Windows cannot refuse a link as the listed folder in the same step; the callers have checked
  // the path for links already.
  const std::wstring pattern = win::long_path(folder) + L"\\*";
  WIN32_FIND_DATAW data{};
  HANDLE find = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch,
                                   nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (find == INVALID_HANDLE_VALUE) {
    const DWORD code = ::GetLastError();
    // A path through a file is a missing folder, as ENOTDIR is on Linux.
    if (code == ERROR_DIRECTORY) return std::unexpected(win::error(ERROR_PATH_NOT_FOUND));
    return std::unexpected(win::error(code));
  }
  std::vector<FolderEntry> out;
  do {
    const std::wstring_view name(data.cFileName);
    if (name == L"." || name == L"..") continue;
    EntryKind kind = EntryKind::kRegularFile;
    if (is_reparse(data.dwFileAttributes)) {
      kind = EntryKind::kLink;
    } else if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      kind = EntryKind::kDirectory;
    } else if ((data.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) != 0) {
      kind = EntryKind::kOther;
    }
    out.push_back(FolderEntry{win::narrow(name), kind});
  } while (::FindNextFileW(find, &data) != 0);
  const DWORD code = ::GetLastError();
  ::FindClose(find);
  if (code != ERROR_NO_MORE_FILES) return std::unexpected(win::error(code));
  return out;
}

std::expected<FileHandle, std::error_code> open_lock_file(const std::filesystem::path& path) {
  // Deletion is not shared: with delete sharing, a deletion with POSIX semantics (the default of
  // NTFS since Windows 10 1903) removes the name while the lock is held, and a second launcher
  // then creates and locks a new file of that name.
  const std::wstring name = win::long_path(path);
  HANDLE h = ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(win::last_error());
  FileHandle file = adopt(h);
  if (auto a = checked_attributes(h, name); !a) return std::unexpected(a.error());
  return file;
}

std::expected<void, std::error_code> try_lock_whole_file(const FileHandle& file) {
  OVERLAPPED from_start{};  // offset 0
  if (::LockFileEx(handle_of(file), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0,
                   MAXDWORD, MAXDWORD, &from_start) == 0) {
    return std::unexpected(win::last_error());
  }
  return {};
}

std::expected<FileHandle, std::error_code> create_new_file(const std::filesystem::path& path) {
  // CREATE_NEW fails on any existing entry, a reparse point included; nothing is ever opened.
  // DELETE is shared so that the stage file can be renamed over its target while still open.
  HANDLE h = ::CreateFileW(win::long_path(path).c_str(), GENERIC_WRITE, kShareAll, nullptr,
                           CREATE_NEW, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_OPEN_REPARSE_POINT,
                           nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(win::last_error());
  return adopt(h);
}

std::expected<FileHandle, std::error_code> open_for_reading(const std::filesystem::path& path) {
  return open_refusing_link(win::long_path(path), GENERIC_READ, OPEN_EXISTING,
                            FILE_FLAG_SEQUENTIAL_SCAN);
}

std::expected<FileHandle, std::error_code> open_without_links(const std::filesystem::path& path,
                                                              bool attributes_only) {
  const std::wstring name = win::long_path(path);
  const auto prefixes = component_prefixes(name);
  if (prefixes.empty()) return std::unexpected(win::error(ERROR_INVALID_NAME));
  // Every folder on the way stays open, without sharing deletion, until the entry itself is
  // open: while held it can be neither renamed nor replaced by a link, and a folder that holds
  // an entry cannot be turned into a reparse point in place.
  std::vector<win::Handle> held;
  held.reserve(prefixes.size() - 1);
  for (std::size_t i = 0; i + 1 < prefixes.size(); ++i) {
    win::Handle folder(::CreateFileW(prefixes[i].c_str(), FILE_READ_ATTRIBUTES,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                     nullptr));
    if (!folder.valid()) return std::unexpected(win::last_error());
    const auto attributes = checked_attributes(folder.get(), prefixes[i]);
    if (!attributes) return std::unexpected(attributes.error());
    if ((*attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      return std::unexpected(win::error(ERROR_PATH_NOT_FOUND));  // as Windows says for a file
    }
    held.push_back(std::move(folder));
  }
  // A folder is opened too (for its attributes); reading one then fails as it does on Linux.
  return open_refusing_link(name, attributes_only ? FILE_READ_ATTRIBUTES : GENERIC_READ,
                            OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS |
                                (attributes_only ? 0 : FILE_FLAG_SEQUENTIAL_SCAN));
}

// --- the game folder's folders, held -------------------------------------------------------------
//
// Windows has no single call that opens a path while refusing every reparse point on the way, so
// a check by name (or an open of every folder from the drive's root down, for each file, in each
// pass) costs one system call per component per file and leaves a window between the check and
// the use. A FolderTree instead opens the game folder once (walking down from below the volume's
// root, each folder held until the next is open and checked) and every folder below it once, as
// it is first needed, and holds them for the whole run:
// - Each folder is opened as itself (FILE_OPEN_REPARSE_POINT: a junction, a symbolic link or a
//   mount point is opened, never followed) and refused when it is a reparse point. Held without
//   sharing deletion, it can be neither renamed nor deleted while the run lasts, so it cannot be
//   replaced by a junction or a link, and a folder with an entry cannot become a reparse point in
//   place.
// - Every entry is opened relative to its folder's handle (OBJECT_ATTRIBUTES.RootDirectory), so
//   what happens above the game folder or to any name on the way cannot change what is opened,
//   and the entry itself is opened as a reparse point and refused through its handle when it is
//   one. The link rule so holds for the whole run by construction, not by checks by name, and an
//   entry costs one open.
// - OBJ_DONT_REPARSE (Windows 10 1803 and later) would make one open refuse every reparse point
//   on a whole path, but it stops at drive letters (links inside Windows' object namespace) and
//   Wine ignores it; the relative opens work everywhere.
// - Wine follows a link made on the host even with FILE_OPEN_REPARSE_POINT and shows it as a
//   reparse point only to the attribute query by its full name (not to one relative to a folder's
//   handle), so each folder is also asked by its full name, once per folder and run, and so is
//   the entry whose kind is asked (kind_of).
// - What goes through it: both verification passes, the stage files (created relative to their
//   folder, renamed by handle relative to the target's folder, removed by handle), the partial
//   downloads (created and reopened relative to their folder, then committed and removed like a
//   stage file), the sweep of what a killed run left (each folder listed through its handle and
//   every entry removed as itself relative to it, so a junction among stage files goes as the
//   junction and what it names is never touched), the present copy a chunked update reads, and
//   the launcher's own files in the game folder (DATA.INI, the records, the player's GRF list).
// The lock file and the launcher's own files outside the game folder do not go through here.

namespace {

constexpr NTSTATUS kStatusNotADirectory = static_cast<NTSTATUS>(0xC0000103);
constexpr NTSTATUS kStatusFileIsADirectory = static_cast<NTSTATUS>(0xC00000BA);

// Below, with the rename by name.
std::expected<bool, std::error_code> rename_open_file_posix(HANDLE file, HANDLE root,
                                                            std::wstring_view target);
bool set_temporary(HANDLE file, bool temporary);

// ntdll's calls, looked up once: linking ntdll's import library would let its copies of C
// runtime functions stand in for the C runtime's own.
struct NtCalls {
  using CreateFile = NTSTATUS(NTAPI*)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES, PIO_STATUS_BLOCK,
                                      PLARGE_INTEGER, ULONG, ULONG, ULONG, ULONG, PVOID, ULONG);
  using StatusToError = ULONG(NTAPI*)(NTSTATUS);
  CreateFile create_file = nullptr;
  StatusToError status_to_error = nullptr;
};

const NtCalls& nt() {
  static const NtCalls calls = [] {
    NtCalls c;
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");  // in every process
    c.create_file = reinterpret_cast<NtCalls::CreateFile>(
        reinterpret_cast<void*>(::GetProcAddress(ntdll, "NtCreateFile")));
    c.status_to_error = reinterpret_cast<NtCalls::StatusToError>(
        reinterpret_cast<void*>(::GetProcAddress(ntdll, "RtlNtStatusToDosError")));
    return c;
  }();
  return calls;
}

std::error_code nt_error(NTSTATUS status) {
  // A path through a file is a missing folder, as ENOTDIR is on Linux.
  if (status == kStatusNotADirectory) return win::error(ERROR_PATH_NOT_FOUND);
  return win::error(nt().status_to_error(status));
}

// A name relative to a folder's handle, for the NT calls.
struct RelativeName {
  UNICODE_STRING text{};
  OBJECT_ATTRIBUTES attributes{};
  RelativeName(HANDLE folder, std::wstring_view name) {
    text.Buffer = const_cast<PWSTR>(name.data());
    text.Length = static_cast<USHORT>(name.size() * sizeof(WCHAR));
    text.MaximumLength = text.Length;
    InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE, folder, nullptr);
  }
};

// Opens (FILE_OPEN) or creates (FILE_CREATE) `name` in `folder` as the entry itself (a reparse
// point is opened, never followed); a failure is the system's status.
std::expected<win::Handle, NTSTATUS> open_relative_status(HANDLE folder, std::wstring_view name,
                                                          ACCESS_MASK access, ULONG share,
                                                          ULONG options, ULONG disposition = FILE_OPEN,
                                                          ULONG attributes = 0) {
  RelativeName relative(folder, name);
  IO_STATUS_BLOCK io{};
  HANDLE h = nullptr;
  const NTSTATUS status =
      nt().create_file(&h, access | SYNCHRONIZE, &relative.attributes, &io, nullptr, attributes,
                       share, disposition,
                       options | FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT |
                           FILE_OPEN_FOR_BACKUP_INTENT,
                       nullptr, 0);
  if (status < 0) return std::unexpected(status);
  return win::Handle(h);
}

// The same with the failure as an error.
std::expected<win::Handle, std::error_code> open_relative(HANDLE folder, std::wstring_view name,
                                                          ACCESS_MASK access, ULONG share,
                                                          ULONG options, ULONG disposition = FILE_OPEN,
                                                          ULONG attributes = 0) {
  auto opened = open_relative_status(folder, name, access, share, options, disposition, attributes);
  if (!opened) return std::unexpected(nt_error(opened.error()));
  return std::move(*opened);
}

// The attributes of an entry asked by its full name (a reparse point's own).
std::expected<DWORD, std::error_code> attributes_by_name(const std::wstring& name) {
  const DWORD attributes = ::GetFileAttributesW(name.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_DIRECTORY) return std::unexpected(win::error(ERROR_PATH_NOT_FOUND));
    return std::unexpected(win::error(code));
  }
  return attributes;
}

// The full name of the first `count` components below `root`.
std::wstring full_name(const std::wstring& root, const std::vector<std::wstring_view>& parts,
                       std::size_t count) {
  std::wstring name = root;
  for (std::size_t i = 0; i < count; ++i) {
    if (name.empty() || name.back() != L'\\') name += L'\\';
    name += parts[i];
  }
  return name;
}

// The access and sharing of a held folder: listed and passed through, never deleted or renamed
// by anyone while held.
constexpr ACCESS_MASK kFolderAccess = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES;
constexpr ULONG kFolderShare = FILE_SHARE_READ | FILE_SHARE_WRITE;

std::wstring upper(std::wstring text) {
  if (!text.empty()) ::CharUpperBuffW(text.data(), static_cast<DWORD>(text.size()));
  return text;
}

}  // namespace

struct FolderTree::Held {
  std::wstring root;  // the long path of the root folder
  std::mutex mutex;
  std::mutex listing;  // a folder handle keeps one listing's place: one listing at a time
  bool root_tried = false;
  std::error_code root_error;
  // The relative path of each held folder in upper case ("" for the root) -> its handle.
  std::unordered_map<std::wstring, win::Handle> folders;

  // The root, opened once: walked down from below the volume's root, each folder held until the
  // next one is open and checked, then only the root kept.
  std::expected<HANDLE, std::error_code> root_folder() {
    if (root_tried) {
      if (root_error) return std::unexpected(root_error);
      return folders.at(L"").get();
    }
    root_tried = true;
    const auto prefixes = component_prefixes(root);
    if (prefixes.empty()) {
      root_error = win::error(ERROR_INVALID_NAME);
      return std::unexpected(root_error);
    }
    win::Handle previous;
    for (const std::wstring& prefix : prefixes) {
      win::Handle folder(::CreateFileW(prefix.c_str(), kFolderAccess | SYNCHRONIZE, kFolderShare,
                                       nullptr, OPEN_EXISTING,
                                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                       nullptr));
      if (!folder.valid()) {
        root_error = win::last_error();
        return std::unexpected(root_error);
      }
      const auto attributes = checked_attributes(folder.get(), prefix);
      if (!attributes) {
        root_error = attributes.error();
        return std::unexpected(root_error);
      }
      if ((*attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        root_error = win::error(ERROR_PATH_NOT_FOUND);
        return std::unexpected(root_error);
      }
      previous = std::move(folder);
    }
    const HANDLE h = previous.get();
    folders.emplace(L"", std::move(previous));
    return h;
  }

  // The folder made of the first `count` components, each opened relative to its parent once.
  // A folder that is missing now is not remembered: the run may create it.
  std::expected<HANDLE, std::error_code> folder_of(const std::vector<std::wstring_view>& parts,
                                                   std::size_t count) {
    const std::lock_guard lock(mutex);
    auto parent = root_folder();
    if (!parent) return parent;
    std::wstring key;
    for (std::size_t i = 0; i < count; ++i) {
      if (i > 0) key += L'\\';
      key += upper(std::wstring(parts[i]));
      if (const auto it = folders.find(key); it != folders.end()) {
        parent = it->second.get();
        continue;
      }
      auto folder = open_relative(*parent, parts[i], kFolderAccess, kFolderShare,
                                  FILE_DIRECTORY_FILE);
      if (!folder) return std::unexpected(folder.error());
      const auto by_handle = attributes_of_handle(folder->get());
      if (!by_handle) return std::unexpected(by_handle.error());
      const auto by_name = attributes_by_name(full_name(root, parts, i + 1));
      if (is_reparse(*by_handle) || (by_name && is_reparse(*by_name))) {
        return std::unexpected(link_error());
      }
      const HANDLE h = folder->get();
      folders.emplace(key, std::move(*folder));
      parent = h;
    }
    return *parent;
  }
};

FolderTree::FolderTree(std::filesystem::path root)
    : root_(std::move(root)), held_(std::make_unique<Held>()) {
  held_->root = win::long_path(root_);
}

FolderTree::~FolderTree() = default;

namespace {

// The components of `path` below `root` (both long paths), or nothing when it is not below it.
std::optional<std::vector<std::wstring_view>> components_below(std::wstring_view root,
                                                               std::wstring_view path) {
  while (!root.empty() && root.back() == L'\\') root.remove_suffix(1);
  if (path.size() <= root.size() + 1 || path[root.size()] != L'\\' ||
      ::CompareStringOrdinal(path.data(), static_cast<int>(root.size()), root.data(),
                             static_cast<int>(root.size()), TRUE) != CSTR_EQUAL) {
    return std::nullopt;
  }
  std::vector<std::wstring_view> parts;
  std::wstring_view rest = path.substr(root.size() + 1);
  while (!rest.empty()) {
    const auto cut = rest.find(L'\\');
    const auto part = rest.substr(0, cut);
    if (part.empty() || part == L"." || part == L"..") return std::nullopt;
    parts.push_back(part);
    if (cut == std::wstring_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  if (parts.empty()) return std::nullopt;
  return parts;
}

}  // namespace

namespace {

// The components of the folder `path` below `root`: none for the root itself.
std::optional<std::vector<std::wstring_view>> folder_below(std::wstring_view root,
                                                           std::wstring_view path) {
  while (!root.empty() && root.back() == L'\\') root.remove_suffix(1);
  while (path.size() > root.size() && path.back() == L'\\') path.remove_suffix(1);
  if (path.size() == root.size() &&
      ::CompareStringOrdinal(path.data(), static_cast<int>(path.size()), root.data(),
                             static_cast<int>(root.size()), TRUE) == CSTR_EQUAL) {
    return std::vector<std::wstring_view>{};
  }
  return components_below(root, path);
}

}  // namespace

std::expected<FileHandle, std::error_code> FolderTree::open(const std::filesystem::path& path,
                                                            bool attributes_only) const {
  const std::wstring name = win::long_path(path);
  const auto parts = components_below(held_->root, name);
  if (!parts) return std::unexpected(win::error(ERROR_INVALID_NAME));
  auto folder = held_->folder_of(*parts, parts->size() - 1);
  if (!folder) return std::unexpected(folder.error());
  // A folder is opened too (for its attributes); reading one then fails as it does on Linux.
  auto entry = open_relative(*folder, parts->back(),
                             attributes_only ? FILE_READ_ATTRIBUTES : (GENERIC_READ | FILE_READ_ATTRIBUTES),
                             kShareAll, attributes_only ? 0 : FILE_SEQUENTIAL_ONLY);
  if (!entry) return std::unexpected(entry.error());
  const auto attributes = attributes_of_handle(entry->get());
  if (!attributes) return std::unexpected(attributes.error());
  if (is_reparse(*attributes)) return std::unexpected(link_error());
  return adopt(entry->release());
}

std::expected<EntryKind, std::error_code> FolderTree::kind_of(const std::filesystem::path& path) const {
  const std::wstring name = win::long_path(path);
  const auto parts = components_below(held_->root, name);
  if (!parts) return std::unexpected(win::error(ERROR_INVALID_NAME));
  auto folder = held_->folder_of(*parts, parts->size() - 1);
  if (!folder) return std::unexpected(folder.error());
  const auto attributes = attributes_by_name(full_name(held_->root, *parts, parts->size()));
  if (!attributes) return std::unexpected(attributes.error());
  return info_of(*attributes, 0).kind;
}

std::expected<FileHandle, std::error_code> FolderTree::create_new_file(
    const std::filesystem::path& path) const {
  const std::wstring name = win::long_path(path);
  const auto parts = components_below(held_->root, name);
  if (!parts) return platform::create_new_file(path);
  auto folder = held_->folder_of(*parts, parts->size() - 1);
  if (!folder) return std::unexpected(folder.error());
  // FILE_CREATE fails on any existing entry, a reparse point included. DELETE: renamed and
  // removed through this handle; everything shared, as a stage file made by name.
  auto file = open_relative(*folder, parts->back(),
                            GENERIC_WRITE | DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                            kShareAll, FILE_NON_DIRECTORY_FILE, FILE_CREATE,
                            FILE_ATTRIBUTE_TEMPORARY);
  if (!file) return std::unexpected(file.error());
  return adopt(file->release());
}

std::expected<void, std::error_code> FolderTree::rename_replacing(
    const FileHandle& file, const std::filesystem::path& from, const std::filesystem::path& to) const {
  const std::wstring target = win::long_path(to);
  const auto parts = components_below(held_->root, target);
  if (!parts) return platform::rename_replacing(from, to);
  auto folder = held_->folder_of(*parts, parts->size() - 1);
  if (!folder) return std::unexpected(folder.error());
  const HANDLE h = handle_of(file);
  if (!set_temporary(h, false)) return std::unexpected(win::last_error());
  auto by_handle = rename_open_file_posix(h, *folder, parts->back());
  if (by_handle && *by_handle) return {};
  std::error_code ec;
  if (!by_handle) {
    ec = by_handle.error();
  } else if (::MoveFileExW(win::long_path(from).c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING) != 0) {
    return {};
  } else {
    ec = win::last_error();
  }
  (void)set_temporary(h, true);
  return std::unexpected(ec);
}

std::expected<void, std::error_code> FolderTree::remove_open_file(
    FileHandle file, const std::filesystem::path& path) const {
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = TRUE;
  if (::SetFileInformationByHandle(handle_of(file), FileDispositionInfo, &disposition,
                                   sizeof disposition) != 0) {
    return {};  // gone when the handle closes, below
  }
  file = FileHandle();
  return platform::remove_file(path);
}

std::expected<FileHandle, std::error_code> FolderTree::open_to_continue(
    const std::filesystem::path& path) const {
  const std::wstring name = win::long_path(path);
  const auto parts = components_below(held_->root, name);
  if (!parts) return platform::open_to_continue(path);
  auto folder = held_->folder_of(*parts, parts->size() - 1);
  if (!folder) return std::unexpected(folder.error());
  // Read and written, renamed and removed through this handle, as a stage file it made. A folder
  // does not open as a file (Wine opens what a host link names: a linked folder is refused so).
  auto entry = open_relative_status(*folder, parts->back(),
                                    FILE_READ_DATA | FILE_WRITE_DATA | FILE_APPEND_DATA |
                                        FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | DELETE,
                                    kShareAll, FILE_NON_DIRECTORY_FILE);
  if (!entry) {
    if (entry.error() == kStatusFileIsADirectory) {
      return std::unexpected(not_regular_file_error());
    }
    return std::unexpected(nt_error(entry.error()));
  }
  const auto attributes = attributes_of_handle(entry->get());
  if (!attributes) return std::unexpected(attributes.error());
  if ((*attributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0 ||
      ::GetFileType(entry->get()) != FILE_TYPE_DISK) {
    return std::unexpected(not_regular_file_error());
  }
  // Every write goes to the end, as with the other system's O_APPEND.
  LARGE_INTEGER end{};
  if (::SetFilePointerEx(entry->get(), LARGE_INTEGER{}, &end, FILE_END) == 0) {
    return std::unexpected(win::last_error());
  }
  return adopt(entry->release());
}

std::expected<void, std::error_code> FolderTree::remove_entries(
    const std::filesystem::path& folder,
    const std::function<bool(const FolderEntry&)>& pick) const {
  const std::wstring name = win::long_path(folder);
  const auto parts = folder_below(held_->root, name);
  if (!parts) return std::unexpected(win::error(ERROR_INVALID_NAME));
  auto handle = held_->folder_of(*parts, parts->size());
  if (!handle) return std::unexpected(handle.error());
  // The listing through the held folder's own handle: the entries and their attributes as the
  // folder holds them (a reparse point is shown as one, whatever it names).
  std::vector<FolderEntry> entries;
  {
    const std::lock_guard lock(held_->listing);
    std::vector<std::uint64_t> buffer(8192);  // 64 KiB, aligned for the records
    FILE_INFO_BY_HANDLE_CLASS kind = FileFullDirectoryRestartInfo;
    while (true) {
      if (::GetFileInformationByHandleEx(*handle, kind, buffer.data(),
                                         static_cast<DWORD>(buffer.size() * sizeof(std::uint64_t))) == 0) {
        const DWORD code = ::GetLastError();
        if (code == ERROR_NO_MORE_FILES) break;
        return std::unexpected(win::error(code));
      }
      kind = FileFullDirectoryInfo;
      const auto* at = reinterpret_cast<const std::byte*>(buffer.data());
      while (true) {
        const auto* record = reinterpret_cast<const FILE_FULL_DIR_INFO*>(at);
        const std::wstring_view entry_name(record->FileName, record->FileNameLength / sizeof(WCHAR));
        if (entry_name != L"." && entry_name != L"..") {
          entries.push_back(FolderEntry{win::narrow(entry_name), info_of(record->FileAttributes, 0).kind});
        }
        if (record->NextEntryOffset == 0) break;
        at += record->NextEntryOffset;
      }
    }
  }
  for (const FolderEntry& entry : entries) {
    if (entry.kind == EntryKind::kDirectory || !pick(entry)) continue;
    // The entry itself (a reparse point is opened, never followed), removed through its handle,
    // so that nothing else of that name, and nothing a link names, can go instead.
    const std::wstring wide = win::widen(entry.name);
    auto opened = open_relative(*handle, wide, DELETE | FILE_READ_ATTRIBUTES, kShareAll, 0);
    if (!opened) continue;
    const auto attributes = attributes_of_handle(opened->get());
    // A folder that is no reparse point is never removed: one put there since the listing, or
    // (Wine) the folder a host link names, which Wine opens instead of the link.
    if (!attributes ||
        ((*attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && !is_reparse(*attributes))) {
      continue;
    }
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    (void)::SetFileInformationByHandle(opened->get(), FileDispositionInfo, &disposition,
                                       sizeof disposition);
  }
  return {};
}

bool is_link_on_path(const std::error_code& ec) {
  return ec.category() == system_error_category() && ec.value() == static_cast<int>(kStoppedOnLink);
}

bool opens_without_links_in_one_step() { return false; }

std::expected<EntryInfo, std::error_code> handle_info(const FileHandle& file) {
  const auto attributes = attributes_of_handle(handle_of(file));
  if (!attributes) return std::unexpected(attributes.error());
  FILE_STANDARD_INFO standard{};
  if (::GetFileInformationByHandleEx(handle_of(file), FileStandardInfo, &standard, sizeof standard) == 0) {
    return std::unexpected(win::last_error());
  }
  EntryInfo info = info_of(*attributes, static_cast<std::uint64_t>(standard.EndOfFile.QuadPart));
  if (info.kind == EntryKind::kRegularFile && ::GetFileType(handle_of(file)) != FILE_TYPE_DISK) {
    info.kind = EntryKind::kOther;
  }
  return info;
}

// The read-ahead is asked for when a file is opened for reading (FILE_FLAG_SEQUENTIAL_SCAN).
void advise_sequential(const FileHandle&) {}

std::expected<std::size_t, std::error_code> read_some(const FileHandle& file,
                                                      std::span<std::byte> buffer) {
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 1U << 30U));
  DWORD got = 0;
  if (::ReadFile(handle_of(file), buffer.data(), want, &got, nullptr) == 0) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_HANDLE_EOF || code == ERROR_BROKEN_PIPE) return 0;
    return std::unexpected(win::error(code));
  }
  return got;
}

std::expected<std::size_t, std::error_code> read_at(const FileHandle& file, std::uint64_t offset,
                                                    std::span<std::byte> buffer) {
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 1U << 30U));
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFU);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32U);
  DWORD got = 0;
  if (::ReadFile(handle_of(file), buffer.data(), want, &got, &at) == 0) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_HANDLE_EOF) return 0;
    return std::unexpected(win::error(code));
  }
  return got;
}

std::expected<void, std::error_code> write_all(const FileHandle& file, std::string_view bytes) {
  while (!bytes.empty()) {
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1U << 30U));
    DWORD done = 0;
    if (::WriteFile(handle_of(file), bytes.data(), want, &done, nullptr) == 0) {
      return std::unexpected(win::last_error());
    }
    bytes.remove_prefix(done);
  }
  return {};
}

// Windows has no call that starts the write-back of a range without waiting for it; the cache
// manager writes dirty pages on its own within seconds.
void start_write_back(const FileHandle&, std::uint64_t, std::uint64_t) {}

std::expected<void, std::error_code> sync_file(const FileHandle& file) {
  if (::FlushFileBuffers(handle_of(file)) == 0) return std::unexpected(win::last_error());
  return {};
}

std::expected<void, std::error_code> sync_files(std::span<const FileHandle* const> files) {
  for (const FileHandle* file : files) {
    if (auto r = sync_file(*file); !r) return r;
  }
  return {};
}

// A rename within a volume is a change of the folder's entries, which NTFS records in its
// journal: after a crash the name is the old file's or the new one's, never a mix. Windows offers
// programs no flush of a folder's entries (MOVEFILE_WRITE_THROUGH concerns only a move that
// copies and deletes, across volumes, which rename_replacing never makes).
std::expected<void, std::error_code> sync_folder(const std::filesystem::path&) { return {}; }

namespace {

// FileRenameInfoEx of FILE_INFO_BY_HANDLE_CLASS and its flags (Windows 10 1809 and later), which
// mingw's headers define only for a newer _WIN32_WINNT than this program targets.
constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
constexpr DWORD kRenameReplaceIfExists = 0x1;
constexpr DWORD kRenamePosixSemantics = 0x2;

// The layout of FILE_RENAME_INFO with its Flags member (a union with ReplaceIfExists).
struct RenameInfoEx {
  DWORD flags;
  HANDLE root;
  DWORD name_bytes;
  WCHAR name[1];
};

// The answers of a system or a file system that has no rename with POSIX semantics (Windows
// before 1809, FAT volumes, network shares; Wine 8 answers STATUS_NOT_IMPLEMENTED).
bool posix_rename_unsupported(DWORD code) {
  return code == ERROR_INVALID_PARAMETER || code == ERROR_INVALID_FUNCTION ||
         code == ERROR_NOT_SUPPORTED || code == ERROR_CALL_NOT_IMPLEMENTED;
}

// Renames an open file (opened with DELETE access) to `target`, relative to the folder `root`
// when one is given, replacing an existing target. True when done; false where the system or
// the file system has no rename with POSIX semantics, for the caller's fallback.
std::expected<bool, std::error_code> rename_open_file_posix(HANDLE file, HANDLE root,
                                                            std::wstring_view target) {
  // With POSIX semantics the name moves at once even while others have the old target open
  // (sharing deletion): they keep reading the old file. MoveFileExW's replacing rename instead
  // fails with access denied while any other handle is open on the target.
  const std::size_t name_bytes = target.size() * sizeof(WCHAR);
  std::vector<std::byte> buffer(offsetof(RenameInfoEx, name) + name_bytes + sizeof(WCHAR));
  auto* info = reinterpret_cast<RenameInfoEx*>(buffer.data());
  info->flags = kRenameReplaceIfExists | kRenamePosixSemantics;
  info->root = root;
  info->name_bytes = static_cast<DWORD>(name_bytes);
  std::copy(target.begin(), target.end(), info->name);
  if (::SetFileInformationByHandle(file, kFileRenameInfoEx, info,
                                   static_cast<DWORD>(buffer.size())) != 0) {
    return true;
  }
  const DWORD code = ::GetLastError();
  if (posix_rename_unsupported(code)) return false;
  return std::unexpected(win::error(code));
}

// Sets or clears the temporary attribute through the handle (a stage file has it until it is
// committed).
bool set_temporary(HANDLE file, bool temporary) {
  FILE_BASIC_INFO basic{};
  if (::GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic) == 0) return false;
  basic.FileAttributes = temporary ? (basic.FileAttributes | FILE_ATTRIBUTE_TEMPORARY)
                                   : (basic.FileAttributes & ~DWORD{FILE_ATTRIBUTE_TEMPORARY});
  if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  return ::SetFileInformationByHandle(file, FileBasicInfo, &basic, sizeof basic) != 0;
}

}  // namespace

std::expected<void, std::error_code> rename_replacing(const std::filesystem::path& from,
                                                      const std::filesystem::path& to) {
  const std::wstring source = win::long_path(from);
  const std::wstring target = win::long_path(to);
  win::Handle file(::CreateFileW(source.c_str(), DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                                 kShareAll, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file.valid()) return std::unexpected(win::last_error());
  if (!set_temporary(file.get(), false)) return std::unexpected(win::last_error());
  auto by_handle = rename_open_file_posix(file.get(), nullptr, target);
  if (by_handle && *by_handle) return {};
  std::error_code ec;
  if (!by_handle) {
    ec = by_handle.error();
  } else {
    // MoveFileExW opens the source itself; ours goes first so that no file system sees two
    // openers asking for deletion.
    file.reset();
    if (::MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING) != 0) return {};
    ec = win::last_error();
  }
  if (file.valid()) {
    (void)set_temporary(file.get(), true);
  } else {
    (void)::SetFileAttributesW(source.c_str(), FILE_ATTRIBUTE_TEMPORARY);
  }
  return std::unexpected(ec);
}

std::expected<void, std::error_code> create_folders(const std::filesystem::path& path) {
  const std::wstring name = win::long_path(path);
  if (name.empty()) return std::unexpected(win::error(ERROR_PATH_NOT_FOUND));
  const auto prefixes = component_prefixes(name);
  // From the deepest folder upwards until one exists, then downwards creating the rest.
  std::size_t missing_from = prefixes.size();
  while (missing_from > 0) {
    const DWORD a = ::GetFileAttributesW(prefixes[missing_from - 1].c_str());
    if (a != INVALID_FILE_ATTRIBUTES) {
      if ((a & FILE_ATTRIBUTE_DIRECTORY) == 0) return std::unexpected(win::error(ERROR_ALREADY_EXISTS));
      break;
    }
    const DWORD code = ::GetLastError();
    if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND) {
      return std::unexpected(win::error(code));
    }
    --missing_from;
  }
  for (std::size_t i = missing_from; i < prefixes.size(); ++i) {
    if (::CreateDirectoryW(prefixes[i].c_str(), nullptr) != 0) continue;
    const DWORD code = ::GetLastError();
    // Made meanwhile by someone else: fine when it is a folder.
    const DWORD a = ::GetFileAttributesW(prefixes[i].c_str());
    if (code == ERROR_ALREADY_EXISTS && a != INVALID_FILE_ATTRIBUTES &&
        (a & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      continue;
    }
    return std::unexpected(win::error(code));
  }
  return {};
}

std::expected<FileHandle, std::error_code> open_for_appending(const std::filesystem::path& path) {
  HANDLE h = ::CreateFileW(win::long_path(path).c_str(), FILE_APPEND_DATA, kShareAll, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(win::last_error());
  return adopt(h);
}

std::expected<FileHandle, std::error_code> open_to_continue(const std::filesystem::path& path) {
  const std::wstring name = win::long_path(path);
  // Without FILE_FLAG_BACKUP_SEMANTICS a folder does not open; the reparse point itself opens
  // and is refused.
  HANDLE h = ::CreateFileW(name.c_str(), FILE_APPEND_DATA | FILE_WRITE_DATA | FILE_READ_ATTRIBUTES,
                           kShareAll, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD code = ::GetLastError();
    const DWORD a = ::GetFileAttributesW(name.c_str());
    if (code == ERROR_ACCESS_DENIED && a != INVALID_FILE_ATTRIBUTES &&
        (a & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      return std::unexpected(not_regular_file_error());
    }
    return std::unexpected(win::error(code));
  }
  FileHandle file = adopt(h);
  const auto attributes = checked_attributes(h, name);
  if (!attributes) return std::unexpected(not_regular_file_error());
  if ((*attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 || ::GetFileType(h) != FILE_TYPE_DISK) {
    return std::unexpected(not_regular_file_error());
  }
  // Appending: every write goes to the end, as with the other system's O_APPEND.
  LARGE_INTEGER end{};
  if (::SetFilePointerEx(h, LARGE_INTEGER{}, &end, FILE_END) == 0) {
    return std::unexpected(win::last_error());
  }
  return file;
}

std::expected<void, std::error_code> truncate_file(const FileHandle& file, std::uint64_t size) {
  FILE_END_OF_FILE_INFO info{};
  info.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
  if (::SetFileInformationByHandle(handle_of(file), FileEndOfFileInfo, &info, sizeof info) == 0) {
    return std::unexpected(win::last_error());
  }
  LARGE_INTEGER end{};
  if (::SetFilePointerEx(handle_of(file), LARGE_INTEGER{}, &end, FILE_END) == 0) {
    return std::unexpected(win::last_error());
  }
  return {};
}

std::expected<void, std::error_code> remove_file(const std::filesystem::path& path) {
  if (::DeleteFileW(win::long_path(path).c_str()) == 0) return std::unexpected(win::last_error());
  return {};
}

std::expected<void, std::error_code> random_bytes(std::span<std::byte> buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    const ULONG n = static_cast<ULONG>(std::min<std::size_t>(buffer.size() - done, ULONG_MAX));
    const LONG status =
        ::BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(buffer.data() + done), n,
                          BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status < 0) return std::unexpected(win::error(ERROR_GEN_FAILURE));
    done += n;
  }
  return {};
}

std::error_code access_denied_error() { return win::error(ERROR_ACCESS_DENIED); }

bool is_already_exists(const std::error_code& ec) {
  return ec.category() == system_error_category() &&
         (ec.value() == ERROR_FILE_EXISTS || ec.value() == ERROR_ALREADY_EXISTS);
}

}  // namespace dv::platform

namespace dv::platform {

std::expected<StorageInfo, std::error_code> storage_info(const std::filesystem::path& path) {
  HANDLE h = ::CreateFileW(win::long_path(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
                           nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(win::last_error());
  const FileHandle file = adopt(h);
  BY_HANDLE_FILE_INFORMATION data{};
  FILE_STANDARD_INFO standard{};
  if (::GetFileInformationByHandle(h, &data) == 0 ||
      ::GetFileInformationByHandleEx(h, FileStandardInfo, &standard, sizeof standard) == 0) {
    return std::unexpected(win::last_error());
  }
  StorageInfo info;
  info.device = data.dwVolumeSerialNumber;
  info.file = (static_cast<std::uint64_t>(data.nFileIndexHigh) << 32U) | data.nFileIndexLow;
  info.links = data.nNumberOfLinks;
  info.allocated = static_cast<std::uint64_t>(standard.AllocationSize.QuadPart);
  return info;
}

std::vector<FileHolder> programs_holding(const std::filesystem::path& path) {
  std::vector<FileHolder> holders;
  DWORD session = 0;
  WCHAR key[CCH_RM_SESSION_KEY + 1] = {};
  if (::RmStartSession(&session, 0, key) != ERROR_SUCCESS) return holders;
  // The Restart Manager takes the plain full name, not the long-path form.
  std::error_code ec;
  const std::wstring name = std::filesystem::absolute(path, ec).wstring();
  LPCWSTR names[] = {name.c_str()};
  std::vector<RM_PROCESS_INFO> found(4);
  if (!ec && ::RmRegisterResources(session, 1, names, 0, nullptr, 0, nullptr) == ERROR_SUCCESS) {
    for (int tries = 0; tries < 4; ++tries) {
      UINT needed = 0;
      UINT count = static_cast<UINT>(found.size());
      DWORD reasons = 0;
      const DWORD r = ::RmGetList(session, &needed, &count, found.data(), &reasons);
      if (r == ERROR_MORE_DATA) {
        found.resize(needed);  // the list grew meanwhile: ask again with room for it
        continue;
      }
      if (r == ERROR_SUCCESS) {
        const DWORD self = ::GetCurrentProcessId();
        for (UINT i = 0; i < count && i < found.size(); ++i) {
          if (found[i].Process.dwProcessId == self) continue;
          holders.push_back(FileHolder{win::narrow(found[i].strAppName), found[i].Process.dwProcessId});
        }
      }
      break;
    }
  }
  ::RmEndSession(session);
  return holders;
}

std::expected<std::uint64_t, std::error_code> volume_free_space(const std::filesystem::path& folder) {
  // A folder name, with the trailing backslash a share's name needs.
  std::wstring name = win::long_path(folder);
  if (name.empty() || name.back() != L'\\') name.push_back(L'\\');
  ULARGE_INTEGER available{};
  if (::GetDiskFreeSpaceExW(name.c_str(), &available, nullptr, nullptr) == 0) {
    return std::unexpected(win::last_error());
  }
  return static_cast<std::uint64_t>(available.QuadPart);
}

// Block cloning exists only on ReFS volumes (FSCTL_DUPLICATE_EXTENTS_TO_FILE); the release tool
// runs on NTFS here, where a hard link or a copy serves.
std::expected<void, std::error_code> clone_file(const std::filesystem::path&,
                                                const std::filesystem::path&) {
  return std::unexpected(win::error(ERROR_NOT_SUPPORTED));
}

// NTFS shares no blocks between files; ReFS's block clones are not told apart here.
std::expected<std::uint64_t, std::error_code> shared_allocation(const std::filesystem::path&) {
  return 0;
}

// ReFS can clone ranges (FSCTL_DUPLICATE_EXTENTS_TO_FILE) but compares nothing first, and a
// release tree is kept on a server's file system; NTFS shares no ranges.
std::expected<std::uint64_t, std::error_code> share_equal_ranges(const std::filesystem::path&,
                                                                 const std::filesystem::path&,
                                                                 std::span<const EqualRange>) {
  return std::unexpected(win::error(ERROR_NOT_SUPPORTED));
}

}  // namespace dv::platform
