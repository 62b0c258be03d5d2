#include "services/patching/game_folder_access.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <system_error>
#include <utility>

#include "services/patching/file_rules.h"
#include "lib/utf8_path.h"

namespace dv::patching {

std::string io_error_text(const std::error_code& ec) {
  return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

namespace {

// One attribute query per component, from the path itself up to the root.
Result<> walk_for_links(const std::filesystem::path& path) {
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

enum class OneStep { kNoLink, kNoLinkFolder, kMissing, kUnsure };

// The system resolves the whole path refusing a link on any component, without opening the
// entry itself for reading: no link means no link anywhere on the path. Anything it cannot
// settle (a link found, which the walk must name; an unusual error) is left to the walk.
OneStep check_in_one_step(const std::filesystem::path& path) {
  // Where the open costs one call per component, the attribute walk is the cheaper check.
  if (!platform::opens_without_links_in_one_step()) return OneStep::kUnsure;
  auto node = platform::open_without_links(path, true);
  if (!node) return platform::is_not_found(node.error()) ? OneStep::kMissing : OneStep::kUnsure;
  const auto info = platform::handle_info(*node);
  if (!info || info->kind == platform::EntryKind::kLink) return OneStep::kUnsure;
  return info->kind == platform::EntryKind::kDirectory ? OneStep::kNoLinkFolder : OneStep::kNoLink;
}

}  // namespace

Result<> ensure_no_reparse_points(const std::filesystem::path& path) {
  if (path.empty()) return {};
  switch (check_in_one_step(path)) {
    case OneStep::kNoLink:
    case OneStep::kNoLinkFolder:
    // The system resolves the components in order and refuses a link as soon as it meets one, so
    // "not found" means that no component before the missing one is a link, and nothing after it
    // exists: a missing entry passes, as it does in the walk.
    case OneStep::kMissing: return {};
    case OneStep::kUnsure: break;
  }
  return walk_for_links(path);
}

Result<std::filesystem::path> resolve_game_path(const std::filesystem::path& game_folder,
                                                std::string_view raw) {
  auto rel = validate_relative_path(raw);
  if (!rel) return fail(rel.error());
  std::filesystem::path full = game_folder / utf8_path(*rel);
  if (auto r = ensure_no_reparse_points(full); !r) return fail(r.error());
  return full;
}

namespace {

// Creates a folder with its missing ancestors, checking for links before and after, so that a
// link put in place while the folders were made is caught.
Result<> make_folder(const std::filesystem::path& folder) {
  // A folder that is there already, with no link on its path, needs nothing made and no second
  // look.
  if (check_in_one_step(folder) == OneStep::kNoLinkFolder) return {};
  if (auto r = ensure_no_reparse_points(folder); !r) return r;
  if (auto r = platform::create_folders(folder); !r) return fail(io_error_text(r.error()));
  return ensure_no_reparse_points(folder);
}

constexpr std::string_view kStageAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t kStageRandomLength = 6;
constexpr int kStageNameAttempts = 64;

// Six characters drawn uniformly from the alphabet by rejection sampling of random bytes.
Result<std::string> random_stage_name() {
  std::string name(kStagePrefix);
  const std::size_t limit = 256 - 256 % kStageAlphabet.size();
  while (name.size() < kStagePrefix.size() + kStageRandomLength) {
    std::array<std::byte, 16> pool{};
    if (auto r = platform::random_bytes(pool); !r) return fail(io_error_text(r.error()));
    for (const std::byte b : pool) {
      const auto value = std::to_integer<std::size_t>(b);
      if (value >= limit) continue;
      name.push_back(kStageAlphabet[value % kStageAlphabet.size()]);
      if (name.size() == kStagePrefix.size() + kStageRandomLength) break;
    }
  }
  return name;
}

}  // namespace

StageFile::StageFile(StageFile&& other) noexcept
    : path_(std::move(other.path_)),
      file_(std::move(other.file_)),
      written_(other.written_),
      write_back_from_(other.write_back_from_) {
  other.path_.clear();
}

StageFile& StageFile::operator=(StageFile&& other) noexcept {
  if (this != &other) {
    discard();
    path_ = std::move(other.path_);
    file_ = std::move(other.file_);
    written_ = other.written_;
    write_back_from_ = other.write_back_from_;
    other.path_.clear();
  }
  return *this;
}

StageFile::~StageFile() { discard(); }

void StageFile::discard() {
  file_ = platform::FileHandle();
  if (!path_.empty()) {
    // Best effort: a stage file that cannot be removed is harmless, no file list can name it.
    (void)platform::remove_file(path_);
    path_.clear();
  }
}

namespace {
constexpr std::uint64_t kWriteBackStep = 8ULL << 20;  // 8 MiB
}  // namespace

Result<> StageFile::write(std::string_view bytes) {
  if (auto r = platform::write_all(file_, bytes); !r) return fail(io_error_text(r.error()));
  written_ += bytes.size();
  if (written_ - write_back_from_ >= kWriteBackStep) {
    platform::start_write_back(file_, write_back_from_, written_ - write_back_from_);
    write_back_from_ = written_;
  }
  return {};
}

Result<StageFile> create_stage_file(const std::filesystem::path& target) {
  if (auto r = ensure_no_reparse_points(target); !r) return fail(r.error());
  if (!target.has_parent_path() || target.parent_path() == target) {
    return fail(std::string(kMissingParentText));
  }
  const std::filesystem::path parent = target.parent_path();
  if (auto r = make_folder(parent); !r) return fail(r.error());
  std::error_code last;
  for (int attempt = 0; attempt < kStageNameAttempts; ++attempt) {
    auto name = random_stage_name();
    if (!name) return fail(name.error());
    std::filesystem::path path = parent / *name;
    auto file = platform::create_new_file(path);
    if (file) return StageFile(std::move(path), std::move(*file));
    last = file.error();
    if (!platform::is_already_exists(last)) break;
  }
  return fail(io_error_text(last));
}

Result<> flush_together(const std::vector<StageFile>& stages) {
  std::vector<const platform::FileHandle*> files;
  files.reserve(stages.size());
  for (const StageFile& stage : stages) files.push_back(&stage.file_);
  if (auto r = platform::sync_files(files); !r) return fail(io_error_text(r.error()));
  return {};
}

Result<> commit_stage_file(StageFile stage, const std::filesystem::path& target,
                           FolderFlush folder_flush, DataFlush data_flush) {
  // Every early return leaves through the stage's destructor, which deletes it.
  if (data_flush == DataFlush::kNow) {
    if (auto r = platform::sync_file(stage.file_); !r) return fail(io_error_text(r.error()));
  }
  if (auto r = ensure_no_reparse_points(target); !r) return fail(r.error());
  // A rename here replaces any file the folder lets us replace; Windows refuses to replace a
  // read-only file, and the player's write protection must mean the same on every system.
  if (const auto info = platform::entry_info(target);
      info && info->kind == platform::EntryKind::kRegularFile && !info->writable) {
    return fail(io_error_text(platform::access_denied_error()));
  }
  if (auto r = platform::rename_replacing(stage.path_, target); !r) {
    return fail(io_error_text(r.error()));
  }
  stage.path_.clear();  // it is the target now
  stage.file_ = platform::FileHandle();
  // The new content is in place; a failure to flush the folder entry cannot undo that, so it is
  // not reported as a failure of the write.
  if (folder_flush == FolderFlush::kNow) (void)platform::sync_folder(target.parent_path());
  return {};
}

void flush_folders(const std::vector<std::filesystem::path>& folders) {
  for (const auto& folder : folders) (void)platform::sync_folder(folder);
}

Result<> write_file_atomically(const std::filesystem::path& target, std::string_view bytes) {
  auto stage = create_stage_file(target);
  if (!stage) return fail(stage.error());
  if (auto r = stage->write(bytes); !r) return r;
  return commit_stage_file(std::move(*stage), target);
}

Result<FolderLock> lock_game_folder(const std::filesystem::path& game_folder) {
  if (auto r = make_folder(game_folder); !r) return fail(r.error());
  auto lock_path = resolve_game_path(game_folder, kLockFileName);
  if (!lock_path) return fail(lock_path.error());
  auto file = platform::open_lock_file(*lock_path);
  if (!file) return fail(io_error_text(file.error()));
  if (!platform::try_lock_whole_file(*file)) return fail(std::string(kFolderBusyText));
  return FolderLock{std::move(*file)};
}

}  // namespace dv::patching
