#pragma once
// Content-defined chunking: a file is cut where a rolling gear hash of its last bytes hits a mask,
// so an insertion or deletion moves only the cuts next to it and the chunks after it are found
// again with their old digests. The release tool and the launcher cut with this same code and the
// parameters stored in each chunk index, so both find the same cuts in the same bytes.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "crypto/sha256.h"
#include "lib/result.h"
#include "platform/files.h"

namespace dv::patching {

struct ChunkingParams {
  std::uint32_t min_size = 16 * 1024;
  std::uint32_t avg_size = 64 * 1024;  // a power of two
  std::uint32_t max_size = 256 * 1024;

  friend bool operator==(const ChunkingParams&, const ChunkingParams&) = default;
};

// What the release tool writes into new indexes (chosen by the measurements in bench/README.md).
inline constexpr ChunkingParams kDefaultChunking{};

// The largest chunk any index may declare; it bounds the memory one chunk can take.
inline constexpr std::uint32_t kMaxChunkLimit = 4 * 1024 * 1024;

// Parameters this code can cut with: 64 <= min <= avg <= max <= kMaxChunkLimit, avg a power of
// two.
[[nodiscard]] bool chunking_params_supported(const ChunkingParams& params);

// Length of the chunk that starts at data[0]: the first cut point, at most max_size, and all of
// data when it is shorter than that. data must not be empty.
[[nodiscard]] std::size_t next_cut(std::string_view data, const ChunkingParams& params);

struct ChunkCut {
  std::uint64_t offset = 0;
  std::uint32_t size = 0;
  crypto::Sha256Digest digest{};
};

// Cuts bytes in memory.
[[nodiscard]] Result<std::vector<ChunkCut>> cut_bytes(std::string_view data,
                                                      const ChunkingParams& params);

// Cuts a whole file, reading it once; `on_chunk` sees each chunk's bytes and digest after its
// cut (the release tool stores the new ones from there, the launcher writes the ones it keeps).
// It runs on a helper thread, one call after the other in file order, while this thread reads and
// cuts further on; its failure ends the cut with its text. Read failures give "cannot read" + path.
[[nodiscard]] Result<std::vector<ChunkCut>> cut_file(
    const std::filesystem::path& path, const ChunkingParams& params,
    const std::function<Result<>(const ChunkCut&, std::string_view bytes)>& on_chunk = {});

// The same for a file open for reading (GamePaths::open_for_reading), read once from its current
// position to its end; `name` stands for it in the read failure's text.
[[nodiscard]] Result<std::vector<ChunkCut>> cut_file(
    const platform::FileHandle& file, std::string_view name, const ChunkingParams& params,
    const std::function<Result<>(const ChunkCut&, std::string_view bytes)>& on_chunk = {});

// Where each chunk of a new file (`wanted`: its cuts, offsets in the new file) lies in the present
// copy (`present`: its cuts; `present_size` bytes): the offset of bytes with the chunk's digest, or
// none. First by digest among the present copy's own chunks. Then, since after an edit the cuts can
// take some chunks to fall back in step with the old ones, and the chunks until then hold unchanged
// bytes cut at other places, a chunk not found that way is looked for at the distance its nearest
// found neighbour before it, then after it, sets; `digest_at` gives the digest of the present
// copy's bytes at an offset (none when they cannot be read). A failed look ends that neighbour's
// run, so the looks cost at most two per chunk not found, and none reach past the present copy.
[[nodiscard]] std::vector<std::optional<std::uint64_t>> find_present_chunks(
    std::span<const ChunkCut> wanted, std::span<const ChunkCut> present, std::uint64_t present_size,
    const std::function<std::optional<crypto::Sha256Digest>(std::uint64_t offset, std::uint32_t size)>&
        digest_at);

}  // namespace dv::patching
