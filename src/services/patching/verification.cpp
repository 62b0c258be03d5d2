#include "services/patching/verification.h"

#include <array>
#include <cstddef>
#include <memory>

#include "crypto/sha256.h"
#include "lib/text.h"
#include "platform/files.h"
#include "services/patching/game_folder_access.h"

namespace dv::patching {

namespace {

// The content digest of a path already checked for links; the open itself refuses a link put in
// its place since.
Result<std::string> hash_checked_path(const std::filesystem::path& path) {
  auto file = platform::open_for_reading(path);
  if (!file) return fail(io_error_text(file.error()));
  platform::advise_sequential(*file);
  auto sha = crypto::Sha256::create();
  if (!sha) return fail(sha.error());
  // One fixed buffer per thread: memory does not grow with file size or with the number of files.
  thread_local const std::unique_ptr<std::byte[]> buffer(new std::byte[kHashBlockSize]);
  const std::span<std::byte> block(buffer.get(), kHashBlockSize);
  while (true) {
    auto n = platform::read_some(*file, block);
    if (!n) return fail(io_error_text(n.error()));
    if (*n == 0) break;
    sha->update(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(block.data()), *n));
  }
  return sha->finish_hex();
}

}  // namespace

Result<std::string> hash_file(const std::filesystem::path& path) {
  if (auto r = ensure_no_reparse_points(path); !r) return fail(r.error());
  return hash_checked_path(path);
}

Result<ScanResult> scan_game_files(const std::filesystem::path& game_folder,
                                   const std::vector<GameFile>& files) {
  ScanResult result;
  for (const GameFile& entry : files) {
    // Links anywhere on the path are refused here, before the entry's attributes are read.
    auto path = resolve_game_path(game_folder, entry.name);
    if (!path) return fail(path.error());
    const auto info = platform::entry_info(*path);
    if (!info) {
      if (platform::is_not_found(info.error())) {
        result.missing.push_back(entry);
        continue;
      }
      return fail(io_error_text(info.error()));
    }
    if (info->kind != platform::EntryKind::kRegularFile) {
      return fail(std::string(kNotRegularFilePrefix) + entry.name);
    }
    if (info->size != entry.bytes) {
      result.changed.push_back(entry);
      continue;
    }
    // resolve_game_path has just checked the path and its ancestors.
    auto digest = hash_checked_path(*path);
    if (!digest) return fail(digest.error());
    if (!text::iequals_ascii(*digest, entry.checksum)) result.changed.push_back(entry);
  }
  return result;
}

}  // namespace dv::patching
