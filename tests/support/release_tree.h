#pragma once
// Writes a release as the patch server publishes it, below a folder that a test server serves:
// builds/duskvale/current/check, builds/duskvale/releases/V/D/fileList and the content files
// under .../static/ named by their SHA-256.

#include <filesystem>
#include <string>
#include <vector>

#include "services/patching/release_manifest.h"

namespace dv::test {

struct ReleaseFileSpec {
  std::string name;     // as the file list names it
  std::string content;
};

struct BuiltRelease {
  patching::Release release;
  std::string file_list;      // the file list body exactly as served
  std::string version_info;   // the version information body exactly as served
};

// Content files are named by the lower-case digest of their content; the list is written
// compactly with the files in the given order.
BuiltRelease write_release_tree(const std::filesystem::path& root, const std::string& version,
                                const std::vector<ReleaseFileSpec>& files,
                                const std::vector<std::string>& directories = {"/"});

// The file list body for these files (hashName = checksum = digest of the content).
[[nodiscard]] std::string file_list_json(const std::vector<ReleaseFileSpec>& files,
                                         const std::vector<std::string>& directories = {"/"});

}  // namespace dv::test
