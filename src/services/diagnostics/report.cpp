#include "services/diagnostics/report.h"

#include <algorithm>
#include <system_error>

#include "lib/text.h"
#include "platform/files.h"
#include "services/auto_updater.h"
#include "services/diagnostics/logging.h"
#include "services/error_text.h"
#include "services/patching/file_rules.h"
#include "services/patching/game_folder_access.h"
#include "services/patching/protocol.h"
#include "services/patching/server_url.h"
#include "services/patching/verification.h"
#include "settings/settings.h"

namespace dv::diagnostics {
namespace {

void emit_plain_line(App& app, const std::string& line) {
  try {
    // A path or a system text need not be UTF-8; the event carries JSON text, which must be.
    app.host().emit_all(kDebugLogEvent, Json(text::to_valid_utf8(line)));
  } catch (...) {
    // A line that cannot be sent is lost; the report goes on with the next one.
  }
}

// Each outcome, failure included, comes back as text to print. For version "1.2", digest "ab12"
// and 340 files, the prefix is followed by "1.2/ab12; 340 files".
std::string manifest_line() {
  const std::string base = settings::patching_url();
  if (base.empty()) return std::string(kPatchNotConfiguredLine);
  if (auto checked = patching::check_patch_server_url(base); !checked) {
    return std::string(kManifestFailedPrefix) + checked.error();
  }
  // The same client, limits and checks as a patch run; nothing beyond the two documents is
  // fetched, and the game folder is not touched.
  const net::HttpClient client = patching::create_patch_http_client();
  auto manifest = patching::fetch_release_manifest(client, base);
  if (!manifest) return std::string(kManifestFailedPrefix) + manifest.error();
  return std::string(kVerifiedManifestPrefix) + manifest->release.version + "/" +
         manifest->release.manifest_digest + "; " + std::to_string(manifest->list.files.size()) +
         " files";
}

Result<> collect_into(const std::filesystem::path& folder, std::vector<std::filesystem::path>& out) {
  std::vector<std::filesystem::path> entries;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(it->path());
  }
  if (ec) return fail(io_error_text(ec));
  std::sort(entries.begin(), entries.end());
  for (const auto& entry : entries) {
    auto info = platform::entry_info(entry);
    if (!info) return fail(io_error_text(info.error()));
    switch (info->kind) {
      case platform::EntryKind::kDirectory:
        if (auto inner = collect_into(entry, out); !inner) return inner;
        break;
      case platform::EntryKind::kRegularFile:
        out.push_back(entry);
        break;
      case platform::EntryKind::kLink:
      case platform::EntryKind::kOther:
        break;  // neither followed nor counted
    }
  }
  return {};
}

// The launcher holds an exclusive byte-range lock over the whole of its lock file. Windows refuses
// every read inside a locked range, even through another handle of the same process, so reading
// it would fail every report on Windows; it holds no game data, so it is counted and not read.
// The file system finds the name ignoring case where the lock is taken, so it is matched by key.
bool is_folder_lock_file(const std::filesystem::path& game_folder,
                         const std::filesystem::path& file) {
  if (file.parent_path() != game_folder) return false;
  const auto name = file.filename().u8string();
  const auto key = patching::normalize_path_key(std::string_view(
      reinterpret_cast<const char*>(name.data()), name.size()));
  return key && *key == patching::kLockFileName;
}

}  // namespace

std::optional<std::string> local_scan_line(const std::filesystem::path& game_folder) {
  return local_scan_line(game_folder, &patching::hash_file);
}

std::optional<std::string> local_scan_line(const std::filesystem::path& game_folder,
                                           const FileDigest& digest_of) {
  std::error_code ec;
  if (!std::filesystem::is_directory(game_folder, ec)) return std::nullopt;
  auto scanned = [&]() -> Result<std::size_t> {
    if (auto plain = patching::ensure_no_reparse_points(game_folder); !plain) {
      return fail(plain.error());
    }
    auto files = collect_regular_files(game_folder);
    if (!files) return fail(files.error());
    // One file at a time, every byte read once.
    for (const auto& file : *files) {
      if (is_folder_lock_file(game_folder, file)) continue;
      if (auto digest = digest_of(file); !digest) return fail(digest.error());
    }
    return files->size();
  }();
  if (!scanned) return std::string(kLocalScanFailedPrefix) + scanned.error();
  return std::string(kLocalFilesPrefix) + std::to_string(*scanned) + std::string(kLocalFilesSuffix);
}

WindowConfig debug_window_config() {
  WindowConfig c;
  c.label = std::string(kDebugWindowLabel);
  c.page = "debug.html";
  c.title = "Duskvale \xe2\x80\x94 Diagnostics";
  c.width = 720;
  c.height = 560;
  return c;
}

std::string debug_line_text(std::string_view clock, std::string_view text) {
  return "[" + std::string(clock) + "] " + std::string(text);
}

// The clock is read when the line is sent, so the times in the report show how long the manifest
// and scan steps took.
void emit_debug_line(App& app, std::string_view text) {
  emit_plain_line(app, debug_line_text(logging::local_clock_text(), text));
}

void emit_updater_line(App& app) { emit_plain_line(app, updater::updater_debug_line()); }

Result<> open_debug_window(App& app) {
  Host& shell = app.host();
  if (shell.has_window(kDebugWindowLabel)) return shell.focus_window(kDebugWindowLabel);
  auto created = shell.create_window(debug_window_config());
  // Two calls at once: the one that lost the race focuses the window the other made.
  if (!created && shell.has_window(kDebugWindowLabel)) return shell.focus_window(kDebugWindowLabel);
  return created;
}

Result<> run_diagnostics(App& app) {
  // The guard stays in `task` until the function returns, so it covers the slow manifest and scan
  // steps too.
  auto task = try_begin_task(app);
  if (!task) return fail(task.error());

  emit_debug_line(app, kReportHeading);
  // Read once, so the folder that is printed is also the one scanned, even if the setting changes
  // meanwhile.
  const auto game_folder = settings::game_folder();
  emit_debug_line(app, std::string(kGameDirectoryPrefix) + game_folder.string());
  emit_debug_line(app, manifest_line());
  if (auto line = local_scan_line(game_folder)) emit_debug_line(app, *line);
  emit_updater_line(app);
  emit_debug_line(app, kUpdatesAtStartupLine);
  // Taken after the slow steps, so the line shows the state at the end of the report; one copy
  // supplies all three values.
  const PatcherState state = app.state().snapshot();
  emit_debug_line(app, "State: " + state.state + "; clients: " + std::to_string(state.open_clients) +
                           "; status: " + state.status);
  return {};
}

Result<std::vector<std::filesystem::path>> collect_regular_files(const std::filesystem::path& root) {
  std::vector<std::filesystem::path> files;
  if (auto walked = collect_into(root, files); !walked) return fail(walked.error());
  return files;
}

}  // namespace dv::diagnostics
