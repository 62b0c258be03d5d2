#include "release_prune.h"

#include <optional>
#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>

#include "crypto/sha256.h"
#include "platform/files.h"
#include "release_store.h"
#include "services/patching/chunk_index.h"
#include "services/patching/protocol.h"
#include "services/patching/release_manifest.h"

namespace dv::release {
namespace {

namespace fs = std::filesystem;
using platform::EntryKind;

struct Found {
  std::string version;
  std::string digest;
  std::string key() const { return version + "/" + digest; }
  bool in_history = false;
  std::size_t order = 0;                      // place in the history
  fs::file_time_type folder_time{};           // for releases the history does not know
};

// The folder must be a real folder (not a link); a missing one is `missing_ok`.
Result<bool> real_folder(const fs::path& path) {
  auto info = platform::entry_info(path);
  if (!info) {
    if (platform::is_not_found(info.error())) return false;
    return fail(io_text(info.error(), path));
  }
  if (info->kind == EntryKind::kLink) {
    return fail(path.string() + " is a link; prune follows no link and changes nothing");
  }
  if (info->kind != EntryKind::kDirectory) return fail(path.string() + " is not a folder");
  return true;
}

// The packs a kept release's chunk indexes name, read without following a link.
Result<> packs_of(const TreePaths& tree, const Found& r, std::set<std::string>& packs) {
  const fs::path dir = tree.releases / r.version / r.digest;
  const std::string why = "cannot tell which packs release " + r.key() + " needs, nothing was removed: ";
  auto body = platform::read_regular_file(dir / "fileList");
  if (!body) return fail(why + io_text(body.error(), dir / "fileList"));
  patching::ChunkIndexRefs refs;
  auto list = patching::parse_file_list(*body, &refs);
  if (!list) return fail(why + "its file list cannot be read: " + list.error());
  if (refs.empty()) return {};
  if (auto s = real_folder(dir / "static"); !s || !*s) {
    return fail(why + (s ? (dir / "static").string() + " is missing" : s.error()));
  }
  std::map<std::string, std::uint64_t> sizes;
  for (const auto& f : list->files) sizes[f.name] = f.bytes;
  for (const auto& [name, ref] : refs) {
    const fs::path path = dir / "static" / ref.checksum;
    auto bytes = platform::read_regular_file(path);
    if (!bytes) return fail(why + io_text(bytes.error(), path));
    auto index = patching::parse_chunk_index(*bytes, sizes[name], name);
    if (!index) return fail(why + index.error());
    for (const auto& p : index->packs) packs.insert(crypto::to_hex(p.digest));
  }
  return {};
}

// Blocks of every file below `dir` (not following links), counted per stored file with the names
// of it being removed, so that a file another name keeps frees nothing. Blocks a file shares with
// another (a reflink, deduplicated ranges) are not counted: they are freed only with the last file
// that holds them, which may be kept, so the figure is what is freed at least.
struct FreedCounter {
  struct Seen {
    std::uint64_t links = 0;
    std::uint64_t removed = 0;
    std::uint64_t allocated = 0;
  };
  std::map<std::pair<std::uint64_t, std::uint64_t>, Seen> files;
  std::uint64_t other = 0;  // folders and links: freed with their name

  void add_file(const fs::path& path) {
    auto info = platform::storage_info(path);
    if (!info) return;
    auto& s = files[{info->device, info->file}];
    s.links = info->links;
    const auto shared = platform::shared_allocation(path);
    s.allocated = info->allocated - std::min(info->allocated, shared ? *shared : 0);
    ++s.removed;
  }
  void add_tree(const fs::path& dir) {
    if (auto info = platform::storage_info(dir)) other += info->allocated;
    auto entries = platform::list_folder(dir);
    if (!entries) return;
    for (const auto& e : *entries) {
      if (e.kind == EntryKind::kDirectory) {
        add_tree(dir / e.name);
      } else if (e.kind == EntryKind::kRegularFile) {
        add_file(dir / e.name);
      }
    }
  }
  std::uint64_t freed() const {
    std::uint64_t total = other;
    for (const auto& [id, s] : files) {
      if (s.removed >= s.links) total += s.allocated;
    }
    return total;
  }
};

}  // namespace

Result<PruneResult> prune_releases(const PruneRequest& request) {
  const TreePaths tree(request.root);
  const auto now = request.now.value_or(std::chrono::system_clock::now());
  PruneResult result;
  for (const fs::path& p : {tree.root / "builds", tree.product}) {
    auto ok = real_folder(p);
    if (!ok) return fail(ok.error());
    if (!*ok) return fail("no published tree at " + tree.product.string());
  }
  auto lock = TreeLock::take(tree);
  if (!lock) return fail(lock.error());
  auto releases_there = real_folder(tree.releases);
  if (!releases_there) return fail(releases_there.error());
  auto chunks_there = real_folder(tree.chunks);
  if (!chunks_there) return fail(chunks_there.error());
  if (auto current_dir = real_folder(tree.current_check.parent_path()); !current_dir) {
    return fail(current_dir.error());
  }

  // The current release is never removed, so a tree without one is not pruned.
  auto check = platform::read_regular_file(tree.current_check);
  if (!check) return fail("no current release (" + io_text(check.error(), tree.current_check) + ")");
  auto current = patching::parse_release(*check);
  if (!current || !patching::validate_release(*current)) {
    return fail(tree.current_check.string() + " does not name a release");
  }
  const std::string current_key = current->version + "/" + current->manifest_digest;
  std::error_code ec;
  const auto check_time = std::chrono::file_clock::to_sys(
      fs::last_write_time(tree.current_check, ec));

  std::vector<Found> found;
  if (*releases_there) {
    auto versions = platform::list_folder(tree.releases);
    if (!versions) return fail(io_text(versions.error(), tree.releases));
    for (const auto& v : *versions) {
      if (v.name.starts_with(".")) continue;  // a publish's staging folder
      if (v.kind != EntryKind::kDirectory) {
        result.passed_over.push_back(tree.relative(tree.releases / v.name));
        continue;
      }
      auto digests = platform::list_folder(tree.releases / v.name);
      if (!digests) return fail(io_text(digests.error(), tree.releases / v.name));
      for (const auto& d : *digests) {
        const fs::path dir = tree.releases / v.name / d.name;
        if (d.kind != EntryKind::kDirectory || !is_content_name(d.name)) {
          result.passed_over.push_back(tree.relative(dir));
          continue;
        }
        Found f{v.name, d.name};
        f.folder_time = fs::last_write_time(dir, ec);
        found.push_back(std::move(f));
      }
    }
  }

  auto history = read_history(tree);
  if (!history) return fail(history.error());
  std::unordered_map<std::string, std::size_t> published;
  std::unordered_map<std::string, std::int64_t> stopped;  // when each stopped being current
  std::string last_current;
  for (std::size_t i = 0; i < history->size(); ++i) {
    const auto& e = (*history)[i];
    const std::string key = e.version + "/" + e.manifest_digest;
    if (e.event == "published") {
      published.emplace(key, i);
    } else if (e.event == "current") {
      if (!last_current.empty() && last_current != key) stopped[last_current] = e.at;
      last_current = key;
    }
  }
  // current/check was switched by other means since the tool last did: any release may have been
  // current until check was last written.
  const bool switched_by_hand = last_current != current_key;
  const std::int64_t check_at = unix_seconds(check_time);
  for (auto& f : found) {
    if (auto it = published.find(f.key()); it != published.end()) {
      f.in_history = true;
      f.order = it->second;
    }
  }
  std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    if (a.in_history != b.in_history) return !a.in_history;
    if (a.in_history) return a.order < b.order;
    return a.folder_time < b.folder_time;
  });

  const std::int64_t now_s = unix_seconds(now);
  const std::int64_t grace_s = request.grace.count();
  std::vector<const Found*> keep, remove;
  for (std::size_t i = 0; i < found.size(); ++i) {
    const Found& f = found[i];
    const bool newest = found.size() - i <= request.keep;
    const std::string key = f.key();
    bool held = false;
    if (key != current_key) {
      std::optional<std::int64_t> stop;
      if (f.in_history && !switched_by_hand) {
        // None for a release published without being made current and never switched to.
        if (auto it = stopped.find(key); it != stopped.end()) stop = it->second;
      } else {
        // What the history cannot tell is bounded by check's time: a release that is not
        // current now stopped being current at the latest when check was last written.
        auto it = stopped.find(key);
        stop = std::max(it != stopped.end() ? it->second : check_at, check_at);
      }
      held = stop && now_s - *stop < grace_s;
    }
    if (newest || key == current_key || held) {
      keep.push_back(&f);
      result.kept.push_back(key);
      if (held && !newest) result.held.push_back(key);
    } else {
      remove.push_back(&f);
    }
  }

  // The packs the remaining releases name; the others go.
  std::set<std::string> needed;
  for (const Found* f : keep) {
    if (auto r = packs_of(tree, *f, needed); !r) return fail(r.error());
  }
  FreedCounter freed;
  std::vector<fs::path> packs;
  if (*chunks_there) {
    auto entries = platform::list_folder(tree.chunks);
    if (!entries) return fail(io_text(entries.error(), tree.chunks));
    for (const auto& e : *entries) {
      if (!is_content_name(e.name) || needed.contains(e.name)) continue;
      if (e.kind != EntryKind::kRegularFile && e.kind != EntryKind::kLink) continue;
      packs.push_back(tree.chunks / e.name);
      result.removed_packs.push_back(tree.relative(packs.back()));
      if (e.kind == EntryKind::kRegularFile) freed.add_file(packs.back());
    }
  }
  std::map<std::string, std::size_t> removed_per_version;
  for (const Found* f : remove) {
    result.removed_releases.push_back(f->key());
    freed.add_tree(tree.releases / f->version / f->digest);
    ++removed_per_version[f->version];
  }
  // A version's folder goes with its last release.
  for (const auto& [version, count] : removed_per_version) {
    auto entries = platform::list_folder(tree.releases / version);
    if (entries && entries->size() == count) {
      if (auto info = platform::storage_info(tree.releases / version)) freed.other += info->allocated;
    }
  }
  result.bytes_freed = freed.freed();
  if (request.dry_run) return result;

  // Out of releases/ first, each in one rename, then gone.
  const fs::path trash = tree.product / (".pruned-" + random_suffix());
  if (!remove.empty()) {
    fs::create_directory(trash, ec);
    if (ec) return fail(io_text(ec, trash));
  }
  for (const Found* f : remove) {
    const fs::path version_dir = tree.releases / f->version;
    auto entries = platform::list_folder(version_dir);
    const bool only_one = entries && entries->size() == 1;
    const fs::path from = only_one ? version_dir : version_dir / f->digest;
    fs::rename(from, trash / (f->version + "-" + f->digest), ec);
    if (ec) return fail(io_text(ec, from));
  }
  for (const auto& [version, count] : removed_per_version) {
    auto entries = platform::list_folder(tree.releases / version);
    if (entries && entries->empty()) fs::rename(tree.releases / version, trash / version, ec);
  }
  for (const auto& p : packs) {
    if (auto r = platform::remove_file(p); !r) return fail(io_text(r.error(), p));
  }
  if (!remove.empty()) {
    fs::remove_all(trash, ec);
    if (ec) return fail(io_text(ec, trash));
  }
  return result;
}

}  // namespace dv::release
