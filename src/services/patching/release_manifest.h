#pragma once
// The patch server's two documents (the version information and the file list) as typed records,
// their strict readers, and the manifest cache record a successful run leaves in the game folder.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.h"

namespace dv::patching {

// The version information document: names the release and authenticates its file list.
struct Release {
  std::string version;
  std::string manifest_digest;  // SHA-256 of the file list body, hexadecimal in either case

  friend bool operator==(const Release&, const Release&) = default;
};

// Names a large file's chunk index (its content lies under the release's static/ folder like any
// file's content); a launcher that does not know chunks ignores this member.
struct ChunkIndexRef {
  std::string checksum;  // SHA-256 of the index, hexadecimal in either case
  std::uint64_t bytes = 0;

  friend bool operator==(const ChunkIndexRef&, const ChunkIndexRef&) = default;
};

// One file of a release.
struct GameFile {
  std::string hash_name;  // last URL segment of the content request
  std::string name;       // path relative to the game folder, "/" or "\" as separator
  std::string checksum;   // SHA-256 of the content, hexadecimal in either case
  std::optional<std::string> partial_checksum;  // absent and null are the same
  std::uint64_t bytes = 0;

  friend bool operator==(const GameFile&, const GameFile&) = default;
};

// The file list document.
struct RemoteFileListPayload {
  std::vector<GameFile> files;
  std::vector<std::string> directories;  // absent means none; "/" is the game folder itself

  friend bool operator==(const RemoteFileListPayload&, const RemoteFileListPayload&) = default;
};

// Strict readers: one JSON object, a member given twice or of the wrong type is an error,
// members we do not know are skipped. The error is a short description naming the position,
// e.g. "expected a string for member `version` at line 1 column 12".
[[nodiscard]] Result<Release> parse_release(std::string_view json);
// The optional `mirrors` member of the version information: the strings of the list, unchecked
// (the run checks each address). A member that is not a list, and every element that is not a
// string, is skipped with a log record: mirrors never make the release unreadable.
[[nodiscard]] std::vector<std::string> parse_release_mirrors(std::string_view json);
// The entries' `chunkIndex` members ({"checksum": ..., "bytes": ...}) by the entry's `name` as
// received; kept beside the list, never written to the manifest cache.
using ChunkIndexRefs = std::map<std::string, ChunkIndexRef>;

[[nodiscard]] Result<RemoteFileListPayload> parse_file_list(std::string_view json,
                                                            ChunkIndexRefs* chunk_indexes = nullptr);

// The release identifier: version, "/", manifest digest, as received.
[[nodiscard]] std::string release_identifier(const Release& release);

// "manifest_cache.dkv": compact JSON, members sorted at every level, schema 1.
inline constexpr std::string_view kManifestCacheName = "manifest_cache.dkv";
[[nodiscard]] std::string manifest_cache_bytes(const Release& release,
                                               const RemoteFileListPayload& list);

}  // namespace dv::patching
