// Chunked updates on a GRF-shaped archive: what a content-defined chunking with given parameters,
// fixed 1 MiB chunks and whole files would download for three new releases of the archive, how
// large the chunk index is, and how fast the release tool cuts (one core, digests included).
//
//   bench_chunking --dir DIR [--mib 1024] [--params 16384/65536/262144 ...] [--explain 1]
//                  [--spread N]
//
// DIR receives base.grf and the three new releases (overwrite.grf, insert.grf, append.grf) when
// they are not there yet; the same files feed bench/chunked/run.sh.

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "crypto/sha256.h"
#include "services/patching/chunking.h"

namespace {

namespace fs = std::filesystem;
using dv::patching::ChunkCut;
using dv::patching::ChunkingParams;

constexpr std::uint64_t kMiB = 1024 * 1024;

// Entries of a GRF-shaped archive: most bytes are compressed blobs (random-looking), about a fifth
// are uncompressed bitmap-like entries (a flat background with shaded shapes, rows of palette
// indices).
class ArchiveWriter {
 public:
  explicit ArchiveWriter(std::uint64_t seed) : rng_(seed) {}

  std::string entry() {
    if (rng_() % 5 != 0) {
      std::string blob(2048 + rng_() % (254 * 1024), '\0');
      fill_random(blob);
      return blob;
    }
    const std::size_t w = std::size_t{64} << (rng_() % 3), h = std::size_t{64} << (rng_() % 3);
    std::string bmp(54 + 1024 + w * h, '\0');
    bmp[0] = 'B';
    bmp[1] = 'M';
    std::string palette(1024, '\0');
    fill_random(palette);
    bmp.replace(54, 1024, palette);
    char* px = bmp.data() + 54 + 1024;
    for (int shape = 0, n = 3 + static_cast<int>(rng_() % 10); shape < n; ++shape) {
      const std::size_t cx = rng_() % w, cy = rng_() % h, r = 4 + rng_() % (w / 3);
      const auto colour = static_cast<unsigned>(rng_() % 255 + 1);
      for (std::size_t y = cy > r ? cy - r : 0; y < std::min(h, cy + r); ++y) {
        for (std::size_t x = cx > r ? cx - r : 0; x < std::min(w, cx + r); ++x) {
          px[y * w + x] = static_cast<char>(colour + (x + y) / 5 + rng_() % 3);
        }
      }
    }
    return bmp;
  }

  void fill_random(std::string& s) {
    std::size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
      const std::uint64_t v = rng_();
      std::memcpy(s.data() + i, &v, 8);
    }
    for (; i < s.size(); ++i) s[i] = static_cast<char>(rng_());
  }

 private:
  std::mt19937_64 rng_;
};

// Writes `bytes` of archive entries; edit 1 overwrites 1 MiB in the middle, 2 inserts 1 MiB
// there, 3 appends a 64 MiB entry.
void write_archive(const fs::path& path, std::uint64_t bytes, int edit) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  ArchiveWriter entries(1);
  ArchiveWriter edits(2);
  std::uint64_t written = 0;
  bool edited = false;
  while (written < bytes) {
    if (!edited && written >= bytes / 2) {
      edited = true;
      std::string one_mib(kMiB, '\0');
      edits.fill_random(one_mib);
      if (edit == 1) {  // overwrite 1 MiB: the next 1 MiB of entries is replaced
        out.write(one_mib.data(), static_cast<std::streamsize>(one_mib.size()));
        std::uint64_t skip = 0;
        std::string e;
        while (skip < kMiB) {
          e = entries.entry();
          skip += e.size();
        }
        // The rest of the last skipped entry stays, so the file keeps its size.
        const std::size_t keep = static_cast<std::size_t>(skip - kMiB);
        out.write(e.data() + (e.size() - keep), static_cast<std::streamsize>(keep));
        written += skip;
        continue;
      }
      if (edit == 2) out.write(one_mib.data(), static_cast<std::streamsize>(one_mib.size()));
    }
    const std::string e = entries.entry();
    out.write(e.data(), static_cast<std::streamsize>(e.size()));
    written += e.size();
  }
  if (edit == 3) {
    std::string big(64 * kMiB, '\0');
    edits.fill_random(big);
    out.write(big.data(), static_cast<std::streamsize>(big.size()));
  }
}

using DigestSet = std::unordered_set<dv::crypto::Sha256Digest, dv::crypto::Sha256DigestHash>;

// Fixed-size blocks and their digests.
std::vector<std::pair<dv::crypto::Sha256Digest, std::uint64_t>> fixed_blocks(const fs::path& p) {
  std::vector<std::pair<dv::crypto::Sha256Digest, std::uint64_t>> out;
  std::ifstream in(p, std::ios::binary);
  std::string buf(kMiB, '\0');
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    const auto n = static_cast<std::size_t>(in.gcount());
    if (n == 0) break;
    auto sha = *dv::crypto::Sha256::create();
    sha.update(std::string_view(buf.data(), n));
    out.emplace_back(sha.finish(), n);
  }
  return out;
}

// Bytes of `after`'s chunks that `before` lacks, each distinct chunk counted once.
template <class Chunks>
std::uint64_t new_bytes(const DigestSet& before, const Chunks& after) {
  DigestSet seen;
  std::uint64_t n = 0;
  for (const auto& [d, size] : after) {
    if (!before.contains(d) && seen.insert(d).second) n += size;
  }
  return n;
}

// The digest of `size` bytes at `offset` of a file or of bytes in memory.
std::optional<dv::crypto::Sha256Digest> digest_of(std::string_view bytes) {
  auto sha = *dv::crypto::Sha256::create();
  sha.update(bytes);
  return sha.finish();
}
auto digest_in_file(const fs::path& path) {
  return [in = std::make_shared<std::ifstream>(path, std::ios::binary)](
             std::uint64_t offset, std::uint32_t size) -> std::optional<dv::crypto::Sha256Digest> {
    std::string buf(size, '\0');
    in->clear();
    in->seekg(static_cast<std::streamoff>(offset));
    in->read(buf.data(), size);
    if (static_cast<std::uint32_t>(in->gcount()) != size) return std::nullopt;
    return digest_of(buf);
  };
}
auto digest_in_memory(std::string_view data) {
  return [data](std::uint64_t offset, std::uint32_t size) -> std::optional<dv::crypto::Sha256Digest> {
    if (offset + size > data.size()) return std::nullopt;
    return digest_of(data.substr(static_cast<std::size_t>(offset), size));
  };
}

// Which chunks of `after` the launcher takes from the present copy `before` (by digest, or beside
// a chunk found so, as it looks for them), and the bytes of the others, each distinct chunk
// counted once: what it fetches.
template <class DigestAt>
std::pair<std::vector<bool>, std::uint64_t> fetched(const std::vector<ChunkCut>& before,
                                                    const std::vector<ChunkCut>& after,
                                                    const DigestAt& digest_at) {
  const std::uint64_t size = before.empty() ? 0 : before.back().offset + before.back().size;
  const auto found = dv::patching::find_present_chunks(after, before, size, digest_at);
  std::vector<bool> kept(after.size());
  DigestSet seen;
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < after.size(); ++i) {
    kept[i] = found[i].has_value();
    if (!kept[i] && seen.insert(after[i].digest).second) n += after[i].size;
  }
  return {kept, n};
}

// What one edit costs besides its own bytes, over `count` places: 1 MiB overwritten or inserted
// at evenly spread byte positions of the first 96 MiB of the archive. One sample's figure is one
// draw from this spread.
void spread_of_edits(const fs::path& base_path, const std::vector<ChunkingParams>& params,
                     int count) {
  std::string base(96 * kMiB, '\0');
  {
    std::ifstream in(base_path, std::ios::binary);
    in.read(base.data(), static_cast<std::streamsize>(base.size()));
    base.resize(static_cast<std::size_t>(in.gcount()));
  }
  ArchiveWriter edits(3);
  for (const auto& p : params) {
    const auto before_cuts = dv::patching::cut_bytes(base, p);
    if (!before_cuts) return;
    for (const bool insert : {false, true}) {
      std::vector<double> ratios;
      for (int k = 0; k < count; ++k) {
        const std::size_t step = 80 * kMiB / static_cast<std::size_t>(count);
        const std::size_t pos = 8 * kMiB + static_cast<std::size_t>(k) * step + 4099;
        std::string one_mib(kMiB, '\0');
        edits.fill_random(one_mib);
        std::string edited = base;
        if (insert) {
          edited.insert(pos, one_mib);
        } else {
          edited.replace(pos, kMiB, one_mib);
        }
        const auto after = dv::patching::cut_bytes(edited, p);
        if (!after) return;
        const auto moved = fetched(*before_cuts, *after, digest_in_memory(base)).second;
        ratios.push_back(static_cast<double>(moved) / kMiB);
      }
      std::sort(ratios.begin(), ratios.end());
      double sum = 0;
      int over = 0;
      for (const double r : ratios) {
        sum += r;
        if (r > 1.25) ++over;
      }
      std::cout << "spread " << p.min_size << "/" << p.avg_size << "/" << p.max_size << " "
                << (insert ? "insert" : "overwrite") << " of 1 MiB at " << count
                << " places: chunks / changed min " << ratios.front() << ", median "
                << ratios[ratios.size() / 2] << ", mean " << sum / static_cast<double>(count)
                << ", max " << ratios.back() << ", above 1.25: " << over << "\n";
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  fs::path dir;
  std::uint64_t mib = 1024;
  std::vector<ChunkingParams> params;
  bool explain = false;
  int spread = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--dir") {
      dir = argv[i + 1];
    } else if (a == "--mib") {
      mib = std::stoull(argv[i + 1]);
    } else if (a == "--spread") {
      spread = std::stoi(argv[i + 1]);
    } else if (a == "--explain") {
      explain = argv[i + 1] == std::string("1");
    } else if (a == "--params") {
      unsigned mn = 0, av = 0, mx = 0;
      if (std::sscanf(argv[i + 1], "%u/%u/%u", &mn, &av, &mx) != 3) return 2;
      params.push_back({mn, av, mx});
    }
  }
  if (dir.empty()) {
    std::cerr << "usage: bench_chunking --dir DIR [--mib N] [--params MIN/AVG/MAX ...]\n";
    return 2;
  }
  if (params.empty()) params.push_back(dv::patching::kDefaultChunking);
  fs::create_directories(dir);
  const char* names[] = {"base.grf", "overwrite.grf", "insert.grf", "append.grf"};
  const std::uint64_t changed[] = {0, kMiB, kMiB, 64 * kMiB};
  for (int e = 0; e < 4; ++e) {
    if (!fs::exists(dir / names[e])) write_archive(dir / names[e], mib * kMiB, e);
  }

  std::cout << "sample: " << mib << " MiB GRF-shaped archive (80 % compressed blobs, 20 % bitmaps)\n";
  // Whole files and fixed 1 MiB chunks.
  DigestSet fixed_base;
  for (const auto& [d, n] : fixed_blocks(dir / names[0])) fixed_base.insert(d);
  for (int e = 1; e < 4; ++e) {
    const auto size = fs::file_size(dir / names[e]);
    std::cout << names[e] << ": changed " << changed[e] << ", whole file " << size
              << ", fixed 1 MiB chunks " << new_bytes(fixed_base, fixed_blocks(dir / names[e]))
              << "\n";
  }
  for (const auto& p : params) {
    // CPU time of this (single-threaded) process: the cut's speed on one core, whatever else
    // the machine runs meanwhile. The file is read once before, so the page cache holds it.
    (void)dv::patching::cut_file(dir / names[0], {1 << 20, 1 << 20, 1 << 20});
    const std::clock_t c0 = std::clock();
    auto base = dv::patching::cut_file(dir / names[0], p);
    const double secs = static_cast<double>(std::clock() - c0) / CLOCKS_PER_SEC;
    if (!base) return 1;
    const std::uint64_t index = 36 + 40 + 53 * base->size();
    std::cout << "params " << p.min_size << "/" << p.avg_size << "/" << p.max_size << ": cut "
              << static_cast<int>(static_cast<double>(mib) / secs) << " MiB/s, " << base->size()
              << " chunks, index " << index << " bytes ("
              << 100.0 * static_cast<double>(index) / static_cast<double>(mib * kMiB) << " %)\n";
    for (int e = 1; e < 4; ++e) {
      auto after = dv::patching::cut_file(dir / names[e], p);
      if (!after) return 1;
      const auto [kept, chunk_bytes] = fetched(*base, *after, digest_in_file(dir / names[0]));
      const std::uint64_t moved = chunk_bytes + 36 + 40 + 53 * after->size();
      const std::uint64_t index_after = 36 + 40 + 53 * after->size();
      if (explain) {
        // Where the new chunks lie: each stretch of consecutive new chunks of the new file.
        std::uint64_t run_start = 0, run_bytes = 0, run_chunks = 0;
        const auto flush = [&] {
          if (run_chunks > 0) {
            std::cout << "    new stretch at " << run_start << ": " << run_bytes << " bytes in "
                      << run_chunks << " chunks\n";
          }
          run_bytes = run_chunks = 0;
        };
        for (std::size_t i = 0; i < after->size(); ++i) {
          const ChunkCut& c = (*after)[i];
          if (kept[i]) {
            flush();
            continue;
          }
          if (run_chunks == 0) run_start = c.offset;
          run_bytes += c.size;
          ++run_chunks;
        }
        flush();
      }
      std::cout << "  " << names[e] << ": download " << moved << " = index " << index_after
                << " + " << static_cast<double>(moved - index_after) / static_cast<double>(changed[e])
                << " x changed\n";
    }
  }
  if (spread > 0) spread_of_edits(dir / names[0], params, spread);
  return 0;
}
