#include "services/patching/game_folder_access.h"

#include <system_error>

namespace dv::patching {

std::string io_error_text(const std::error_code& ec) {
  return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

Result<> ensure_no_reparse_points(const std::filesystem::path& path) {
  std::filesystem::path current = path;
  while (true) {
    if (!current.empty()) {
      const auto info = platform::entry_info(current);
      if (!info) {
        if (!platform::is_not_found(info.error())) return fail(io_error_text(info.error()));
      } else if (info->kind == platform::EntryKind::kLink) {
        return fail(std::string(kLinkRefusedPrefix) + current.string());
      }
    }
    if (!current.has_parent_path() || current.parent_path() == current) break;
    current = current.parent_path();
  }
  return {};
}

namespace {
Result<> make_folder(const std::filesystem::path& folder) {
  if (auto r = ensure_no_reparse_points(folder); !r) return r;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail(io_error_text(ec));
  return ensure_no_reparse_points(folder);
}
}  // namespace

Result<FolderLock> lock_game_folder(const std::filesystem::path& game_folder) {
  if (auto r = make_folder(game_folder); !r) return fail(r.error());
  const std::filesystem::path lock_path = game_folder / kLockFileName;
  if (auto r = ensure_no_reparse_points(lock_path); !r) return fail(r.error());
  auto file = platform::open_lock_file(lock_path);
  if (!file) return fail(io_error_text(file.error()));
  if (!platform::try_lock_whole_file(*file)) return fail(std::string(kFolderBusyText));
  return FolderLock{std::move(*file)};
}

}  // namespace dv::patching
