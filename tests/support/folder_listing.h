#pragma once
// What a folder holds, for tests that must prove nothing was left behind or changed.

#include <filesystem>
#include <string>
#include <vector>

namespace dv::test {

// The names of a folder's entries, sorted.
[[nodiscard]] std::vector<std::string> folder_entries(const std::filesystem::path& folder);

// Every entry below root with its kind and content (links by their target), one per line, sorted.
[[nodiscard]] std::string folder_snapshot(const std::filesystem::path& root);

}  // namespace dv::test
