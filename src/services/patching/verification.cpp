#include "services/patching/verification.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>
#include <memory>
#include <optional>
#include <span>

#include "crypto/sha256.h"
#include "lib/text.h"
#include "platform/files.h"
#include "services/patching/file_rules.h"
#include "services/patching/game_folder_access.h"

namespace dv::patching {

namespace {

// A digest and one fixed read buffer for each thread that hashes: memory does not grow with file
// size or with the number of files. Owned by the thread's caller, not kept in thread-local
// storage: with the Windows toolchain's emulated thread-local storage, an object with a destructor
// there is destroyed after its storage was freed when the thread ends.
struct FileHasher {
  crypto::Sha256 sha;
  std::unique_ptr<std::byte[]> buffer = std::make_unique_for_overwrite<std::byte[]>(kHashBlockSize);
};

Result<FileHasher> make_hasher() {
  auto sha = crypto::Sha256::create();
  if (!sha) return fail(sha.error());
  return FileHasher{std::move(*sha)};
}

// Streams an open file through the digest in 128 KiB blocks.
Result<std::string> hash_open_file(const platform::FileHandle& file, FileHasher& hasher) {
  platform::advise_sequential(file);
  crypto::Sha256& sha = hasher.sha;
  const std::span<std::byte> block(hasher.buffer.get(), kHashBlockSize);
  while (true) {
    auto n = platform::read_some(file, block);
    if (!n) {
      (void)sha.finish();  // start the next file afresh
      return fail(io_error_text(n.error()));
    }
    if (*n == 0) break;
    sha.update(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(block.data()), *n));
  }
  return sha.finish_hex();
}

// The link refusal for a path the system found a link on, naming the entry as the walk does.
std::string link_refusal(const std::filesystem::path& path, const std::error_code& ec) {
  if (auto r = ensure_no_reparse_points(path); !r) return r.error();
  return io_error_text(ec);  // the link went away again meanwhile
}

enum class Verdict { kRight, kMissing, kChanged };

// The check of one entry, step by step: links on the path, attributes, size, then content.
Result<Verdict> check_by_walking(const GamePaths& paths, const GameFile& entry,
                                 FileHasher& hasher) {
  auto path = paths.resolve(entry.name);
  if (!path) return fail(path.error());
  const auto info = platform::entry_info(*path);
  if (!info) {
    if (platform::is_not_found(info.error())) return Verdict::kMissing;
    return fail(io_error_text(info.error()));
  }
  if (info->kind != platform::EntryKind::kRegularFile) {
    return fail(std::string(kNotRegularFilePrefix) + entry.name);
  }
  if (info->size != entry.bytes) return Verdict::kChanged;
  auto file = platform::open_for_reading(*path);
  if (!file) return fail(io_error_text(file.error()));
  auto digest = hash_open_file(*file, hasher);
  if (!digest) return fail(digest.error());
  return text::iequals_ascii(*digest, entry.checksum) ? Verdict::kRight : Verdict::kChanged;
}

// The same check in one open through the run's folders (GamePaths::open): the system or the
// held folders refuse a link on the way, and the one handle gives the kind, the size and the
// content. Nothing when the entry cannot be opened so (no read access, held by another program
// without sharing reads); the caller then walks it, which tells a wrong size without reading.
std::optional<Result<Verdict>> check_by_opening(const GamePaths& paths, const GameFile& entry,
                                                FileHasher& hasher) {
  auto found = paths.match(entry.name);
  if (!found) return fail(found.error());
  const std::filesystem::path& path = *found;
  auto file = paths.open(path, false);
  if (!file) {
    if (platform::is_link_on_path(file.error())) return fail(link_refusal(path, file.error()));
    if (platform::is_not_found(file.error())) return Verdict::kMissing;
    return std::nullopt;
  }
  const auto info = platform::handle_info(*file);
  if (!info) return std::nullopt;
  if (info->kind == platform::EntryKind::kLink) return fail(link_refusal(path, std::error_code()));
  if (info->kind != platform::EntryKind::kRegularFile) {
    return fail(std::string(kNotRegularFilePrefix) + entry.name);
  }
  if (info->size != entry.bytes) return Verdict::kChanged;
  auto digest = hash_open_file(*file, hasher);
  if (!digest) return fail(digest.error());
  return text::iequals_ascii(*digest, entry.checksum) ? Verdict::kRight : Verdict::kChanged;
}

}  // namespace

Result<std::string> hash_file(const std::filesystem::path& path) {
  if (auto r = ensure_no_reparse_points(path); !r) return fail(r.error());
  auto file = platform::open_for_reading(path);
  if (!file) return fail(io_error_text(file.error()));
  auto hasher = make_hasher();
  if (!hasher) return fail(hasher.error());
  return hash_open_file(*file, *hasher);
}

namespace {

// Threads that check entries side by side (the calling thread is one of them): reading and
// hashing one file overlaps those of the next.
constexpr unsigned kScanThreads = 2;

Result<Verdict> check_entry(const GamePaths& paths, const GameFile& entry, FileHasher& hasher,
                            bool walk_only) {
  std::optional<Result<Verdict>> verdict;
  if (!walk_only) verdict = check_by_opening(paths, entry, hasher);
  if (!verdict) verdict = check_by_walking(paths, entry, hasher);
  return std::move(*verdict);
}

// Entries are taken in list order from a shared counter and their verdicts kept by position, so
// the outcome is that of a pass that checks one entry after the other: the lists keep list
// order, and a failure is reported only when every earlier entry was checked without one (once
// an entry has failed, no later entry is begun).
Result<ScanResult> scan(const GamePaths& paths, const std::vector<GameFile>& files,
                        bool walk_only) {
  const std::size_t threads = std::min<std::size_t>(kScanThreads, std::max<std::size_t>(1, files.size()));
  std::vector<FileHasher> hashers;
  for (std::size_t t = 0; t < threads; ++t) {
    auto hasher = make_hasher();
    if (!hasher) return fail(hasher.error());
    hashers.push_back(std::move(*hasher));
  }

  std::vector<std::optional<Result<Verdict>>> verdicts(files.size());
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> first_failure{files.size()};
  const auto work = [&](FileHasher& hasher) {
    while (true) {
      const std::size_t i = next.fetch_add(1);
      if (i >= files.size() || i > first_failure.load()) return;
      verdicts[i] = check_entry(paths, files[i], hasher, walk_only);
      if (!*verdicts[i]) {
        std::size_t seen = first_failure.load();
        while (i < seen && !first_failure.compare_exchange_weak(seen, i)) {
        }
      }
    }
  };
  {
    std::vector<std::jthread> helpers;
    for (std::size_t t = 1; t < threads; ++t) helpers.emplace_back([&, t] { work(hashers[t]); });
    work(hashers[0]);
  }  // helpers joined

  ScanResult result;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& verdict = verdicts[i];
    if (!verdict) break;  // not begun: only entries after a failure
    if (!*verdict) return fail(verdict->error());
    switch (**verdict) {
      case Verdict::kMissing: result.missing.push_back(files[i]); break;
      case Verdict::kChanged: result.changed.push_back(files[i]); break;
      case Verdict::kRight: break;
    }
  }
  return result;
}

}  // namespace

namespace {

Result<ScanResult> scan_learning(const std::filesystem::path& game_folder,
                                 const std::vector<GameFile>& files, bool walk_only) {
  GamePaths paths(game_folder);
  for (const GameFile& f : files) paths.learn_spellings(f.name);
  return scan(paths, files, walk_only);
}

}  // namespace

Result<ScanResult> scan_game_files(const GamePaths& paths, const std::vector<GameFile>& files) {
  return scan(paths, files, false);
}

Result<ScanResult> scan_game_files(const std::filesystem::path& game_folder,
                                   const std::vector<GameFile>& files) {
  return scan_learning(game_folder, files, false);
}

Result<ScanResult> scan_game_files_by_walking(const std::filesystem::path& game_folder,
                                              const std::vector<GameFile>& files) {
  return scan_learning(game_folder, files, true);
}

}  // namespace dv::patching
