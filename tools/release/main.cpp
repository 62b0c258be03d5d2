// duskvale-release: publishes a folder of game files as a release the launcher can install.

#include <cstdio>
#include <iostream>
#include <string>

#include "release_builder.h"

namespace {

// Printed to standard output for --help, and to standard error when an argument is unknown or a
// required one is missing.
constexpr const char* kUsage = R"(Usage: duskvale-release --source DIR --version X.Y --out ROOT [--no-current]

Writes the static release tree that the launcher reads under ROOT/builds/duskvale/:
  current/check                  the version information (switched last, by one rename)
  releases/X.Y/DIGEST/fileList   the file list; DIGEST is its SHA-256
  releases/X.Y/DIGEST/static/H   every file's content, named by its SHA-256
A version that is already published is never overwritten. A folder whose file list the launcher
would refuse (reserved names, clashing paths, no game.exe or DATA.INI, ...) is refused.
Serve ROOT over HTTPS with any static server or CDN and point PATCHING_URL at it.

Files of at least 1 MiB are also cut into content-defined chunks (16/64/256 KiB minimum/average/
maximum): the chunks the store lacks are added to ROOT/builds/duskvale/chunks/, and each such
file's chunk index is published with the release, so a launcher downloads only what changed.

  --no-current          publish the release without making it current
  --no-chunks           publish whole files only
  --chunk-threshold N   cut files of at least N bytes (default 1048576)
  --chunk-sizes A/B/C   minimum/average/maximum chunk size in bytes (B a power of two)
)";

}  // namespace

// Exits with 0 after publishing or --help, 1 when publishing fails and 2 for wrong arguments.
// Options are applied from left to right, so a later one wins: --no-chunks followed by
// --chunk-threshold 5000 cuts files again.
int main(int argc, char** argv) {
  dv::release::PublishRequest request;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Takes the next argument and moves i onto it, so the loop's own step then passes over it.
    // With "--out dist", i goes from --out to dist, and the loop continues after dist. Whatever
    // follows is taken as the value, even if it looks like an option.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << a << " needs a value\n";
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--help" || a == "-h") {
      std::cout << kUsage;
      return 0;
    } else if (a == "--source") {
      request.source = value();
    } else if (a == "--version") {
      request.version = value();
    } else if (a == "--out") {
      request.root = value();
    } else if (a == "--no-current") {
      request.make_current = false;
    } else if (a == "--no-chunks") {
      // publish_release opens the chunk store only for a threshold above zero.
      request.chunk_threshold = 0;
    } else if (a == "--chunk-threshold") {
      request.chunk_threshold = std::stoull(value());
    } else if (a == "--chunk-sizes") {
      const std::string v = value();
      unsigned long mn = 0, av = 0, mx = 0;
      // All three numbers must be read: "16384/65536" fills two and is refused. Whether the sizes
      // are usable is decided later, in publish_release.
      if (std::sscanf(v.c_str(), "%lu/%lu/%lu", &mn, &av, &mx) != 3) {
        std::cerr << "--chunk-sizes needs MIN/AVG/MAX\n";
        return 2;
      }
      request.chunking = {static_cast<std::uint32_t>(mn), static_cast<std::uint32_t>(av),
                          static_cast<std::uint32_t>(mx)};
    } else {
      std::cerr << "unknown argument: " << a << "\n\n" << kUsage;
      return 2;
    }
  }
  if (request.source.empty() || request.version.empty() || request.root.empty()) {
    std::cerr << kUsage;
    return 2;
  }
  // Progress goes to standard error, which leaves standard output to the summary of the finished
  // release.
  auto r = dv::release::publish_release(request, [](const std::string& line) {
    std::cerr << line << '\n';
  });
  if (!r) {
    std::cerr << "duskvale-release: " << r.error() << '\n';
    return 1;
  }
  std::cout << "published " << request.version << "/" << r->manifest_digest << ": " << r->files
            << " files, " << r->bytes << " bytes\n";
  // Left out when no file was cut, either because chunking is off or because every file is below
  // the threshold.
  if (r->chunked_files > 0) {
    std::cout << "chunked " << r->chunked_files << " files; chunk store " << r->store_bytes
              << " bytes, " << r->new_bytes << " bytes new in this release\n";
  }
  return 0;
}
