#pragma once
// Turns a folder of game files into the static release tree the launcher reads:
//   builds/duskvale/current/check                  {"version":V,"manifestDigest":D}
//   builds/duskvale/releases/V/D/fileList          the file list, whose SHA-256 is D
//   builds/duskvale/releases/V/D/static/<sha256>   every file's content, named by its digest,
//                                                  and the chunk index of every large file
//   builds/duskvale/chunks/<sha256>                packs of chunks, shared by all releases
//   builds/duskvale/chunks/catalog                 where each stored chunk lies (for this tool)
// A published release is never overwritten, and "current" is switched last, by one rename.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "lib/result.h"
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
};

struct PublishResult {
  std::string manifest_digest;
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  std::filesystem::path release_dir;
  std::uint64_t chunked_files = 0;
  std::uint64_t store_bytes = 0;  // the chunk store's size after this release
  std::uint64_t new_bytes = 0;    // chunk bytes this release added to the store
};

[[nodiscard]] Result<PublishResult> publish_release(
    const PublishRequest& request,
    const std::function<void(const std::string&)>& progress = [](const std::string&) {});

}  // namespace dv::release
