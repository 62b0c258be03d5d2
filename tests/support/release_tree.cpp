/*
 * Builds a release's texts in memory and writes them with the content files below a root folder.
 * The digests form a chain: each content digest stands in the file list, and the digest of that
 * list goes into the version information and the release folder's name. Changing one content byte
 * therefore changes them all.
 */
#include "support/release_tree.h"

#include <nlohmann/json.hpp>

#include "crypto/sha256.h"
#include "support/temp_dir.h"

namespace dv::test {

std::string file_list_json(const std::vector<ReleaseFileSpec>& files,
                           const std::vector<std::string>& directories) {
  // Keeps keys in insertion order, so the same input gives the same text and the same digest.
  nlohmann::ordered_json list;
  list["files"] = nlohmann::ordered_json::array();
  for (const auto& f : files) {
    const std::string digest = crypto::sha256_hex(f.content);
    list["files"].push_back({{"hashName", digest},
                             {"name", f.name},
                             {"checksum", digest},
                             {"partialChecksum", nullptr},
                             {"bytes", f.content.size()}});
  }
  list["directories"] = directories;
  return list.dump();
}

BuiltRelease write_release_tree(const std::filesystem::path& root, const std::string& version,
                                const std::vector<ReleaseFileSpec>& files,
                                const std::vector<std::string>& directories) {
  BuiltRelease built;
  // Serialized once: the string hashed here is the one written below, so the digest matches the
  // bytes on disk.
  built.file_list = file_list_json(files, directories);
  built.release = patching::Release{version, crypto::sha256_hex(built.file_list)};
  built.version_info = nlohmann::ordered_json{{"version", version},
                                              {"manifestDigest", built.release.manifest_digest}}
                           .dump();
  const auto builds = root / "builds" / "duskvale";
  write_file(builds / "current" / "check", built.version_info);
  const auto release_dir = builds / "releases" / version / built.release.manifest_digest;
  write_file(release_dir / "fileList", built.file_list);
  // Files with equal content share one path and rewrite the same bytes, though the list keeps an
  // entry for each.
  for (const auto& f : files) write_file(release_dir / "static" / crypto::sha256_hex(f.content), f.content);
  return built;
}

}  // namespace dv::test
