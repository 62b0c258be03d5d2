#include "services/patching/chunking.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <fstream>
#include <memory>

namespace dv::patching {
namespace {

// 256 fixed pseudo-random words (splitmix64 from a fixed seed): the table is part of the format,
// since the launcher must find the cuts the release tool found.
constexpr std::array<std::uint64_t, 256> make_gear() {
  std::array<std::uint64_t, 256> table{};
  std::uint64_t state = 0x6475736b76616c65ULL;
  for (auto& word : table) {
    state += 0x9e3779b97f4a7c15ULL;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    word = z ^ (z >> 31);
  }
  return table;
}
constexpr std::array<std::uint64_t, 256> kGear = make_gear();

// The top `bits` bits of the hash: after a left shift per byte they depend on the last 64 bytes
// only, which is what lets the cuts find each other again after an edit.
constexpr std::uint64_t top_mask(unsigned bits) { return bits == 0 ? 0 : ~0ULL << (64 - bits); }

Result<crypto::Sha256Digest> digest_of(std::string_view bytes) {
  auto sha = crypto::Sha256::create();
  if (!sha) return fail(sha.error());
  sha->update(bytes);
  return sha->finish();
}

}  // namespace

bool chunking_params_supported(const ChunkingParams& p) {
  return p.min_size >= 64 && p.min_size <= p.avg_size && p.avg_size <= p.max_size &&
         p.max_size <= kMaxChunkLimit && std::has_single_bit(p.avg_size) && p.avg_size >= 256;
}

std::size_t next_cut(std::string_view data, const ChunkingParams& p) {
  std::size_t n = data.size();
  if (n <= p.min_size) return n;
  n = std::min<std::size_t>(n, p.max_size);
  // Normalised chunking: a stricter mask before the average size and a looser one after it keep
  // most chunks near the average.
  const auto bits = static_cast<unsigned>(std::countr_zero(p.avg_size));
  const std::uint64_t strict = top_mask(bits + 2);
  const std::uint64_t loose = top_mask(bits - 2);
  const auto* b = reinterpret_cast<const unsigned char*>(data.data());
  const std::size_t normal = std::min<std::size_t>(p.avg_size, n);
  std::uint64_t h = 0;
  std::size_t i = p.min_size;
  for (; i < normal; ++i) {
    h = (h << 1) + kGear[b[i]];
    if ((h & strict) == 0) return i + 1;
  }
  for (; i < n; ++i) {
    h = (h << 1) + kGear[b[i]];
    if ((h & loose) == 0) return i + 1;
  }
  return n;
}

Result<std::vector<ChunkCut>> cut_bytes(std::string_view data, const ChunkingParams& params) {
  std::vector<ChunkCut> cuts;
  std::uint64_t offset = 0;
  while (!data.empty()) {
    const std::size_t len = next_cut(data, params);
    auto digest = digest_of(data.substr(0, len));
    if (!digest) return fail(digest.error());
    cuts.push_back({offset, static_cast<std::uint32_t>(len), *digest});
    offset += len;
    data.remove_prefix(len);
  }
  return cuts;
}

Result<std::vector<ChunkCut>> cut_file(
    const std::filesystem::path& path, const ChunkingParams& params,
    const std::function<Result<>(const ChunkCut&, std::string_view bytes)>& on_chunk) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("cannot read " + path.string());
  // Reads in large blocks; a chunk is cut only once max_size bytes (or the end) are in the buffer.
  const std::size_t block = std::max<std::size_t>(4u << 20, 2 * std::size_t{params.max_size});
  const auto buffer = std::make_unique_for_overwrite<char[]>(block);
  std::size_t start = 0;
  std::size_t end = 0;
  bool at_end = false;
  std::uint64_t offset = 0;
  std::vector<ChunkCut> cuts;
  for (;;) {
    if (!at_end && end - start < params.max_size) {
      std::memmove(buffer.get(), buffer.get() + start, end - start);
      end -= start;
      start = 0;
      in.read(buffer.get() + end, static_cast<std::streamsize>(block - end));
      end += static_cast<std::size_t>(in.gcount());
      if (in.bad()) return fail("cannot read " + path.string());
      if (!in) at_end = true;
      continue;
    }
    if (start == end) break;
    const std::string_view rest(buffer.get() + start, end - start);
    const std::size_t len = next_cut(rest, params);
    auto digest = digest_of(rest.substr(0, len));
    if (!digest) return fail(digest.error());
    const ChunkCut cut{offset, static_cast<std::uint32_t>(len), *digest};
    if (on_chunk) {
      if (auto r = on_chunk(cut, rest.substr(0, len)); !r) return fail(r.error());
    }
    cuts.push_back(cut);
    offset += len;
    start += len;
  }
  return cuts;
}

}  // namespace dv::patching
