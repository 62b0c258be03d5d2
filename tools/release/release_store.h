#pragma once
// What publishing and pruning share: the tree's paths, the lock that keeps them from running at
// once on one tree, the content the tree already holds (so that each content is stored once), and
// the tree's publication history.
//
// The history, builds/duskvale/history, is the tool's own record, one JSON object per line:
//   {"at":1765780800,"event":"published","manifestDigest":D,"version":V}
//   {"at":1765780800,"event":"current","manifestDigest":D,"version":V}
// ("at" in seconds since 1970, UTC). It gives the order in which releases were published and,
// from each "current" line to the next one, how long each was current: pruning keeps a release
// that stopped being current less than a grace period ago. The launcher only ever asks for
// current/check, releases/V/D/... and chunks/P, never this file.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/result.h"
#include "platform/files.h"

namespace dv::release {

struct TreePaths {
  explicit TreePaths(const std::filesystem::path& root_folder);
  std::filesystem::path root;
  std::filesystem::path product;   // root/builds/duskvale
  std::filesystem::path releases;  // product/releases
  std::filesystem::path chunks;    // product/chunks
  std::filesystem::path current_check;
  std::filesystem::path history;
  std::filesystem::path lock;
  // The tree-relative name of a path below root ("builds/duskvale/..."), "/" as separator.
  [[nodiscard]] std::string relative(const std::filesystem::path& path) const;
};

// Held while a publish or a prune changes the tree: a prune that ran during a publish could take
// the packs the new release is about to name for unreferenced ones.
class TreeLock {
 public:
  [[nodiscard]] static Result<TreeLock> take(const TreePaths& paths);

 private:
  explicit TreeLock(platform::FileHandle file) : file_(std::move(file)) {}
  platform::FileHandle file_;
};

enum class StoredAs { kLink, kReflink, kCopy, kWritten };
[[nodiscard]] std::string_view stored_as_name(StoredAs how);

struct Placed {
  StoredAs how = StoredAs::kCopy;
  std::uint64_t disk_bytes = 0;  // what the new name took on the disk (0 for links and reflinks)
};

// Puts a content at `target` (a new name): a hard link to `existing` where one is given and the
// file system allows it, else a reflink of it, else a copy of `source`; without an existing copy a
// reflink of `source`, else a copy of it. A reflink of the operator's folder is safe: the tree's
// copy keeps its bytes when the folder's file changes later, which a hard link would not.
[[nodiscard]] Result<Placed> place_content(const std::filesystem::path* existing,
                                           const std::filesystem::path& source,
                                           const std::filesystem::path& target);

// Writes a new file with these bytes.
[[nodiscard]] Result<Placed> write_content(const std::filesystem::path& target, std::string_view bytes);

// Every content the tree holds by its name (the lower-case SHA-256): the static files of every
// release and the chunk store's packs, regular files only (a link is never linked to).
class ContentIndex {
 public:
  [[nodiscard]] static Result<ContentIndex> scan(const TreePaths& paths);
  // A copy of that content of that size, or null.
  [[nodiscard]] const std::filesystem::path* find(std::string_view digest, std::uint64_t size) const;
  void add(std::string digest, std::filesystem::path path, std::uint64_t size);

 private:
  struct Copy {
    std::filesystem::path path;
    std::uint64_t size = 0;
  };
  std::unordered_map<std::string, Copy> copies_;
};

struct HistoryEvent {
  std::int64_t at = 0;  // seconds since 1970, UTC
  std::string event;    // "published" or "current"
  std::string version;
  std::string manifest_digest;
};

// The history's events in order; no file is an empty history. A line that cannot be read is an
// error (pruning must not guess).
[[nodiscard]] Result<std::vector<HistoryEvent>> read_history(const TreePaths& paths);
// Adds events at the end; the file is replaced in one rename.
[[nodiscard]] Result<> append_history(const TreePaths& paths, const std::vector<HistoryEvent>& events);

[[nodiscard]] std::int64_t unix_seconds(std::chrono::system_clock::time_point t);
[[nodiscard]] std::string random_suffix();
[[nodiscard]] std::string io_text(const std::error_code& ec, const std::filesystem::path& path);
// True for names of 64 lower-case hexadecimal digits (content names and release digests).
[[nodiscard]] bool is_content_name(std::string_view name);

}  // namespace dv::release
