// duskvale-release: publishes a folder of game files as a release the launcher can install.

#include <iostream>
#include <string>

#include "release_builder.h"

namespace {

constexpr const char* kUsage = R"(Usage: duskvale-release --source DIR --version X.Y --out ROOT [--no-current]

Writes the static release tree that the launcher reads under ROOT/builds/duskvale/:
  current/check                  the version information (switched last, by one rename)
  releases/X.Y/DIGEST/fileList   the file list; DIGEST is its SHA-256
  releases/X.Y/DIGEST/static/H   every file's content, named by its SHA-256
A version that is already published is never overwritten. A folder whose file list the launcher
would refuse (reserved names, clashing paths, no game.exe or DATA.INI, ...) is refused.
Serve ROOT over HTTPS with any static server or CDN and point PATCHING_URL at it.

  --no-current   publish the release without making it current
)";

}  // namespace

int main(int argc, char** argv) {
  dv::release::PublishRequest request;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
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
    } else {
      std::cerr << "unknown argument: " << a << "\n\n" << kUsage;
      return 2;
    }
  }
  if (request.source.empty() || request.version.empty() || request.root.empty()) {
    std::cerr << kUsage;
    return 2;
  }
  auto r = dv::release::publish_release(request, [](const std::string& line) {
    std::cerr << line << '\n';
  });
  if (!r) {
    std::cerr << "duskvale-release: " << r.error() << '\n';
    return 1;
  }
  std::cout << "published " << request.version << "/" << r->manifest_digest << ": " << r->files
            << " files, " << r->bytes << " bytes\n";
  return 0;
}
