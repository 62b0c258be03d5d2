#pragma once
// Turns a folder of game files into the static release tree the launcher reads:
//   builds/duskvale/current/check                  {"version":V,"manifestDigest":D}
//   builds/duskvale/releases/V/D/fileList          the file list, whose SHA-256 is D
//   builds/duskvale/releases/V/D/static/<sha256>   every file's content, named by its digest,
//                                                  and the chunk index of every large file
//   builds/duskvale/chunks/<sha256>                the chunk store's packs: each large file's
//                                                  content, which its chunk index points into
//   builds/duskvale/history                        the tool's record of publications (see
//                                                  release_store.h)
// A published release is never overwritten, and "current" is switched last, by one rename. Each
// content is stored once: a content the tree holds already (an earlier release's file, a pack) is
// added as a hard link to it where the file system allows, else as a reflink, else as a copy.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.h"
#include "release_store.h"
#include "services/patching/chunking.h"

namespace dv::release {

struct PublishRequest {
  std::filesystem::path source;  // the game files as players must have them
  std::string version;           // two decimal numbers joined by "."
  std::filesystem::path root;    // the folder the static server serves
  bool make_current = true;      // switch current/check to this release
  // Files of at least this size are cut into chunks; 0 turns chunking off.
  std::uint64_t chunk_threshold = 1024 * 1024;
  patching::ChunkingParams chunking = patching::kDefaultChunking;
  // The time written into the history (now when not given).
  std::optional<std::chrono::system_clock::time_point> now{};
};

// A path the publish added to the tree (or replaced: current/check, the history), relative to
// the root: what an upload to a CDN or object store must send. `same_as` names a path of the tree
// before the publish with the same bytes (for a copy on the store's side instead of an upload).
struct AddedPath {
  std::string path;
  std::uint64_t bytes = 0;
  StoredAs how = StoredAs::kCopy;
  std::string same_as;
};

struct PublishResult {
  std::string manifest_digest;
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;  // the game's size
  std::filesystem::path release_dir;
  std::uint64_t chunked_files = 0;
  std::uint64_t disk_bytes = 0;  // what the publish took on the disk (blocks of new files and folders)
  std::vector<AddedPath> added;  // in the order an upload should send them (current/check last)
};

// Where a publish stands: `stage` is "hashing", "cutting" or "storing"; counts of that stage.
struct PublishProgress {
  std::string_view stage;
  std::uint64_t files_done = 0;
  std::uint64_t files_total = 0;
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_total = 0;
};
using PublishProgressSink = std::function<void(const PublishProgress&)>;

[[nodiscard]] Result<PublishResult> publish_release(const PublishRequest& request,
                                                    const PublishProgressSink& progress = {});

}  // namespace dv::release
