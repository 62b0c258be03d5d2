// What a verification pass costs against the system's own SHA-256 tools on the same files, in
// one run: a few large files (the release's GRF archives) and many small ones. The page cache is
// warmed first, so the figures compare hashing and file handling, not the disk.
//
//   bench_verification [--dir PATH] [--large-count 3] [--large-mib 512] [--small-count 20000]
//                      [--small-kib 4] [--rounds 3] [--keep]
//
// Reports, per set, the best wall time of --rounds runs of: our scan_game_files (the real pass:
// path rule, link checks, attributes, size, 128 KiB blocks through one SHA-256), `openssl dgst
// -sha256` and `sha256sum` over the same files (through xargs, cwd in the folder).

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "crypto/sha256.h"
#include "services/patching/verification.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Options {
  fs::path dir = fs::temp_directory_path() / "dv-bench-verification";
  int large_count = 3;
  std::uint64_t large_mib = 512;
  int small_count = 20000;
  std::uint64_t small_kib = 4;
  int rounds = 3;
  bool keep = false;
};

// Runs a program found through PATH to its end and returns its exit code, or -1 when a signal
// ended it. Standard input comes from stdin_file, where xargs finds the names; output goes to
// /dev/null, so no terminal slows the tool down.
int run(const std::vector<std::string>& argv, const fs::path& cwd, const fs::path& stdin_file) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, stdin_file.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // File actions run in the order they were added: stdin_file is opened before the change of
  // folder, so a relative --dir still resolves against the folder the benchmark was started in.
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
    std::fprintf(stderr, "cannot start %s\n", args[0]);
    std::exit(2);
  }
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Fills the file from a 512 KiB block (65536 words of 8 bytes), refilled for each write and cut
// short at the last one. A 4 KiB file thus takes 65536 numbers from rng but writes 4096 bytes.
void write_random(const fs::path& path, std::uint64_t size, std::mt19937_64& rng) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<std::uint64_t> block(1 << 16);
  std::uint64_t left = size;
  while (left > 0) {
    for (auto& w : block) w = rng();
    const std::uint64_t n = std::min<std::uint64_t>(left, block.size() * 8);
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    left -= n;
  }
}

struct Set {
  std::string label;
  std::vector<dv::patching::GameFile> files;
  fs::path list_file;  // one relative name per line, for xargs
  std::uint64_t bytes = 0;
};

Set make_set(const Options& o, const std::string& label, int count, std::uint64_t size,
             const std::string& prefix, int per_folder) {
  Set set;
  set.label = label;
  // The seed depends on count and size only, so an empty folder gets the same contents on every
  // run with the same options.
  std::mt19937_64 rng(static_cast<std::uint64_t>(count) * 7919 + size);
  set.list_file = o.dir / (label + ".list");
  std::ofstream list(set.list_file);
  for (int i = 0; i < count; ++i) {
    // With 1000 files per folder and the prefix data/d, file 1234 becomes data/d1/f1234.bin. Names
    // hold no blanks or quotes, which xargs would interpret, and are relative because run starts
    // the tools inside the game folder.
    const std::string name = prefix + std::to_string(i / per_folder) + "/f" + std::to_string(i) + ".bin";
    const fs::path path = o.dir / "games/duskvale" / name;
    // A file of the right size is kept whatever it holds: measure takes the digests from the files
    // afterwards, so they fit.
    if (!fs::exists(path) || fs::file_size(path) != size) write_random(path, size, rng);
    list << name << "\n";
    set.bytes += size;
    set.files.push_back(dv::patching::GameFile{"", name, "", std::nullopt, size});
  }
  return set;
}

void warm(const Set& set, const fs::path& game) {
  std::vector<char> buffer(1 << 20);
  for (const auto& f : set.files) {
    std::ifstream in(game / f.name, std::ios::binary);
    // The last, partial read puts the stream in its fail state but still delivers bytes, hence the
    // gcount test. A 4096 byte file passes once with 4096 bytes, then the next read yields 0 and
    // ends the loop.
    while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
    }
  }
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Times the three ways of hashing in turn within each round, so a slow spell of the machine tends
// to hit them all. Missing checksums are stored in the set, so it is not const.
void measure(const Options& o, Set& set) {
  const fs::path game = o.dir / "games/duskvale";
  // Real digests, so the pass reads every file completely and finds nothing changed.
  for (auto& f : set.files) {
    if (f.checksum.empty()) {
      auto digest = dv::patching::hash_file(game / f.name);
      if (!digest) {
        std::fprintf(stderr, "%s\n", digest.error().c_str());
        std::exit(2);
      }
      f.checksum = *digest;
    }
  }
  warm(set, game);
  double ours = 1e9, openssl = 1e9, sha256sum = 1e9;
  for (int r = 0; r < o.rounds; ++r) {
    auto start = Clock::now();
    const auto scan = dv::patching::scan_game_files(game, set.files);
    ours = std::min(ours, seconds_since(start));
    // The clock has been read already, so this check adds nothing to the figure. A pass that
    // reports differences did not do the intended work.
    if (!scan || !scan->missing.empty() || !scan->changed.empty()) {
      std::fprintf(stderr, "verification pass failed\n");
      std::exit(2);
    }
    start = Clock::now();
    run({"xargs", "openssl", "dgst", "-sha256"}, game, set.list_file);
    openssl = std::min(openssl, seconds_since(start));
    start = Clock::now();
    run({"xargs", "sha256sum"}, game, set.list_file);
    sha256sum = std::min(sha256sum, seconds_since(start));
  }
  const double mib = static_cast<double>(set.bytes) / (1024.0 * 1024.0);
  const double n = static_cast<double>(set.files.size());
  std::printf("%s: %zu files, %.0f MiB, best of %d\n", set.label.c_str(), set.files.size(), mib, o.rounds);
  std::printf("  %-22s %8.3f s  %8.1f MiB/s  %9.0f files/s\n", "scan_game_files", ours, mib / ours, n / ours);
  std::printf("  %-22s %8.3f s  %8.1f MiB/s  %9.0f files/s\n", "openssl dgst -sha256", openssl,
              mib / openssl, n / openssl);
  std::printf("  %-22s %8.3f s  %8.1f MiB/s  %9.0f files/s\n", "sha256sum", sha256sum, mib / sha256sum,
              n / sha256sum);
  // Throughput is the inverse of time over the same bytes, so the ratio is turned round: 1.5 s for
  // openssl against 2.0 s for ours gives 75 %.
  std::printf("  ours vs openssl: %.1f %% of its throughput; vs sha256sum: %.1f %%\n",
              100.0 * openssl / ours, 100.0 * sha256sum / ours);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Moves i onto the value it returns, so the loop goes on behind it; --keep takes no value and
    // does not call it.
    const auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--dir") o.dir = next();
    else if (a == "--large-count") o.large_count = std::stoi(next());
    else if (a == "--large-mib") o.large_mib = std::stoull(next());
    else if (a == "--small-count") o.small_count = std::stoi(next());
    else if (a == "--small-kib") o.small_kib = std::stoull(next());
    else if (a == "--rounds") o.rounds = std::stoi(next());
    else if (a == "--keep") o.keep = true;
    else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    }
  }
  fs::create_directories(o.dir / "games/duskvale");
  // The shifts turn MiB and KiB into bytes: 512 << 20 is 536870912 and 4 << 10 is 4096. The
  // default small set fills 20 folders.
  Set large = make_set(o, "large", o.large_count, o.large_mib << 20, "grf", 1000);
  Set small = make_set(o, "small", o.small_count, o.small_kib << 10, "data/d", 1000);
  measure(o, large);
  measure(o, small);
  if (!o.keep) fs::remove_all(o.dir);
  return 0;
}
