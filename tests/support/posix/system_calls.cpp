/*
 * Supplies the POSIX side of the test helpers: unique folders, their removal, environment
 * variables and a count of bytes read. Making a folder throws on failure, while removing one
 * ignores errors.
 */
#include "support/system_calls.h"

#include <stdlib.h>

#include <fstream>
#include <stdexcept>
#include <vector>

namespace dv::test::detail {

std::optional<std::filesystem::path> fixed_user_data_folder() { return std::nullopt; }

std::optional<std::uint64_t> bytes_read_by_this_process() {
  std::ifstream in("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  // Reads pairs of label and number; a file that cannot be opened ends the loop at once and gives
  // nothing. rchar counts bytes returned by read calls, even when no disk was touched.
  while (in >> key >> value) {
    if (key == "rchar:") return value;
  }
  return std::nullopt;
}

void remove_tree(const std::filesystem::path& folder) {
  std::error_code ec;
  // Read-only entries made by a test must not keep the folder alive.
  for (auto it = std::filesystem::recursive_directory_iterator(
           folder, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Changing permissions follows links and would alter a target outside the folder. Directories
    // get their rights before the iterator steps into them.
    if (!it->is_symlink()) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    }
  }
  std::filesystem::remove_all(folder, ec);
}

std::filesystem::path make_unique_folder(std::string_view prefix) {
  std::string pattern =
      (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  // mkdtemp replaces the X characters in place, so it needs a writable buffer ending in a null.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return buf.data();
}

std::optional<std::string> get_env(const std::string& name) {
  if (const char* value = ::getenv(name.c_str())) return value;
  return std::nullopt;
}

void set_env(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

}  // namespace dv::test::detail
