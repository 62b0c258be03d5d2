#include "services/patching/chunking.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <unordered_map>

#include "platform/files.h"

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

namespace {

// One stretch of a file in memory and the chunks cut in it: bytes [0, covered) are cut, the rest
// (shorter than a maximal chunk, unless the file ends there) starts the next stretch.
struct Stretch {
  std::unique_ptr<char[]> bytes;
  std::size_t size = 0;
  std::size_t covered = 0;
  std::vector<ChunkCut> cuts;  // digests filled in by the hashing thread
};

// Digests the chunks of a stretch and hands them on, in order.
Result<> hash_stretch(Stretch& s, crypto::Sha256& sha,
                      const std::function<Result<>(const ChunkCut&, std::string_view)>& on_chunk) {
  std::size_t at = 0;
  for (ChunkCut& cut : s.cuts) {
    const std::string_view bytes(s.bytes.get() + at, cut.size);
    sha.update(bytes);
    cut.digest = sha.finish();
    if (on_chunk) {
      if (auto r = on_chunk(cut, bytes); !r) return r;
    }
    at += cut.size;
  }
  return {};
}

}  // namespace

namespace {

// Fills up to `size` bytes at `into`: the count read (less only at the end), or nothing when the
// read fails.
using ReadInto = std::function<std::optional<std::size_t>(char* into, std::size_t size)>;

Result<std::vector<ChunkCut>> cut_stream(
    const ReadInto& read_into, const std::string& name, const ChunkingParams& params,
    const std::function<Result<>(const ChunkCut&, std::string_view bytes)>& on_chunk) {
  auto sha = crypto::Sha256::create();
  if (!sha) return fail(sha.error());
  // Finding the cuts and digesting the chunks cost about the same; a helper thread digests one
  // stretch while this thread reads and cuts the next, so the file is read once and the two
  // halves of the work overlap.
  const std::size_t block = std::max<std::size_t>(16u << 20, 4 * std::size_t{params.max_size});
  const std::size_t capacity = block + params.max_size;
  std::array<Stretch, 2> stretches;
  for (auto& s : stretches) s.bytes = std::make_unique_for_overwrite<char[]>(capacity);
  std::future<Result<>> hashing;  // of the other stretch
  std::vector<ChunkCut> cuts;
  const auto collect = [&](Stretch& s) -> Result<> {
    if (!hashing.valid()) return {};
    auto r = hashing.get();
    if (!r) return r;
    cuts.insert(cuts.end(), s.cuts.begin(), s.cuts.end());
    return {};
  };

  std::uint64_t offset = 0;
  bool at_end = false;
  for (std::size_t cur = 0;; cur ^= 1) {
    Stretch& s = stretches[cur];
    Stretch& prev = stretches[cur ^ 1];
    // The uncut rest of the previous stretch comes first; the hashing thread only reads that one.
    const std::size_t carry = prev.size - prev.covered;
    std::memcpy(s.bytes.get(), prev.bytes.get() + prev.covered, carry);
    s.size = carry;
    while (!at_end && s.size < capacity) {
      const std::size_t wanted = capacity - s.size;
      const auto got = read_into(s.bytes.get() + s.size, wanted);
      if (!got) {
        if (hashing.valid()) (void)hashing.get();
        return fail("cannot read " + name);
      }
      s.size += *got;
      if (*got < wanted) at_end = true;
    }
    s.cuts.clear();
    s.covered = 0;
    while (s.covered < s.size && (at_end || s.size - s.covered >= params.max_size)) {
      const std::string_view rest(s.bytes.get() + s.covered, s.size - s.covered);
      const std::size_t len = next_cut(rest, params);
      s.cuts.push_back({offset, static_cast<std::uint32_t>(len), {}});
      offset += len;
      s.covered += len;
    }
    if (auto r = collect(prev); !r) return fail(r.error());
    if (s.cuts.empty()) break;  // the end, and every byte cut
    hashing = std::async(std::launch::async, [&s, &sha = *sha, &on_chunk] {
      return hash_stretch(s, sha, on_chunk);
    });
  }
  return cuts;
}

}  // namespace

Result<std::vector<ChunkCut>> cut_file(
    const std::filesystem::path& path, const ChunkingParams& params,
    const std::function<Result<>(const ChunkCut&, std::string_view bytes)>& on_chunk) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("cannot read " + path.string());
  return cut_stream(
      [&](char* into, std::size_t size) -> std::optional<std::size_t> {
        in.read(into, static_cast<std::streamsize>(size));
        if (in.bad()) return std::nullopt;
        return static_cast<std::size_t>(in.gcount());
      },
      path.string(), params, on_chunk);
}

Result<std::vector<ChunkCut>> cut_file(
    const platform::FileHandle& file, std::string_view name, const ChunkingParams& params,
    const std::function<Result<>(const ChunkCut&, std::string_view bytes)>& on_chunk) {
  return cut_stream(
      [&](char* into, std::size_t size) -> std::optional<std::size_t> {
        // A short read is not the end of a file; only a read of nothing is.
        std::size_t filled = 0;
        while (filled < size) {
          auto n = platform::read_some(
              file, std::span<std::byte>(reinterpret_cast<std::byte*>(into) + filled, size - filled));
          if (!n) return std::nullopt;
          if (*n == 0) break;
          filled += *n;
        }
        return filled;
      },
      std::string(name), params, on_chunk);
}

std::vector<std::optional<std::uint64_t>> find_present_chunks(
    std::span<const ChunkCut> wanted, std::span<const ChunkCut> present, std::uint64_t present_size,
    const std::function<std::optional<crypto::Sha256Digest>(std::uint64_t, std::uint32_t)>&
        digest_at) {
  std::unordered_map<crypto::Sha256Digest, std::uint64_t, crypto::Sha256DigestHash> by_digest;
  by_digest.reserve(present.size());
  for (const ChunkCut& c : present) by_digest.emplace(c.digest, c.offset);

  std::vector<std::optional<std::uint64_t>> found(wanted.size());
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    if (auto it = by_digest.find(wanted[i].digest); it != by_digest.end()) found[i] = it->second;
  }
  // One sweep in each direction; `shift` is the present offset minus the new offset of the last
  // chunk found in the sweep's direction, while its run lasts. A distance already tried for a
  // chunk in the first sweep is not tried again in the second.
  std::vector<std::optional<std::int64_t>> tried(wanted.size());
  const auto look = [&](std::size_t i, std::optional<std::int64_t>& shift) {
    if (found[i]) {
      shift = static_cast<std::int64_t>(*found[i]) - static_cast<std::int64_t>(wanted[i].offset);
      return;
    }
    if (!shift) return;
    const std::int64_t at = static_cast<std::int64_t>(wanted[i].offset) + *shift;
    if (tried[i] == shift || at < 0 ||
        static_cast<std::uint64_t>(at) + wanted[i].size > present_size) {
      shift.reset();
      return;
    }
    tried[i] = shift;
    const auto digest = digest_at(static_cast<std::uint64_t>(at), wanted[i].size);
    if (digest && *digest == wanted[i].digest) {
      found[i] = static_cast<std::uint64_t>(at);
    } else {
      shift.reset();
    }
  };
  std::optional<std::int64_t> shift;
  for (std::size_t i = 0; i < wanted.size(); ++i) look(i, shift);
  shift.reset();
  for (std::size_t i = wanted.size(); i-- > 0;) look(i, shift);
  return found;
}

}  // namespace dv::patching
