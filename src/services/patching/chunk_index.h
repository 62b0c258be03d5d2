#pragma once
// The chunk index of a large file: the chunking parameters and the file's chunks in order, each
// with its digest, its size and where it lies in the product's chunk store. The store is a set of
// pack files, B/builds/duskvale/chunks/<pack digest>; neighbouring chunks of one pack can be
// fetched with one range request. Binary and little-endian, about 53 bytes per chunk:
//
//   "DKVCHIX1"                                magic and format version
//   u32 min, u32 avg, u32 max                 chunking parameters
//   u64 file bytes
//   u32 pack count, u32 chunk count
//   pack count   x { 32-byte SHA-256, u64 size }
//   chunk count  x { 32-byte SHA-256, u32 size, u32 pack, u64 offset, u32 stored size, u8 method }
//
// Method 0 stores a chunk as it is (stored size = size); other values are reserved for
// compression and are refused by this reader's users.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/sha256.h"
#include "lib/result.h"
#include "services/patching/chunking.h"

namespace dv::patching {

// No index may be larger; the file entry's declared size is checked against it before the fetch.
inline constexpr std::uint64_t kChunkIndexLimit = 32 * 1024 * 1024;

inline constexpr std::uint8_t kChunkStoredPlain = 0;

struct ChunkPack {
  crypto::Sha256Digest digest{};
  std::uint64_t size = 0;
  friend bool operator==(const ChunkPack&, const ChunkPack&) = default;
};

struct IndexedChunk {
  crypto::Sha256Digest digest{};
  std::uint32_t size = 0;
  std::uint32_t pack = 0;
  std::uint64_t offset = 0;  // inside the pack
  std::uint32_t stored_size = 0;
  std::uint8_t method = kChunkStoredPlain;
  friend bool operator==(const IndexedChunk&, const IndexedChunk&) = default;
};

struct ChunkIndex {
  ChunkingParams params;
  std::uint64_t file_bytes = 0;
  std::vector<ChunkPack> packs;
  std::vector<IndexedChunk> chunks;
  friend bool operator==(const ChunkIndex&, const ChunkIndex&) = default;
};

[[nodiscard]] std::string encode_chunk_index(const ChunkIndex& index);

// Reads and checks an index for a file of `file_bytes` bytes, as received (its digest has been
// checked already). `name` is the file's name for the texts.
[[nodiscard]] Result<ChunkIndex> parse_chunk_index(std::string_view bytes,
                                                   std::uint64_t file_bytes,
                                                   std::string_view name);

// The failure texts of the chunked path; each ends with the file's name.
inline constexpr std::string_view kIndexDamagedPrefix = "The chunk index is damaged: ";
inline constexpr std::string_view kIndexTooLargePrefix =
    "The chunk index exceeds the supported size: ";
inline constexpr std::string_view kIndexVerificationPrefix =
    "The chunk index failed verification: ";
inline constexpr std::string_view kIndexParamsPrefix =
    "The chunk index uses unsupported chunking parameters: ";
inline constexpr std::string_view kIndexSizesPrefix =
    "The chunk sizes do not add up to the file's size: ";
inline constexpr std::string_view kChunkTooLargePrefix = "A chunk exceeds the supported size: ";
inline constexpr std::string_view kChunkOutsideStorePrefix =
    "A chunk lies outside the chunk store: ";
inline constexpr std::string_view kChunkMethodPrefix =
    "A chunk is stored in a way this launcher cannot read: ";
inline constexpr std::string_view kChunkVerificationPrefix =
    "A downloaded chunk failed verification: ";
inline constexpr std::string_view kChunkRangePrefix =
    "The update server did not answer a part of the chunk store as asked: ";

}  // namespace dv::patching
