#pragma once
// Turns a folder of game files into the static release tree the launcher reads:
//   builds/duskvale/current/check                  {"version":V,"manifestDigest":D}
//   builds/duskvale/releases/V/D/fileList          the file list, whose SHA-256 is D
//   builds/duskvale/releases/V/D/static/<sha256>   every file's content, named by its digest
// A published release is never overwritten, and "current" is switched last, by one rename.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "lib/result.h"

namespace dv::release {

struct PublishRequest {
  std::filesystem::path source;  // the game files as players must have them
  std::string version;           // two decimal numbers joined by "."
  std::filesystem::path root;    // the folder the static server serves
  bool make_current = true;      // switch current/check to this release
};

struct PublishResult {
  std::string manifest_digest;
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  std::filesystem::path release_dir;
};

[[nodiscard]] Result<PublishResult> publish_release(
    const PublishRequest& request,
    const std::function<void(const std::string&)>& progress = [](const std::string&) {});

}  // namespace dv::release
