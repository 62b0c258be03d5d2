/*
 * Turns a folder of game files into a published release whose content is named by SHA-256.
 * publish_release scans and checks the folder, passes large files through ChunkStore, and records
 * the digests of their chunk indexes in the JSON file list; the digest of that list then names the
 * release folder. The tree is staged beside its final place and renamed into it, and the version
 * information is switched only after that. ChunkStore gathers chunks across all files of a run, so
 * save() has to follow the last add_file(). Failures travel back as Result values.
 */
#include "release_builder.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <optional>
#include <unordered_map>
#include <random>
#include <system_error>
#include <vector>

#include "crypto/sha256.h"
#include "lib/json.h"
#include "services/patching/chunk_index.h"
#include "services/patching/chunking.h"
#include "services/patching/file_rules.h"
#include "services/patching/protocol.h"
#include "services/patching/release_manifest.h"

namespace dv::release {
namespace {

namespace fs = std::filesystem;
using patching::GameFile;
using patching::RemoteFileListPayload;
namespace cx = patching;

std::string io_text(const std::error_code& ec, const fs::path& path) {
  return path.string() + ": " + ec.message();
}

// Reads in pieces of 1 MiB, so memory use does not grow with the file. An empty file gives the
// digest of no bytes.
Result<std::string> hash_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("cannot read " + path.string());
  auto sha = crypto::Sha256::create();
  if (!sha) return fail(sha.error());
  std::vector<char> buf(1 << 20);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    // The last read usually comes up short and puts the stream in a failed state, yet its bytes
    // still count. A file of 1 MiB and 10 bytes gives 1048576, then 10, and then the loop ends.
    const auto n = static_cast<std::size_t>(in.gcount());
    if (n > 0) sha->update(std::string_view(buf.data(), n));
  }
  // Reaching the end also stops the loop; bad() singles out a real read error, which would
  // otherwise yield the digest of a partial file.
  if (in.bad()) return fail("cannot read " + path.string());
  return sha->finish_hex();
}

// Every regular file and folder below source, names relative with "/"; links are refused so the
// release holds exactly what the folder shows.
Result<RemoteFileListPayload> scan_source(const fs::path& source,
                                          const std::function<void(const std::string&)>& progress) {
  RemoteFileListPayload list;
  // The root itself, which the iterator does not report.
  list.directories.push_back("/");
  std::error_code ec;
  std::vector<fs::path> files;
  std::vector<std::string> folders;
  fs::recursive_directory_iterator it(source, ec);
  if (ec) return fail(io_text(ec, source));
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return fail(io_text(ec, it->path()));
    // Looks at the entry itself. A plain status() would follow a link and report its target, and
    // the link test below would never match.
    const auto status = it->symlink_status(ec);
    if (ec) return fail(io_text(ec, it->path()));
    const std::string rel = it->path().lexically_relative(source).generic_string();
    if (fs::is_symlink(status)) return fail("links are not published: " + rel);
    if (fs::is_directory(status)) {
      folders.push_back(rel);
    } else if (fs::is_regular_file(status)) {
      files.push_back(it->path());
    } else {
      return fail("not a regular file or folder: " + rel);
    }
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops without
  // reaching its own check. Without this test a partly read folder would pass as complete.
  if (ec) return fail(io_text(ec, source));
  // Directory order is unspecified. Sorting gives the same folder the same list, and so the same
  // release digest, on each run.
  std::sort(files.begin(), files.end());
  std::sort(folders.begin(), folders.end());
  list.directories.insert(list.directories.end(), folders.begin(), folders.end());
  std::size_t n = 0;
  for (const auto& f : files) {
    auto digest = hash_file(f);
    if (!digest) return fail(digest.error());
    GameFile entry;
    entry.name = f.lexically_relative(source).generic_string();
    entry.checksum = *digest;
    // The checksum doubles as the stored name: publish_release copies the content to static/ under
    // hash_name.
    entry.hash_name = *digest;
    entry.bytes = fs::file_size(f, ec);
    if (ec) return fail(io_text(ec, f));
    list.files.push_back(std::move(entry));
    if (++n % 1000 == 0) progress("hashed " + std::to_string(n) + " of " + std::to_string(files.size()) + " files");
  }
  return list;
}

Result<std::string> file_list_json(const RemoteFileListPayload& list,
                                   const patching::ChunkIndexRefs& chunk_indexes) {
  Json files = Json::array();
  for (const auto& f : list.files) {
    Json entry{{"hashName", f.hash_name},
               {"name", f.name},
               {"checksum", f.checksum},
               {"bytes", f.bytes}};
    // Files that were not cut get no chunkIndex key at all, rather than an empty one.
    if (auto ref = chunk_indexes.find(f.name); ref != chunk_indexes.end()) {
      entry["chunkIndex"] = Json{{"checksum", ref->second.checksum}, {"bytes", ref->second.bytes}};
    }
    files.push_back(std::move(entry));
  }
  try {
    // The JSON library checks UTF-8 when it writes the text, not when a string is stored, so a bad
    // name first shows up here.
    return Json{{"files", files}, {"directories", list.directories}}.dump();
  } catch (const nlohmann::json::exception&) {
    return fail("a file or folder name is not valid UTF-8");
  }
}

Result<> write_new_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Buffered bytes may fail only when they are written out, so the flush comes before the test. A
  // failed open is caught by the same test, as writing to a failed stream does nothing.
  out.flush();
  if (!out) return fail("cannot write " + path.string());
  return {};
}

// Keeps the temporary names of runs that work in the same folder apart.
std::string random_suffix() {
  std::random_device rd;
  return std::to_string(rd()) + std::to_string(rd());
}


// Where a stored chunk lies.
struct StoredChunk {
  crypto::Sha256Digest pack{};
  std::uint64_t pack_size = 0;
  std::uint64_t offset = 0;
  std::uint32_t size = 0;
};

Result<crypto::Sha256Digest> digest_from_hex(std::string_view hex) {
  crypto::Sha256Digest d{};
  if (!crypto::is_sha256_hex(hex)) return fail("bad digest in the chunk catalog");
  for (std::size_t i = 0; i < d.size(); ++i) {
    // Byte i comes from the two characters at 2 * i: "a0ff..." gives d[0] = 160 and d[1] = 255.
    // The check above guarantees that stoul meets hex digits only.
    d[i] = static_cast<std::uint8_t>(std::stoul(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  }
  return d;
}

// The product's chunk store: packs of chunks, and the catalog of every chunk stored in them.
// Catalog lines: chunk digest, pack digest, pack size, offset, size.
class ChunkStore {
 public:
  // Creates the folder if needed and loads the catalog into memory. A store without a catalog
  // starts empty, because the loop below then reads nothing. Pack files themselves are not opened
  // here.
  static Result<ChunkStore> open(const fs::path& folder) {
    ChunkStore store;
    store.folder_ = folder;
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail(io_text(ec, folder));
    std::ifstream in(folder / "catalog");
    std::string chunk, pack;
    StoredChunk c;
    while (in >> chunk >> pack >> c.pack_size >> c.offset >> c.size) {
      auto cd = digest_from_hex(chunk);
      auto pd = digest_from_hex(pack);
      if (!cd || !pd) return fail(cd ? pd.error() : cd.error());
      c.pack = *pd;
      store.chunks_.emplace(*cd, c);
    }
    // Each catalog line repeats the size of its pack. Going through a map counts a pack once:
    // three chunks in a pack of 300 bytes add 300 to the total, not 900.
    for (const auto& [d, sc] : store.chunks_) store.packs_.emplace(sc.pack, sc.pack_size);
    for (const auto& [p, size] : store.packs_) store.bytes_ += size;
    return store;
  }

  // Cuts a file, adds the chunks the store lacks (in one new pack) and returns the file's index.
  Result<cx::ChunkIndex> add_file(const fs::path& file, const cx::ChunkingParams& params,
                                  std::uint64_t file_bytes) {
    // A pack is named by the digest of its content, which is known only after the last chunk, so
    // it grows under a temporary name in the same folder.
    const fs::path temp = folder_ / (".pack-" + random_suffix());
    std::ofstream pack(temp, std::ios::binary | std::ios::trunc);
    if (!pack) return fail("cannot write " + temp.string());
    auto pack_sha = crypto::Sha256::create();
    if (!pack_sha) return fail(pack_sha.error());
    std::vector<std::pair<crypto::Sha256Digest, StoredChunk>> fresh;
    std::unordered_map<crypto::Sha256Digest, std::uint64_t, crypto::Sha256DigestHash> in_pack;
    std::uint64_t pack_size = 0;
    auto cuts = cx::cut_file(file, params, [&](const cx::ChunkCut& c, std::string_view bytes) -> Result<> {
      // chunks_ knows what earlier packs hold, and in_pack what this file has already added. Fresh
      // chunks enter chunks_ only once the pack is in place, so without in_pack a chunk repeated
      // within the file would be written twice.
      if (chunks_.contains(c.digest) || in_pack.contains(c.digest)) return {};
      in_pack.emplace(c.digest, pack_size);
      // The offset is the pack's size before this chunk: new chunks of 100 and 50 bytes lie at 0
      // and 100. Pack digest and size stay blank until the pack is finished.
      fresh.emplace_back(c.digest, StoredChunk{{}, 0, pack_size, c.size});
      pack.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      pack_sha->update(bytes);
      pack_size += bytes.size();
      return {};
    });
    // Closing writes out what is still buffered, so a late write error shows in the test below. It
    // also comes before the rename because Windows may refuse to rename an open file.
    pack.close();
    std::error_code ec;
    if (!cuts || !pack) {
      fs::remove(temp, ec);
      return fail(cuts ? "cannot write " + temp.string() : cuts.error());
    }
    // Nothing was new, so there is no pack to keep; the index below then points wholly into packs
    // the store already had.
    if (pack_size == 0) {
      fs::remove(temp, ec);
    } else {
      const crypto::Sha256Digest pack_digest = pack_sha->finish();
      const fs::path final_path = folder_ / crypto::to_hex(pack_digest);
      fs::rename(temp, final_path, ec);
      if (ec) {
        fs::remove(temp, ec);
        return fail(io_text(ec, final_path));
      }
      // Runs only after the rename has succeeded, so chunks_ does not point to a pack that failed
      // to reach its place.
      for (auto& [d, sc] : fresh) {
        sc.pack = pack_digest;
        sc.pack_size = pack_size;
        chunks_.emplace(d, sc);
      }
      if (!packs_.contains(pack_digest)) bytes_ += pack_size;
      packs_.emplace(pack_digest, pack_size);
      new_bytes_ += pack_size;
      dirty_ = true;
    }
    cx::ChunkIndex index;
    index.params = params;
    index.file_bytes = file_bytes;
    std::unordered_map<crypto::Sha256Digest, std::uint32_t, crypto::Sha256DigestHash> pack_numbers;
    for (const auto& c : *cuts) {
      // at() finds every cut: its chunk was either known before or has just been added from fresh.
      const StoredChunk& sc = chunks_.at(c.digest);
      // Numbers packs in order of first use. emplace() keeps an existing number, so chunks lying
      // in packs P, Q, P get 0, 1, 0 and the index lists P and Q once each.
      auto [it, added] =
          pack_numbers.emplace(sc.pack, static_cast<std::uint32_t>(index.packs.size()));
      if (added) index.packs.push_back({sc.pack, sc.pack_size});
      // The size is given twice because the pack holds the chunk's bytes just as they were cut.
      index.chunks.push_back({c.digest, c.size, it->second, sc.offset, c.size,
                              cx::kChunkStoredPlain});
    }
    return index;
  }

  // Rewrites the catalog in one rename.
  Result<> save() {
    // A run that added no pack leaves the catalog file untouched.
    if (!dirty_) return {};
    // The temporary file lies in the same folder, so the rename stays within one file system. The
    // inner block closes the stream before that rename.
    const fs::path temp = folder_ / (".catalog-" + random_suffix());
    {
      std::ofstream out(temp, std::ios::trunc);
      for (const auto& [d, c] : chunks_) {
        out << crypto::to_hex(d) << ' ' << crypto::to_hex(c.pack) << ' ' << c.pack_size << ' '
            << c.offset << ' ' << c.size << '\n';
      }
      out.flush();
      if (!out) return fail("cannot write " + temp.string());
    }
    std::error_code ec;
    fs::rename(temp, folder_ / "catalog", ec);
    if (ec) return fail(io_text(ec, folder_ / "catalog"));
    return {};
  }

  std::uint64_t bytes() const { return bytes_; }
  std::uint64_t new_bytes() const { return new_bytes_; }

 private:
  fs::path folder_;
  std::unordered_map<crypto::Sha256Digest, StoredChunk, crypto::Sha256DigestHash> chunks_;
  // Pack digest to pack size, for counting each pack once in bytes_.
  std::map<crypto::Sha256Digest, std::uint64_t> packs_;
  std::uint64_t bytes_ = 0;
  // Bytes of the packs written since open(), whereas bytes_ covers the whole store.
  std::uint64_t new_bytes_ = 0;
  bool dirty_ = false;
};

}  // namespace

// Returns an error at the first step that fails. The steps depend on their order: the file list
// needs the chunk indexes, the folder name needs the finished list, and the version information
// needs the release in place.
Result<PublishResult> publish_release(const PublishRequest& request,
                                      const std::function<void(const std::string&)>& progress) {
  // The version becomes a folder name, so it has to pass before a path is built from it.
  if (auto v = patching::validate_release({request.version, std::string(64, '0')}); !v) {
    return fail("invalid version " + request.version + ": two decimal numbers joined by \".\"");
  }
  const fs::path product = request.root / "builds" / "duskvale";
  const fs::path releases = product / "releases";
  const fs::path final_dir = releases / request.version;
  std::error_code ec;
  if (fs::exists(final_dir, ec)) {
    return fail("release " + request.version + " is already published; publish a new version");
  }
  if (!fs::is_directory(request.source, ec)) return fail("not a folder: " + request.source.string());

  progress("scanning " + request.source.string());
  auto list = scan_source(request.source, progress);
  if (!list) return fail(list.error());
  // The launcher refuses a list it cannot install; so does the publisher, before anything is written.
  if (auto r = patching::validate_file_list(*list); !r) return fail(r.error());

  // Large files are cut into chunks; the chunks the store lacks go into it, and each such file's
  // index is published with the release's content.
  std::vector<std::pair<std::string, std::string>> indexes;  // digest, bytes
  patching::ChunkIndexRefs chunk_indexes;
  PublishResult result;
  std::optional<ChunkStore> store;
  if (request.chunk_threshold > 0) {
    if (!cx::chunking_params_supported(request.chunking)) return fail("unsupported chunk sizes");
    auto opened = ChunkStore::open(product / "chunks");
    if (!opened) return fail(opened.error());
    store.emplace(std::move(*opened));
    for (const auto& f : list->files) {
      // The threshold itself counts as large: at 1048576, a file of that size is cut and one a
      // byte smaller is not.
      if (f.bytes < request.chunk_threshold) continue;
      auto index = store->add_file(request.source / f.name, request.chunking, f.bytes);
      if (!index) return fail(index.error());
      std::string bytes = cx::encode_chunk_index(*index);
      const std::string index_digest = crypto::sha256_hex(bytes);
      // The reference goes into the file list, so the release digest also covers the content of
      // each chunk index.
      chunk_indexes[f.name] = patching::ChunkIndexRef{index_digest, bytes.size()};
      indexes.emplace_back(index_digest, std::move(bytes));
      ++result.chunked_files;
    }
    // Called after the last file, when the packs already have their final names, so the catalog is
    // written after the data it points to. Chunks saved here remain in the store even if a later
    // step fails.
    if (auto saved = store->save(); !saved) return fail(saved.error());
    result.store_bytes = store->bytes();
    result.new_bytes = store->new_bytes();
    progress("chunk store: " + std::to_string(result.store_bytes) + " bytes, " +
             std::to_string(result.new_bytes) + " new in this release");
  }
  auto body = file_list_json(*list, chunk_indexes);
  if (!body) return fail(body.error());
  const std::string digest = crypto::sha256_hex(*body);

  // Everything is put together beside the final place and moved there in one rename.
  fs::create_directories(releases, ec);
  if (ec) return fail(io_text(ec, releases));
  // Lying in releases/ keeps the final rename within one file system. The inner folder already
  // bears the digest, so renaming the outer one to the version yields releases/X.Y/DIGEST.
  const fs::path staging = releases / (".staging-" + request.version + "-" + random_suffix());
  const fs::path staged_release = staging / digest;
  fs::create_directories(staged_release / "static", ec);
  if (ec) return fail(io_text(ec, staged_release));
  auto cleanup = [&] { fs::remove_all(staging, ec); };

  result.manifest_digest = digest;
  // Indexes share static/ with the game files. Files with equal content give equal indexes, which
  // are written again to the same name with the same bytes.
  for (const auto& [index_digest, bytes] : indexes) {
    if (auto w = write_new_file(staged_release / "static" / index_digest, bytes); !w) {
      cleanup();
      return fail(w.error());
    }
  }
  std::size_t n = 0;
  for (const auto& f : list->files) {
    const fs::path content = staged_release / "static" / f.hash_name;
    // Counted before the duplicate test, so the totals describe the files as installed. Three
    // names for one 10-byte content give 3 files and 30 bytes, but one copy.
    result.bytes += f.bytes;
    ++result.files;
    if (fs::exists(content, ec)) continue;  // the same content twice is stored once
    fs::copy_file(request.source / f.name, content, ec);
    if (ec) {
      cleanup();
      return fail(io_text(ec, request.source / f.name));
    }
    if (++n % 1000 == 0) progress("copied " + std::to_string(n) + " files");
  }
  // The bytes written are the very ones hashed above; building the JSON again could break the
  // match with the folder name.
  if (auto w = write_new_file(staged_release / "fileList", *body); !w) {
    cleanup();
    return fail(w.error());
  }
  fs::rename(staging, final_dir, ec);
  if (ec) {
    cleanup();
    // The version was free when checked at the start. A filled folder there now means that another
    // run published it in the meantime, so the user gets the same message as in the early check.
    return fail(ec == std::errc::directory_not_empty || ec == std::errc::file_exists
                    ? "release " + request.version + " is already published; publish a new version"
                    : io_text(ec, final_dir));
  }
  result.release_dir = final_dir / digest;

  // Done last, so that clients are not pointed to a release before its files are in place.
  if (request.make_current) {
    const fs::path current = product / "current";
    fs::create_directories(current, ec);
    if (ec) return fail(io_text(ec, current));
    const std::string check = Json{{"version", request.version}, {"manifestDigest", digest}}.dump();
    const fs::path temp = current / (".check-" + random_suffix());
    if (auto w = write_new_file(temp, check); !w) return fail(w.error());
    // Clients see the old or the new version information, never a half-written one.
    fs::rename(temp, current / "check", ec);
    if (ec) {
      fs::remove(temp, ec);
      return fail(io_text(ec, current / "check"));
    }
  }
  return result;
}

}  // namespace dv::release
