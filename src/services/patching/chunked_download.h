#pragma once
// The chunked path of a file's update: the file is put together from the chunks of its present
// copy that are still right plus the chunks it lacks, fetched from the product's chunk store.
// Every byte stays authenticated: the file list names the index by its digest, the index names
// every chunk by its digest, and the whole file must match the entry's checksum before it is
// renamed over the target.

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
#include "services/patching/content_bases.h"
#include "services/patching/game_folder_access.h"
#include "services/patching/release_manifest.h"

namespace dv::patching {

// Neighbouring chunks of one pack are fetched together up to this many bytes per request; it
// bounds the memory of a request (at most four are held at once).
inline constexpr std::uint64_t kMaxRangeBytes = 2 * 1024 * 1024;

// B/builds/duskvale/chunks/<pack digest>
[[nodiscard]] std::string chunk_pack_url(std::string_view base, const crypto::Sha256Digest& pack);

struct ChunkedRunEvents {
  // The plan of an entry: `reused` bytes come from its present copy, `resumed` from its partial
  // download of an earlier attempt or run; neither moves.
  std::function<void(const GameFile&, std::uint64_t reused, std::uint64_t resumed)> on_plan;
  // A request of the chunk store has ended with this many bytes, all of them verified.
  std::function<void(std::uint64_t moved)> on_moved;
  std::function<void(const GameFile&)> on_installed;
  // The chunked path failed for this entry after its plan (reused and resumed as planned, both 0
  // when it failed before); `moved` bytes of it came over the network already.
  std::function<void(const GameFile&, std::uint64_t reused, std::uint64_t resumed,
                     std::uint64_t moved, const Failure& why)>
      on_fallback;
};

// Runs the chunked path for every entry of `entries` that has an index in `indexes` (by name),
// one file at a time, each written through one download sink (its partial download named for the
// file and its checksum, as for a whole file, so that a run that ends part-way leaves the chunks
// it had for the next one, and the file's commit overlaps the next file's work). The index and
// the chunk ranges come from any of the content bases: a request that fails on one goes to the
// next. Returns the entries still to download whole, in their order: those without an index,
// those whose present copy has nothing to reuse, and those whose chunked path failed (each falls
// back once, reported through on_fallback; its partial download, all of it verified chunks, stays
// for the whole download to continue). A full disk or a file held by another program ends the
// run instead: its failure.
[[nodiscard]] Outcome<std::vector<GameFile>> install_chunked_files(
    const net::HttpClient& client, ContentBases& bases, const Release& release,
    const GamePaths& paths, const std::vector<GameFile>& entries,
    const ChunkIndexRefs& indexes, const ChunkedRunEvents& events);

}  // namespace dv::patching
