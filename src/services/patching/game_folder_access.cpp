#include "services/patching/game_folder_access.h"

#include <algorithm>
#include <chrono>
#include <array>
#include <cstddef>
#include <system_error>
#include <thread>
#include <utility>

#include "crypto/sha256.h"
#include "lib/text.h"
#include "services/patching/file_rules.h"
#include "services/patching/held_files.h"

namespace dv::patching {

namespace {

// One attribute query per component, from the path itself up to the volume's root, which is not
// asked: a volume's root is never a link (Wine shows the root of its drive for the host's own
// files as a reparse point), while a folder below it where another volume is mounted is a
// reparse point like any link and is refused.
Result<> walk_for_links(const std::filesystem::path& path) {
  std::filesystem::path current = path;
  while (true) {
    if (!current.empty() && current != current.root_path()) {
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

namespace {

// A name from a folder listing or a validated game path, both UTF-8, as one path component.
std::filesystem::path utf8_name(std::string_view name) {
  return std::filesystem::path(
      std::u8string_view(reinterpret_cast<const char8_t*>(name.data()), name.size()));
}

// The components of a "/"-separated relative path.
std::vector<std::string_view> components_of(std::string_view rel) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = rel.find('/', start);
    out.push_back(rel.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

}  // namespace

GamePaths::GamePaths(std::filesystem::path game_folder)
    : game_folder_(std::move(game_folder)),
      tree_(std::make_shared<const platform::FolderTree>(game_folder_)) {}

std::expected<platform::FileHandle, std::error_code> GamePaths::open(
    const std::filesystem::path& matched, bool attributes_only) const {
  return tree_->open(matched, attributes_only);
}

void GamePaths::learn_spellings(std::string_view raw) {
  if constexpr (platform::kNamesIgnoreCase) return;
  auto rel = validate_relative_path(raw);
  if (!rel) return;
  auto key = normalize_path_key(*rel);
  if (!key) return;
  // Lower-casing neither makes nor removes a "/", so the components of both line up.
  const auto names = components_of(*rel);
  const auto keys = components_of(*key);
  if (names.size() != keys.size()) return;
  std::size_t key_end = 0;
  for (std::size_t i = 0; i < names.size(); ++i) {
    key_end += keys[i].size() + (i == 0 ? 0 : 1);
    spellings_.try_emplace(key->substr(0, key_end), names[i]);
  }
}

std::shared_ptr<const GamePaths::Listing> GamePaths::listing_of(
    const std::filesystem::path& folder) const {
  const std::lock_guard lock(mutex_);
  const std::string where = folder.string();
  if (const auto it = listings_.find(where); it != listings_.end()) return it->second;
  // A folder that cannot be listed is not remembered: it may be created later in the run.
  auto entries = platform::list_folder(folder);
  if (!entries) return nullptr;
  auto listing = std::make_shared<Listing>();
  for (auto& entry : *entries) {
    // A name the path rule refuses can never be the match of a name that passed it.
    auto key = normalize_path_key(entry.name);
    if (!key) continue;
    (*listing)[std::move(*key)].push_back(std::move(entry.name));
  }
  for (auto& [key, spellings] : *listing) std::sort(spellings.begin(), spellings.end());
  std::shared_ptr<const Listing> shared = std::move(listing);
  listings_.emplace(where, shared);
  return shared;
}

Result<std::filesystem::path> GamePaths::match(std::string_view raw) const {
  auto rel = validate_relative_path(raw);
  if (!rel) return fail(rel.error());
  if constexpr (platform::kNamesIgnoreCase) return game_folder_ / utf8_name(*rel);
  auto key = normalize_path_key(*rel);
  if (!key) return fail(key.error());
  const auto names = components_of(*rel);
  const auto keys = components_of(*key);
  if (names.size() != keys.size()) return game_folder_ / utf8_name(*rel);
  std::filesystem::path path = game_folder_;
  bool on_disk = true;  // every component so far names an entry on disk
  std::size_t key_end = 0;
  for (std::size_t i = 0; i < names.size(); ++i) {
    key_end += keys[i].size() + (i == 0 ? 0 : 1);
    const auto learned = spellings_.find(key->substr(0, key_end));
    const std::string_view preferred =
        learned != spellings_.end() ? std::string_view(learned->second) : names[i];
    if (on_disk) {
      const auto listing = listing_of(path);
      const auto found = listing ? listing->find(std::string(keys[i])) : Listing::const_iterator();
      if (listing && found != listing->end()) {
        // Several spellings with one key can only be there after an older Linux install split a
        // folder; one choice for all names puts every file of the list into the same one.
        const auto& spellings = found->second;
        const auto on_disk_as = [&](std::string_view s) {
          return std::find(spellings.begin(), spellings.end(), s) != spellings.end();
        };
        const std::string_view chosen = on_disk_as(preferred) ? preferred
                                        : on_disk_as(names[i]) ? names[i]
                                                               : std::string_view(spellings.front());
        path /= utf8_name(chosen);
        continue;
      }
      on_disk = false;
    }
    path /= utf8_name(preferred);
  }
  return path;
}

Result<std::filesystem::path> GamePaths::resolve(std::string_view raw) const {
  auto path = match(raw);
  if (!path) return path;
  // Through the run's folders: one query for the entry, its folders opened once per run. The
  // game folder itself, a link found (which the walk names) or anything unusual: the walk.
  const auto kind = tree_->kind_of(*path);
  if ((kind && *kind != platform::EntryKind::kLink) ||
      (!kind && platform::is_not_found(kind.error()))) {
    return path;
  }
  if (auto r = ensure_no_reparse_points(*path); !r) return fail(r.error());
  return path;
}

Result<std::filesystem::path> resolve_game_path(const std::filesystem::path& game_folder,
                                                std::string_view raw) {
  return GamePaths(game_folder).resolve(raw);
}

std::string partial_file_prefix(std::string_view listed_name) {
  const std::size_t slash = listed_name.rfind('/');
  const std::string_view file_name =
      slash == std::string_view::npos ? listed_name : listed_name.substr(slash + 1);
  // Names that differ only in letter case are one file where the game runs.
  const std::string key = crypto::sha256_hex(text::ascii_lower(file_name)).substr(0, 16);
  return std::string(kPartialPrefix) + key + "-";
}

std::string partial_file_name(std::string_view listed_name, std::string_view checksum) {
  return partial_file_prefix(listed_name) + text::ascii_lower(checksum);
}

bool GamePaths::remove_leftover_files(const std::filesystem::path& folder,
                                      const std::function<PartialsToKeep()>& keep) const {
  constexpr std::size_t kChecksumLength = 64;
  std::optional<PartialsToKeep> names;
  bool any_kept = false;
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> older;  // prefix, file
  (void)tree_->remove_entries(folder, [&](const platform::FolderEntry& entry) {
    if (entry.name.starts_with(kStagePrefix)) return true;
    if (!entry.name.starts_with(kPartialPrefix)) return false;
    if (!names) names = keep();
    if (entry.kind != platform::EntryKind::kRegularFile) return true;
    if (std::find(names->current.begin(), names->current.end(), entry.name) !=
        names->current.end()) {
      any_kept = true;
      return false;
    }
    // The first partial download of earlier content of each file, as a source of its chunks.
    for (const std::string& prefix : names->older) {
      if (!entry.name.starts_with(prefix) || entry.name.size() != prefix.size() + kChecksumLength) {
        continue;
      }
      const std::filesystem::path key = folder / utf8_name(prefix);
      const bool taken = std::any_of(older.begin(), older.end(),
                                     [&](const auto& o) { return o.first == key; });
      if (taken) return true;
      older.emplace_back(key, folder / utf8_name(entry.name));
      return false;
    }
    return true;
  });
  if (!older.empty()) {
    const std::lock_guard lock(older_mutex_);
    for (auto& [key, file] : older) older_partials_[key] = std::move(file);
  }
  return any_kept;
}

std::optional<std::filesystem::path> GamePaths::older_partial(
    const std::filesystem::path& target, std::string_view listed_name) const {
  const std::lock_guard lock(older_mutex_);
  const auto found =
      older_partials_.find(target.parent_path() / utf8_name(partial_file_prefix(listed_name)));
  if (found == older_partials_.end()) return std::nullopt;
  return found->second;
}

void GamePaths::remove_older_partials(const std::filesystem::path& target,
                                      std::string_view listed_name) const {
  std::vector<std::filesystem::path> files;
  {
    const std::lock_guard lock(older_mutex_);
    if (listed_name.empty()) {
      for (auto& [key, file] : older_partials_) files.push_back(std::move(file));
      older_partials_.clear();
    } else {
      const auto found =
          older_partials_.find(target.parent_path() / utf8_name(partial_file_prefix(listed_name)));
      if (found == older_partials_.end()) return;
      files.push_back(std::move(found->second));
      older_partials_.erase(found);
    }
  }
  // Opened through the run's folders and removed by its handle (a stage file that goes); the
  // names are the sweep's, ASCII.
  for (const auto& file : files) {
    if (auto partial = open_partial_file(file, file.filename().string())) partial->discard();
  }
}

std::expected<platform::FileHandle, std::error_code> GamePaths::open_for_reading(
    const std::filesystem::path& matched) const {
  auto file = tree_->open(matched, false);
  if (!file) return std::unexpected(file.error());
  const auto info = platform::handle_info(*file);
  if (!info) return std::unexpected(info.error());
  if (info->kind != platform::EntryKind::kRegularFile) {
    return std::unexpected(platform::not_regular_file_error());
  }
  platform::advise_sequential(*file);
  return std::move(*file);
}

std::expected<std::string, std::error_code> GamePaths::read_regular_file(
    const std::filesystem::path& resolved) const {
  auto file = open_for_reading(resolved);
  if (!file) {
    if (platform::is_link_on_path(file.error())) {
      return std::unexpected(platform::not_regular_file_error());
    }
    return std::unexpected(file.error());
  }
  std::string out;
  std::vector<std::byte> buffer(65536);
  while (true) {
    auto n = platform::read_some(*file, buffer);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    out.append(reinterpret_cast<const char*>(buffer.data()), *n);
  }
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
      tree_(std::move(other.tree_)),
      written_(other.written_),
      write_back_from_(other.write_back_from_) {
  other.path_.clear();
}

StageFile& StageFile::operator=(StageFile&& other) noexcept {
  if (this != &other) {
    discard();
    path_ = std::move(other.path_);
    file_ = std::move(other.file_);
    tree_ = std::move(other.tree_);
    written_ = other.written_;
    write_back_from_ = other.write_back_from_;
    other.path_.clear();
  }
  return *this;
}

StageFile::~StageFile() { discard(); }

void StageFile::discard() {
  if (!path_.empty()) {
    // Best effort: a stage file that cannot be removed is harmless, no file list can name it.
    if (tree_ && file_.valid()) {
      (void)tree_->remove_open_file(std::move(file_), path_);
    } else {
      file_ = platform::FileHandle();
      (void)platform::remove_file(path_);
    }
    path_.clear();
  }
  file_ = platform::FileHandle();
}

void StageFile::keep() {
  file_ = platform::FileHandle();
  path_.clear();
}

namespace {
constexpr std::uint64_t kWriteBackStep = 8ULL << 20;  // 8 MiB
}  // namespace

Outcome<> StageFile::truncate(std::uint64_t size) {
  size = std::min(size, written_);
  if (auto r = platform::truncate_file(file_, size); !r) return std::unexpected(file_failure(r.error()));
  written_ = size;
  write_back_from_ = std::min(write_back_from_, size);
  return {};
}

Outcome<> StageFile::write(std::string_view bytes) {
  if (auto r = platform::write_all(file_, bytes); !r) return std::unexpected(file_failure(r.error()));
  written_ += bytes.size();
  if (written_ - write_back_from_ >= kWriteBackStep) {
    platform::start_write_back(file_, write_back_from_, written_ - write_back_from_);
    write_back_from_ = written_;
  }
  return {};
}

namespace {

// A stage file of a random name, or of the given one (a partial download's), beside the target;
// through the run's folders when `tree` is given.
Outcome<StageFile> create_stage_file_in(const std::filesystem::path& target,
                                        const std::shared_ptr<const platform::FolderTree>& tree,
                                        std::optional<std::string_view> fixed_name = std::nullopt) {
  if (auto r = ensure_no_reparse_points(target); !r) return std::unexpected(file_failure(r.error()));
  if (!target.has_parent_path() || target.parent_path() == target) {
    return std::unexpected(file_failure(std::string(kMissingParentText)));
  }
  const std::filesystem::path parent = target.parent_path();
  if (auto r = make_folder(parent); !r) return std::unexpected(file_failure(r.error()));
  std::error_code last;
  for (int attempt = 0; attempt < kStageNameAttempts; ++attempt) {
    std::string name;
    if (fixed_name) {
      name = std::string(*fixed_name);
    } else {
      auto drawn = random_stage_name();
      if (!drawn) return fail(FailureKind::kOther, drawn.error());
      name = std::move(*drawn);
    }
    std::filesystem::path path = parent / utf8_name(name);
    auto file = tree ? tree->create_new_file(path) : platform::create_new_file(path);
    if (file) return StageFile(std::move(path), std::move(*file), 0, tree);
    last = file.error();
    // Another name is drawn; a fixed one is taken by what is there.
    if (fixed_name || !platform::is_already_exists(last)) break;
  }
  if (platform::is_link_on_path(last)) {
    if (auto r = ensure_no_reparse_points(target); !r) return std::unexpected(file_failure(r.error()));
  }
  return std::unexpected(file_failure(last));
}

}  // namespace

Outcome<StageFile> create_stage_file(const std::filesystem::path& target) {
  return create_stage_file_in(target, nullptr);
}

Outcome<StageFile> GamePaths::create_stage_file(const std::filesystem::path& target) const {
  return create_stage_file_in(target, tree_);
}

Outcome<StageFile> GamePaths::create_named_stage_file(const std::filesystem::path& target,
                                                      std::string_view name) const {
  return create_stage_file_in(target, tree_, name);
}

std::optional<StageFile> GamePaths::open_partial_file(const std::filesystem::path& target,
                                                      std::string_view name) const {
  if (!target.has_parent_path()) return std::nullopt;
  std::filesystem::path path = target.parent_path() / utf8_name(name);
  auto file = tree_->open_to_continue(path);
  if (!file) return std::nullopt;
  const auto info = platform::handle_info(*file);
  if (!info || info->kind != platform::EntryKind::kRegularFile) return std::nullopt;
  return StageFile(std::move(path), std::move(*file), info->size, tree_);
}

Outcome<> flush_together(const std::vector<StageFile>& stages) {
  std::vector<const platform::FileHandle*> files;
  files.reserve(stages.size());
  for (const StageFile& stage : stages) files.push_back(&stage.file_);
  if (auto r = platform::sync_files(files); !r) return std::unexpected(file_failure(r.error()));
  return {};
}

Outcome<> commit_stage_file(StageFile stage, const std::filesystem::path& target,
                            FolderFlush folder_flush, DataFlush data_flush) {
  // Every early return leaves through the stage's destructor, which deletes it.
  if (data_flush == DataFlush::kNow) {
    if (auto r = platform::sync_file(stage.file_); !r) return std::unexpected(file_failure(r.error()));
  }
  if (auto r = ensure_no_reparse_points(target); !r) return std::unexpected(file_failure(r.error()));
  // A rename here replaces any file the folder lets us replace; Windows refuses to replace a
  // read-only file, and the player's write protection must mean the same on every system. It is
  // the player's setting, not a program holding the file: waiting cannot help.
  if (const auto info = platform::entry_info(target);
      info && info->kind == platform::EntryKind::kRegularFile && !info->writable) {
    return std::unexpected(file_failure(io_error_text(platform::access_denied_error())));
  }
  // A target another program holds is waited for, then named with the programs that hold it.
  const HeldFileWait wait{
      [&]() -> Outcome<> {
        const auto renamed = stage.tree_
                                 ? stage.tree_->rename_replacing(stage.file_, stage.path_, target)
                                 : platform::rename_replacing(stage.path_, target);
        if (auto r = renamed; !r) {
          // A link met by the rename's open of the target's folder: named as the walk names it.
          if (platform::is_link_on_path(r.error())) {
            if (auto walked = ensure_no_reparse_points(target); !walked) {
              return std::unexpected(file_failure(walked.error()));
            }
          }
          Failure failure = file_failure(r.error());
          // Windows refuses a rename over a folder as it refuses one over a held file: only a
          // file can be held.
          if (const auto info = platform::entry_info(target);
              failure.kind == FailureKind::kInUse &&
              (!info || info->kind != platform::EntryKind::kRegularFile)) {
            failure.kind = FailureKind::kFileSystem;
          }
          return std::unexpected(std::move(failure));
        }
        return {};
      },
      [&] { return platform::programs_holding(target); },
      [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); }};
  const std::u8string name = target.filename().u8string();
  if (auto r = replace_held_file(wait, std::string(name.begin(), name.end())); !r) return r;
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
  if (!stage) return fail(stage.error().text);
  if (auto r = stage->write(bytes); !r) return fail(r.error().text);
  if (auto r = commit_stage_file(std::move(*stage), target); !r) return fail(r.error().text);
  return {};
}

Result<> GamePaths::write_file_atomically(std::string_view raw, std::string_view bytes) const {
  auto target = resolve(raw);
  if (!target) return fail(target.error());
  auto stage = create_stage_file(*target);
  if (!stage) return fail(stage.error().text);
  if (auto r = stage->write(bytes); !r) return fail(r.error().text);
  if (auto r = commit_stage_file(std::move(*stage), *target); !r) return fail(r.error().text);
  return {};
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
