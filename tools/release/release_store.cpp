/*
 * Gives publishing and pruning their common ground on a release tree: fixed paths, an exclusive
 * lock, placement of files by content, and an append-style history. A caller derives TreePaths
 * from the root and takes the TreeLock before changing anything, since nothing below checks that
 * it is held. ContentIndex::scan then maps digests to files already in the tree, find supplies the
 * `existing` argument of place_content, and add records what was placed so that later lookups can
 * reuse it. Failures come back as Result errors whose text names the path concerned.
 */
#include "release_store.h"

#include <fstream>
#include <random>
#include <sstream>

#include "crypto/sha256.h"
#include "lib/json.h"
#include "lib/text.h"

namespace dv::release {

namespace fs = std::filesystem;

// Members are initialised in declaration order, so `product` must stay declared before the paths
// built from it; moved below them, it would be read before it is constructed.
TreePaths::TreePaths(const fs::path& root_folder)
    : root(root_folder),
      product(root_folder / "builds" / "duskvale"),
      releases(product / "releases"),
      chunks(product / "chunks"),
      current_check(product / "current" / "check"),
      history(product / "history"),
      lock(product / ".release-tool.lock") {}

// Purely lexical, with no disk access: root/builds/duskvale/chunks/x gives
// "builds/duskvale/chunks/x" whether or not the file exists.
std::string TreePaths::relative(const fs::path& path) const {
  return path.lexically_relative(root).generic_string();
}

std::string io_text(const std::error_code& ec, const fs::path& path) {
  return path.string() + ": " + ec.message();
}

std::string random_suffix() {
  std::random_device rd;
  return std::to_string(rd()) + std::to_string(rd());
}

// The cast drops the fraction of a second: 1765780800.9 becomes 1765780800.
std::int64_t unix_seconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

bool is_content_name(std::string_view name) { return crypto::is_sha256_hex(name); }

Result<TreeLock> TreeLock::take(const TreePaths& paths) {
  // The lock file lives in the product folder, so on a new tree that folder has to exist first.
  if (auto made = platform::create_folders(paths.product); !made) {
    return fail(io_text(made.error(), paths.product));
  }
  auto file = platform::open_lock_file(paths.lock);
  if (!file) return fail(io_text(file.error(), paths.lock));
  // The attempt does not wait: a second tool run gets an error at once instead of queueing.
  if (auto locked = platform::try_lock_whole_file(*file); !locked) {
    return fail("another publish or prune is changing " + paths.product.string() +
                "; try again when it has finished");
  }
  return TreeLock(std::move(*file));
}

std::string_view stored_as_name(StoredAs how) {
  switch (how) {
    case StoredAs::kLink:
      return "link";
    case StoredAs::kReflink:
      return "reflink";
    case StoredAs::kCopy:
      return "copy";
    case StoredAs::kWritten:
      return "written";
  }
  return "copy";
}

namespace {

// A failed query counts as 0 bytes, so a file that was placed correctly is not reported as an
// error merely because its size on disk is unknown.
std::uint64_t allocated(const fs::path& path) {
  auto info = platform::storage_info(path);
  return info ? info->allocated : 0;
}

Result<Placed> copy_content(const fs::path& from, const fs::path& target) {
  std::error_code ec;
  if (!fs::copy_file(from, target, fs::copy_options::none, ec) || ec) {
    fs::remove(target, ec);
    return fail(io_text(ec, from));
  }
  return Placed{StoredAs::kCopy, allocated(target)};
}

}  // namespace

// Each cheaper method that fails falls through to the next, so an error can only come from the
// final full copy. If linking to `existing` fails across volumes, for instance, cloning it is
// tried, then cloning `source`, then copying `source`.
Result<Placed> place_content(const fs::path* existing, const fs::path& source,
                             const fs::path& target) {
  if (existing != nullptr) {
    std::error_code ec;
    // Fails across volumes, past the file system's link limit, or where it has no hard links.
    fs::create_hard_link(*existing, target, ec);
    if (!ec) return Placed{StoredAs::kLink, 0};
    if (platform::clone_file(*existing, target)) return Placed{StoredAs::kReflink, 0};
  }
  if (platform::clone_file(source, target)) return Placed{StoredAs::kReflink, 0};
  return copy_content(source, target);
}

// The inner block closes the stream before the allocated size is measured. The flush comes before
// the check so that a full disk shows up there and not in the destructor, which reports nothing.
Result<Placed> write_content(const fs::path& target, std::string_view bytes) {
  {
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.flush();
    if (!out) return fail("cannot write " + target.string());
  }
  return Placed{StoredAs::kWritten, allocated(target)};
}

Result<ContentIndex> ContentIndex::scan(const TreePaths& paths) {
  ContentIndex index;
  // Regular files named by a digest, in one folder; links and anything else are passed over.
  auto scan_folder = [&](const fs::path& folder) -> Result<> {
    auto entries = platform::list_folder(folder);
    if (!entries) {
      // A release without a static folder, or a tree without a chunk store, simply adds nothing.
      if (platform::is_not_found(entries.error())) return {};
      return fail(io_text(entries.error(), folder));
    }
    for (const auto& e : *entries) {
      if (e.kind != platform::EntryKind::kRegularFile || !is_content_name(e.name)) continue;
      const fs::path path = folder / e.name;
      auto info = platform::entry_info(path);
      if (!info) continue;
      // emplace keeps the first copy found, and the chunk store is scanned first, so a pack there
      // wins over a release file with the same digest.
      index.copies_.emplace(text::ascii_lower(e.name), Copy{path, info->size});
    }
    return {};
  };
  if (auto r = scan_folder(paths.chunks); !r) return fail(r.error());
  auto versions = platform::list_folder(paths.releases);
  if (!versions) {
    if (platform::is_not_found(versions.error())) return index;
    return fail(io_text(versions.error(), paths.releases));
  }
  for (const auto& v : *versions) {
    if (v.kind != platform::EntryKind::kDirectory || v.name.starts_with(".")) continue;
    auto digests = platform::list_folder(paths.releases / v.name);
    // A version folder that cannot be listed is skipped; its contents are then not found for
    // reuse.
    if (!digests) continue;
    for (const auto& d : *digests) {
      if (d.kind != platform::EntryKind::kDirectory || !is_content_name(d.name)) continue;
      if (auto r = scan_folder(paths.releases / v.name / d.name / "static"); !r) {
        return fail(r.error());
      }
    }
  }
  return index;
}

const fs::path* ContentIndex::find(std::string_view digest, std::uint64_t size) const {
  const auto it = copies_.find(text::ascii_lower(digest));
  // A copy whose size differs from the expected one counts as absent, so the caller places the
  // content from its source instead of spreading a truncated file.
  if (it == copies_.end() || it->second.size != size) return nullptr;
  return &it->second.path;
}

// Unlike the scan, this replaces an earlier entry. A pointer from find for the same digest then
// sees the new path, because the entry is assigned in place.
void ContentIndex::add(std::string digest, fs::path path, std::uint64_t size) {
  copies_.insert_or_assign(text::ascii_lower(digest), Copy{std::move(path), size});
}

Result<std::vector<HistoryEvent>> read_history(const TreePaths& paths) {
  std::vector<HistoryEvent> events;
  auto bytes = platform::read_regular_file(paths.history);
  if (!bytes) {
    if (platform::is_not_found(bytes.error())) return events;
    return fail(io_text(bytes.error(), paths.history));
  }
  std::istringstream in(*bytes);
  std::string line;
  std::size_t number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (line.empty()) continue;
    try {
      const auto j = nlohmann::json::parse(line);
      events.push_back({j.at("at").get<std::int64_t>(), j.at("event").get<std::string>(),
                        j.at("version").get<std::string>(),
                        j.at("manifestDigest").get<std::string>()});
    } catch (const nlohmann::json::exception&) {
      return fail(paths.history.string() + ": line " + std::to_string(number) +
                  " cannot be read; mend or remove it");
    }
  }
  return events;
}

// Reads the whole file, extends it in memory and replaces it, so two unlocked callers could each
// start from the same old text and the later rename would lose the other's events. Old lines are
// carried over unparsed.
Result<> append_history(const TreePaths& paths, const std::vector<HistoryEvent>& events) {
  std::string bytes;
  if (auto old = platform::read_regular_file(paths.history); old) {
    bytes = std::move(*old);
  } else if (!platform::is_not_found(old.error())) {
    return fail(io_text(old.error(), paths.history));
  }
  // Without this, a last line lacking its newline would run into the first new event, and
  // read_history would reject the joined line.
  if (!bytes.empty() && bytes.back() != '\n') bytes += '\n';
  for (const auto& e : events) {
    // Members in name order, as the launcher writes its own JSON.
    bytes += nlohmann::json{{"at", e.at},
                            {"event", e.event},
                            {"manifestDigest", e.manifest_digest},
                            {"version", e.version}}
                 .dump() +
             "\n";
  }
  // The temporary file sits in the same folder as the history so that the rename stays within one
  // file system.
  const fs::path temp = paths.product / (".history-" + random_suffix());
  if (auto w = write_content(temp, bytes); !w) return fail(w.error());
  std::error_code ec;
  fs::rename(temp, paths.history, ec);
  if (ec) {
    fs::remove(temp, ec);
    return fail(io_text(ec, paths.history));
  }
  return {};
}

}  // namespace dv::release
