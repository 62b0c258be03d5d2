#pragma once
// The chunked path of a file's update: the file is put together from the chunks of its present
// copy that are still right plus the chunks it lacks, fetched from the product's chunk store.
// Every byte stays authenticated: the file list names the index by its digest, the index names
// every chunk by its digest, and the whole stage file must match the entry's checksum before it
// is renamed over the target.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/sha256.h"
#include "lib/failure.h"
#include "lib/result.h"
#include "net/http_client.h"
#include "services/patching/game_folder_access.h"
#include "services/patching/release_manifest.h"

namespace dv::patching {

// Neighbouring chunks of one pack are fetched together up to this many bytes per request; it
// bounds the memory of a request (at most four are held at once).
inline constexpr std::uint64_t kMaxRangeBytes = 2 * 1024 * 1024;

// B/builds/duskvale/chunks/<pack digest>
[[nodiscard]] std::string chunk_pack_url(std::string_view base, const crypto::Sha256Digest& pack);

struct ChunkedEvents {
  // The plan is made: this many bytes come from the present copy and will not move.
  std::function<void(std::uint64_t reused)> on_plan = [](std::uint64_t) {};
  // A request of the chunk store has ended with this many bytes.
  std::function<void(std::uint64_t moved)> on_moved = [](std::uint64_t) {};
};

struct ChunkedResult {
  std::uint64_t reused = 0;
  std::uint64_t fetched = 0;
  std::uint64_t requests = 0;
  // The present copy holds none of the chunks: nothing was written, and the file is better
  // downloaded whole.
  bool whole_instead = false;
};

// Installs one entry that names a chunk index. On failure the target is untouched, no stage file
// is left, and the text says why (the caller then downloads the whole file). When the present
// copy has no chunk of the new file (or there is none), nothing is done and the result says so.
[[nodiscard]] Outcome<ChunkedResult> install_chunked(const net::HttpClient& client,
                                                     std::string_view base, const Release& release,
                                                     const GamePaths& paths,
                                                     const GameFile& entry,
                                                     const ChunkIndexRef& index_ref,
                                                     const ChunkedEvents& events);

struct ChunkedRunEvents {
  std::function<void(const GameFile&, std::uint64_t reused)> on_plan;
  std::function<void(std::uint64_t moved)> on_moved;
  std::function<void(const GameFile&)> on_installed;
  // The chunked path failed for this entry; `moved` bytes of it came over the network already.
  std::function<void(const GameFile&, std::uint64_t reused, std::uint64_t moved,
                     const Failure& why)>
      on_fallback;
};

// Runs the chunked path for every entry of `entries` that has an index in `indexes` (by name),
// one file at a time;
// returns the entries still to download whole, in their order: those without an index, those
// whose present copy has nothing to reuse, and those whose chunked path failed (each falls back
// once, reported through on_fallback). A full disk ends the run instead: its failure.
[[nodiscard]] Outcome<std::vector<GameFile>> install_chunked_files(
    const net::HttpClient& client, std::string_view base, const Release& release,
    const GamePaths& paths, const std::vector<GameFile>& entries,
    const ChunkIndexRefs& indexes, const ChunkedRunEvents& events);

}  // namespace dv::patching
