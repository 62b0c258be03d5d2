#include "platform/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/paths.h"

namespace dv::platform {
namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

Result<std::filesystem::path> cache_root() {
  if (auto xdg = environment_value("XDG_CACHE_HOME"); xdg && !xdg->empty() && xdg->front() == '/') {
    return std::filesystem::path(*xdg);
  }
  if (auto home = environment_value("HOME"); home && !home->empty() && home->front() == '/') {
    return std::filesystem::path(*home) / ".cache";
  }
  return fail("The user's cache folder is unknown (neither XDG_CACHE_HOME nor HOME is set).");
}

// Makes `dir` if missing (mode 0700) and insists it is a real folder of this user that nobody
// else may write to, so nobody can swap files under us.
Result<> ensure_owner_folder(const std::filesystem::path& dir) {
  // An existing entry is accepted here because mkdir leaves it untouched; the checks below decide
  // whether it is usable.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail("Could not create the folder " + dir.string() + ": " + last_error().message());
  }
  struct stat st {};
  // lstat describes a symbolic link itself, so a link under this name fails the S_ISDIR test even
  // if it points to a proper folder.
  if (::lstat(dir.c_str(), &st) != 0) {
    return fail("Could not inspect the folder " + dir.string() + ": " + last_error().message());
  }
  // Mode 0755 passes and 0775 fails, since only the write bits of group and others count.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return fail("The folder " + dir.string() +
                " is not a private folder of this user; remove it and try again.");
  }
  return {};
}

}  // namespace

Result<std::filesystem::path> private_folder_base(std::string_view app_folder) {
  auto root = cache_root();
  if (!root) return fail(root.error());
  return *root / std::string(app_folder);
}

Result<std::filesystem::path> make_private_folder(std::string_view app_folder,
                                                  std::string_view prefix) {
  auto root = cache_root();
  if (!root) return fail(root.error());
  std::error_code ec;
  std::filesystem::create_directories(*root, ec);
  if (ec) return fail("Could not create the folder " + root->string() + ": " + ec.message());
  const auto base = *root / std::string(app_folder);
  if (auto r = ensure_owner_folder(base); !r) return fail(r.error());

  std::string templ = (base / (std::string(prefix) + "XXXXXX")).string();
  // mkdtemp overwrites the six X characters in place, so it needs a writable, NUL-terminated copy.
  std::vector<char> buffer(templ.begin(), templ.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) == nullptr) {  // mkdtemp makes the folder with mode 0700
    return fail("Could not create a private folder in " + base.string() + ": " +
                last_error().message());
  }
  return std::filesystem::path(buffer.data());
}

std::expected<FileHandle, std::error_code> create_private_file(const std::filesystem::path& path) {
  // O_EXCL with O_CREAT makes an existing name fail with EEXIST, even when it is a dangling link.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(last_error());
  return FileHandle(fd);
}

std::expected<void, std::error_code> make_owner_executable(const std::filesystem::path& path) {
  if (::chmod(path.c_str(), 0700) != 0) return std::unexpected(last_error());
  return {};
}

}  // namespace dv::platform
