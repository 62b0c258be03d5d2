/*
 * Turns a folder into sorted text that a test can compare before and after an action: one function
 * takes the names directly inside it, the other walks the whole tree with contents. Both sort
 * because directory iteration has no defined order, and both throw when the folder cannot be
 * opened.
 */
#include "support/folder_listing.h"

#include <algorithm>

#include "support/temp_dir.h"

namespace dv::test {
namespace {

// UTF-8 on every system (path::string() uses the narrow code page on Windows).
std::string utf8(const std::filesystem::path& path) {
  const auto text = path.u8string();
  return {reinterpret_cast<const char*>(text.data()), text.size()};
}

}  // namespace

std::vector<std::string> folder_entries(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(utf8(entry.path().filename()));
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string folder_snapshot(const std::filesystem::path& root) {
  std::vector<std::string> lines;
  for (auto it = std::filesystem::recursive_directory_iterator(root);
       it != std::filesystem::recursive_directory_iterator(); ++it) {
    std::string line = utf8(it->path());
    // Links are asked about first, since is_regular_file follows them and would record the
    // target's content.
    if (it->is_symlink()) {
      line += " -> " + utf8(std::filesystem::read_symlink(it->path()));
    } else if (it->is_regular_file()) {
      line += " = " + read_file(it->path());
    } else if (it->is_directory()) {
      line += "/";
    }
    lines.push_back(std::move(line));
  }
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

}  // namespace dv::test
