#include "release_builder.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "crypto/sha256.h"
#include "lib/json.h"
#include "lib/text.h"
#include "platform/files.h"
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

void report(const PublishProgressSink& sink, const PublishProgress& p) {
  if (sink) sink(p);
}

Result<std::string> hash_file(const fs::path& path, const std::function<void(std::size_t)>& on_bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("cannot read " + path.string());
  auto sha = crypto::Sha256::create();
  if (!sha) return fail(sha.error());
  std::vector<char> buf(1 << 20);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    const auto n = static_cast<std::size_t>(in.gcount());
    if (n > 0) {
      sha->update(std::string_view(buf.data(), n));
      on_bytes(n);
    }
  }
  if (in.bad()) return fail("cannot read " + path.string());
  return sha->finish_hex();
}

// Every regular file and folder below source, names relative with "/"; links are refused so the
// release holds exactly what the folder shows.
Result<RemoteFileListPayload> scan_source(const fs::path& source, const PublishProgressSink& progress) {
  RemoteFileListPayload list;
  list.directories.push_back("/");
  std::error_code ec;
  std::vector<std::pair<fs::path, std::uint64_t>> files;
  std::vector<std::string> folders;
  fs::recursive_directory_iterator it(source, ec);
  if (ec) return fail(io_text(ec, source));
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return fail(io_text(ec, it->path()));
    const auto status = it->symlink_status(ec);
    if (ec) return fail(io_text(ec, it->path()));
    const std::string rel = it->path().lexically_relative(source).generic_string();
    if (fs::is_symlink(status)) return fail("links are not published: " + rel);
    if (fs::is_directory(status)) {
      folders.push_back(rel);
    } else if (fs::is_regular_file(status)) {
      const auto size = it->file_size(ec);
      if (ec) return fail(io_text(ec, it->path()));
      files.emplace_back(it->path(), size);
    } else {
      return fail("not a regular file or folder: " + rel);
    }
  }
  if (ec) return fail(io_text(ec, source));
  std::sort(files.begin(), files.end());
  std::sort(folders.begin(), folders.end());
  list.directories.insert(list.directories.end(), folders.begin(), folders.end());
  PublishProgress p{"hashing", 0, files.size(), 0, 0};
  for (const auto& f : files) p.bytes_total += f.second;
  report(progress, p);
  for (const auto& [path, size] : files) {
    auto digest = hash_file(path, [&](std::size_t n) {
      p.bytes_done += n;
      report(progress, p);
    });
    if (!digest) return fail(digest.error());
    GameFile entry;
    entry.name = path.lexically_relative(source).generic_string();
    entry.checksum = *digest;
    entry.hash_name = *digest;
    entry.bytes = size;
    list.files.push_back(std::move(entry));
    ++p.files_done;
    report(progress, p);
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

crypto::Sha256Digest digest_from_hex(std::string_view hex) {
  crypto::Sha256Digest d{};
  for (std::size_t i = 0; i < d.size(); ++i) {
    d[i] = static_cast<std::uint8_t>(std::stoul(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  }
  return d;
}

// A large file's chunk index. Its one pack is the file's own content (chunks/<its digest>, a link
// to its static file), so the chunk store costs no bytes of its own: every chunk, old or new, is
// fetched from the newest copy of the file, and a release's index never names a pack that only
// older releases need, which is what lets pruning free them.
Result<cx::ChunkIndex> index_file(const fs::path& file, const GameFile& entry,
                                  const cx::ChunkingParams& params,
                                  const std::function<void(std::uint64_t)>& on_bytes) {
  auto cuts = cx::cut_file(file, params, [&](const cx::ChunkCut& c, std::string_view) -> Result<> {
    on_bytes(c.size);
    return {};
  });
  if (!cuts) return fail(cuts.error());
  cx::ChunkIndex index;
  index.params = params;
  index.file_bytes = entry.bytes;
  index.packs.push_back({digest_from_hex(entry.checksum), entry.bytes});
  std::uint64_t total = 0;
  for (const auto& c : *cuts) {
    index.chunks.push_back({c.digest, c.size, 0, c.offset, c.size, cx::kChunkStoredPlain});
    total += c.size;
  }
  // The file changed while it was read: its digest and its chunks would disagree.
  if (total != entry.bytes) return fail("the file changed while it was published: " + entry.name);
  return index;
}

std::uint64_t allocated(const fs::path& path) {
  auto info = platform::storage_info(path);
  return info ? info->allocated : 0;
}

// Where the chunks of the newest earlier release's copy of a chunked file lie in that copy (its
// one pack): on a file system that shares ranges between files, a changed file's unchanged chunks
// can share that copy's blocks instead of taking their own.
struct EarlierCopy {
  fs::path file;
  std::unordered_map<crypto::Sha256Digest, std::uint64_t, crypto::Sha256DigestHash> offsets;
};

// The chunked files of the newest release on disk that can be read, by name. Nothing when there
// is none: sharing only saves space, so a release that cannot be read is passed over.
std::map<std::string, EarlierCopy> earlier_copies(const TreePaths& tree) {
  std::map<std::string, EarlierCopy> out;
  auto history = read_history(tree);
  if (!history) return out;
  for (auto event = history->rbegin(); event != history->rend(); ++event) {
    if (event->event != "published") continue;
    // Names from the history become paths only when they are a version and a digest.
    if (!patching::validate_release({event->version, event->manifest_digest})) continue;
    const fs::path dir = tree.releases / event->version / event->manifest_digest;
    auto body = platform::read_regular_file(dir / "fileList");
    if (!body) continue;
    cx::ChunkIndexRefs refs;
    auto list = cx::parse_file_list(*body, &refs);
    if (!list) continue;
    for (const auto& f : list->files) {
      const auto ref = refs.find(f.name);
      if (ref == refs.end()) continue;
      auto bytes =
          platform::read_regular_file(dir / "static" / text::ascii_lower(ref->second.checksum));
      if (!bytes) continue;
      auto index = cx::parse_chunk_index(*bytes, f.bytes, f.name);
      if (!index || index->packs.size() != 1) continue;
      EarlierCopy copy{dir / "static" / f.hash_name, {}};
      for (const auto& c : index->chunks) copy.offsets.emplace(c.digest, c.offset);
      out.emplace(f.name, std::move(copy));
    }
    break;
  }
  return out;
}

// Makes the chunks of a new copy that the earlier copy holds too share its blocks; the bytes now
// shared (0 where the file system shares no ranges).
std::uint64_t share_with_earlier(const EarlierCopy& earlier, const cx::ChunkIndex& index,
                                 const fs::path& copy) {
  std::vector<platform::EqualRange> ranges;
  for (const auto& c : index.chunks) {
    const auto at = earlier.offsets.find(c.digest);
    if (at == earlier.offsets.end()) continue;
    // The new copy is its own pack, so a chunk's offset is its place in the file.
    if (!ranges.empty() && ranges.back().to_offset + ranges.back().length == c.offset &&
        ranges.back().from_offset + ranges.back().length == at->second) {
      ranges.back().length += c.size;
    } else {
      ranges.push_back({at->second, c.offset, c.size});
    }
  }
  if (ranges.empty()) return 0;
  auto shared = platform::share_equal_ranges(earlier.file, copy, ranges);
  return shared ? *shared : 0;
}

}  // namespace

Result<PublishResult> publish_release(const PublishRequest& request,
                                      const PublishProgressSink& progress) {
  if (auto v = patching::validate_release({request.version, std::string(64, '0')}); !v) {
    return fail("invalid version " + request.version + ": two decimal numbers joined by \".\"");
  }
  const TreePaths tree(request.root);
  const fs::path final_dir = tree.releases / request.version;
  std::error_code ec;
  if (fs::exists(final_dir, ec)) {
    return fail("release " + request.version + " is already published; publish a new version");
  }
  if (!fs::is_directory(request.source, ec)) return fail("not a folder: " + request.source.string());
  auto lock = TreeLock::take(tree);
  if (!lock) return fail(lock.error());

  auto list = scan_source(request.source, progress);
  if (!list) return fail(list.error());
  // The launcher refuses a list it cannot install; so does the publisher, before anything is written.
  if (auto r = patching::validate_file_list(*list); !r) return fail(r.error());

  // Large files are cut into chunks; each one's index is published with the release's content.
  std::vector<std::pair<std::string, std::string>> indexes;  // digest, bytes
  std::vector<const GameFile*> chunked;
  std::map<std::string, cx::ChunkIndex> cut;  // by name
  patching::ChunkIndexRefs chunk_indexes;
  PublishResult result;
  if (request.chunk_threshold > 0) {
    if (!cx::chunking_params_supported(request.chunking)) return fail("unsupported chunk sizes");
    PublishProgress p{"cutting", 0, 0, 0, 0};
    for (const auto& f : list->files) {
      if (f.bytes < request.chunk_threshold) continue;
      ++p.files_total;
      p.bytes_total += f.bytes;
    }
    std::set<std::string> seen;
    for (const auto& f : list->files) {
      if (f.bytes < request.chunk_threshold) continue;
      auto index = index_file(request.source / f.name, f, request.chunking, [&](std::uint64_t n) {
        p.bytes_done += n;
        report(progress, p);
      });
      if (!index) return fail(index.error());
      std::string bytes = cx::encode_chunk_index(*index);
      const std::string index_digest = crypto::sha256_hex(bytes);
      chunk_indexes[f.name] = patching::ChunkIndexRef{index_digest, bytes.size()};
      if (seen.insert(index_digest).second) indexes.emplace_back(index_digest, std::move(bytes));
      cut.emplace(f.name, std::move(*index));
      chunked.push_back(&f);
      ++result.chunked_files;
      ++p.files_done;
      report(progress, p);
    }
  }
  auto body = file_list_json(*list, chunk_indexes);
  if (!body) return fail(body.error());
  const std::string digest = crypto::sha256_hex(*body);
  result.manifest_digest = digest;
  result.release_dir = final_dir / digest;

  auto content = ContentIndex::scan(tree);
  if (!content) return fail(content.error());
  const auto earlier = cut.empty() ? std::map<std::string, EarlierCopy>() : earlier_copies(tree);

  // Everything is put together beside the final place and moved there in one rename.
  fs::create_directories(tree.releases, ec);
  if (ec) return fail(io_text(ec, tree.releases));
  const fs::path staging = tree.releases / (".staging-" + request.version + "-" + random_suffix());
  const fs::path staged_static = staging / digest / "static";
  const std::string final_static = tree.relative(result.release_dir / "static") + "/";
  fs::create_directories(staged_static, ec);
  if (ec) return fail(io_text(ec, staging));
  auto cleanup = [&] {
    std::error_code ignored;
    fs::remove_all(staging, ignored);
  };
  std::vector<AddedPath> packs_added;
  auto added = [&](const std::string& path, std::uint64_t bytes, const Placed& placed,
                   const fs::path* same) {
    result.disk_bytes += placed.disk_bytes;
    result.added.push_back({path, bytes, placed.how, same ? tree.relative(*same) : std::string()});
  };

  for (const auto& [index_digest, bytes] : indexes) {
    const fs::path target = staged_static / index_digest;
    const fs::path* existing = content->find(index_digest, bytes.size());
    auto placed = existing ? place_content(existing, *existing, target) : write_content(target, bytes);
    if (!placed) {
      cleanup();
      return fail(placed.error());
    }
    added(final_static + index_digest, bytes.size(), *placed, existing);
  }
  PublishProgress p{"storing", 0, 0, 0, 0};
  std::set<std::string> placed_names;
  for (const auto& f : list->files) {
    if (placed_names.insert(f.hash_name).second) {
      ++p.files_total;
      p.bytes_total += f.bytes;
    }
    result.bytes += f.bytes;
    ++result.files;
  }
  report(progress, p);
  placed_names.clear();
  for (const auto& f : list->files) {
    if (!placed_names.insert(f.hash_name).second) continue;  // the same content twice is stored once
    const fs::path target = staged_static / f.hash_name;
    const fs::path* existing = content->find(f.hash_name, f.bytes);
    const fs::path same = existing ? *existing : fs::path();
    auto placed = place_content(existing, request.source / f.name, target);
    if (!placed) {
      cleanup();
      return fail(placed.error());
    }
    if (placed->how == StoredAs::kCopy) {
      const auto index = cut.find(f.name);
      const auto before = earlier.find(f.name);
      if (index != cut.end() && before != earlier.end()) {
        placed->disk_bytes -=
            std::min(placed->disk_bytes, share_with_earlier(before->second, index->second, target));
      }
    }
    added(final_static + f.hash_name, f.bytes, *placed, existing ? &same : nullptr);
    content->add(f.hash_name, target, f.bytes);
    ++p.files_done;
    p.bytes_done += f.bytes;
    report(progress, p);
  }
  auto list_written = write_content(staging / digest / "fileList", *body);
  if (!list_written) {
    cleanup();
    return fail(list_written.error());
  }

  // The packs go in before the release that names them; a publish that fails after this leaves
  // packs no release names, which the next prune removes.
  if (!chunked.empty()) {
    fs::create_directories(tree.chunks, ec);
    if (ec) {
      cleanup();
      return fail(io_text(ec, tree.chunks));
    }
  }
  for (const GameFile* f : chunked) {
    const fs::path pack = tree.chunks / f->hash_name;
    if (fs::symlink_status(pack, ec).type() != fs::file_type::not_found) continue;
    const fs::path staged = staged_static / f->hash_name;
    auto placed = place_content(&staged, staged, pack);
    if (!placed) {
      cleanup();
      return fail(placed.error());
    }
    result.disk_bytes += placed->disk_bytes;
    packs_added.push_back({tree.relative(pack), f->bytes, placed->how,
                           final_static + f->hash_name});
  }

  fs::rename(staging, final_dir, ec);
  if (ec) {
    cleanup();
    return fail(ec == std::errc::directory_not_empty || ec == std::errc::file_exists
                    ? "release " + request.version + " is already published; publish a new version"
                    : io_text(ec, final_dir));
  }
  result.disk_bytes += allocated(final_dir) + allocated(result.release_dir) +
                       allocated(result.release_dir / "static");
  result.added.insert(result.added.end(), packs_added.begin(), packs_added.end());
  result.added.push_back({tree.relative(result.release_dir / "fileList"), body->size(),
                          list_written->how, ""});
  result.disk_bytes += list_written->disk_bytes;

  const auto at = unix_seconds(request.now.value_or(std::chrono::system_clock::now()));
  std::vector<HistoryEvent> events{{at, "published", request.version, digest}};
  if (request.make_current) events.push_back({at, "current", request.version, digest});
  if (auto h = append_history(tree, events); !h) return fail(h.error());
  result.added.push_back({tree.relative(tree.history), fs::file_size(tree.history, ec),
                          StoredAs::kWritten, ""});

  if (request.make_current) {
    const fs::path current = tree.current_check.parent_path();
    fs::create_directories(current, ec);
    if (ec) return fail(io_text(ec, current));
    const std::string check = Json{{"version", request.version}, {"manifestDigest", digest}}.dump();
    const fs::path temp = current / (".check-" + random_suffix());
    if (auto w = write_content(temp, check); !w) return fail(w.error());
    // Clients see the old or the new version information, never a half-written one.
    fs::rename(temp, tree.current_check, ec);
    if (ec) {
      fs::remove(temp, ec);
      return fail(io_text(ec, tree.current_check));
    }
    result.added.push_back({tree.relative(tree.current_check), check.size(), StoredAs::kWritten, ""});
  }
  return result;
}

}  // namespace dv::release
