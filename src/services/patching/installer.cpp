#include "services/patching/installer.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <thread>
#include <vector>

#include "crypto/sha256.h"
#include "lib/text.h"
#include "services/grf_manager.h"
#include "services/patching/file_rules.h"
#include "services/patching/game_folder_access.h"
#include "services/patching/protocol.h"
#include "services/patching/server_url.h"
#include "services/patching/version_record.h"
#include "services/patching/verification.h"

namespace dv::patching {
namespace {

using Clock = std::chrono::steady_clock;

// One file's download: its attempts, and the state of the attempt in flight.
struct Job {
  const GameFile* entry = nullptr;
  int attempts = 0;
  std::string last_error;
  Clock::time_point retry_at{};
  bool waiting = false;  // between a failed attempt and the next one

  std::filesystem::path target;
  std::optional<StageFile> stage;
  std::optional<crypto::Sha256> digest;
  std::uint64_t received = 0;
  std::string piece_error;  // why the receiver ended the transfer
};

// Streams one piece into the count, the digest and the stage file; false ends the transfer.
bool take_piece(Job& job, std::string_view piece) {
  const std::uint64_t n = piece.size();
  if (n > std::numeric_limits<std::uint64_t>::max() - job.received) {
    job.piece_error = kDownloadTooLargeText;
    return false;
  }
  job.received += n;
  if (job.received > job.entry->bytes) {
    job.piece_error = std::string(kWrongSizePrefix) + job.entry->name;
    return false;
  }
  job.digest->update(piece);
  if (auto w = job.stage->write(piece); !w) {
    job.piece_error = w.error();
    return false;
  }
  return true;
}

// Everything before the request: the path, the stage file, a fresh digest.
Result<> prepare_attempt(Job& job, const std::filesystem::path& game_folder) {
  job.piece_error.clear();
  job.received = 0;
  job.stage.reset();
  auto target = resolve_game_path(game_folder, job.entry->name);
  if (!target) return fail(target.error());
  job.target = std::move(*target);
  auto stage = create_stage_file(job.target);
  if (!stage) return fail(stage.error());
  job.stage.emplace(std::move(*stage));
  auto digest = crypto::Sha256::create();
  if (!digest) return fail(digest.error());
  job.digest.emplace(std::move(*digest));
  return {};
}

// Everything after the body: the size and digest checks, then the commit.
Result<> finish_attempt(Job& job, const Result<long>& outcome) {
  if (!job.piece_error.empty()) return fail(job.piece_error);
  if (!outcome) return fail(outcome.error());
  if (job.received != job.entry->bytes) {
    return fail(std::string(kWrongSizePrefix) + job.entry->name);
  }
  if (!text::iequals_ascii(job.digest->finish_hex(), job.entry->checksum)) {
    return fail(std::string(kDownloadVerificationPrefix) + job.entry->name);
  }
  StageFile stage = std::move(*job.stage);
  job.stage.reset();
  return commit_stage_file(std::move(stage), job.target);
}

// A failed attempt: its stage file goes; the job waits for its next attempt or has failed.
bool attempt_failed(Job& job, std::string message) {
  job.stage.reset();
  job.last_error = std::move(message);
  if (job.attempts >= kDownloadAttempts) return false;
  job.waiting = true;
  job.retry_at = Clock::now() + kRetryDelays[job.attempts - 1];
  return true;
}

}  // namespace

Result<> download_files(const net::HttpClient& client, std::string_view base, const Release& release,
                        const std::filesystem::path& game_folder,
                        const std::vector<GameFile>& entries,
                        const std::function<void(const GameFile&)>& on_done) {
  std::vector<Job> jobs(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) jobs[i].entry = &entries[i];

  // Declared after the jobs so that it goes first: dropped transfers never outlive their job.
  auto multi = net::MultiTransfer::create();
  if (!multi) return fail(multi.error());

  // Starts the job's next attempt; false when the job has failed for good.
  auto start = [&](std::size_t index) -> bool {
    Job& job = jobs[index];
    job.waiting = false;
    ++job.attempts;
    // A failure before the request is an attempt like any other: retried after its pause.
    if (auto p = prepare_attempt(job, game_folder); !p) return attempt_failed(job, p.error());
    auto transfer = client.make_transfer(content_url(base, release, job.entry->hash_name), {},
                                         [&job](std::string_view piece) {
                                           return take_piece(job, piece);
                                         });
    if (auto added = multi->add(std::move(transfer), index); !added) {
      return attempt_failed(job, added.error());
    }
    return true;
  };

  std::size_t next = 0;
  std::size_t in_progress = 0;  // started and not yet finished for good, waiting ones included
  auto final_failure = [&](std::size_t index) {
    multi->cancel_all();
    return fail(jobs[index].last_error);
  };

  for (;;) {
    while (in_progress < kMaxParallelDownloads && next < jobs.size()) {
      const std::size_t index = next++;
      ++in_progress;
      if (!start(index)) return final_failure(index);
    }
    if (in_progress == 0) return {};

    // Attempts whose pause is over start again; the soonest pause bounds the wait below.
    auto now = Clock::now();
    std::optional<Clock::time_point> soonest;
    for (std::size_t i = 0; i < next; ++i) {
      Job& job = jobs[i];
      if (!job.waiting) continue;
      if (job.retry_at <= now) {
        if (!start(i)) return final_failure(i);
      }
      if (job.waiting) soonest = soonest ? std::min(*soonest, job.retry_at) : job.retry_at;
    }
    auto wait = std::chrono::milliseconds(200);
    if (soonest) {
      wait = std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(*soonest - now),
                        std::chrono::milliseconds(0), wait);
    }
    if (multi->active() == 0) {
      std::this_thread::sleep_for(wait);
      continue;
    }
    auto completions = multi->run_once(wait);
    if (!completions) return fail(completions.error());
    for (auto& c : *completions) {
      const auto index = static_cast<std::size_t>(c.tag);
      Job& job = jobs[index];
      if (auto r = finish_attempt(job, c.outcome); !r) {
        if (!attempt_failed(job, r.error())) return final_failure(index);
        continue;
      }
      --in_progress;
      on_done(*job.entry);
    }
  }
}

Result<std::uint64_t> download_file(const net::HttpClient& client, std::string_view base,
                                    const Release& release,
                                    const std::filesystem::path& game_folder,
                                    const GameFile& entry) {
  const std::vector<GameFile> one{entry};
  if (auto r = download_files(client, base, release, game_folder, one, [](const GameFile&) {}); !r) {
    return fail(r.error());
  }
  return entry.bytes;
}

Result<> record_vanilla_config(const std::filesystem::path& game_folder, const Release& release,
                               const RemoteFileListPayload& list) {
  const GameFile* data_ini = nullptr;
  for (const auto& f : list.files) {
    std::string_view name = f.name;
    while (!name.empty() && name.front() == '/') name.remove_prefix(1);
    if (name == grf::kDataIniName) {
      data_ini = &f;
      break;
    }
  }
  // A validated list always names DATA.INI; without it there is nothing to match.
  if (data_ini == nullptr) return fail(std::string(kDataIniMismatchText));
  auto path = resolve_game_path(game_folder, grf::kDataIniName);
  if (!path) return fail(path.error());
  auto bytes = platform::read_file_bytes(*path);
  if (!bytes) return fail(io_error_text(bytes.error()));
  if (crypto::sha256_hex(*bytes) != text::ascii_lower(data_ini->checksum)) {
    return fail(std::string(kDataIniMismatchText));
  }
  auto config = grf::make_vanilla_config(release_identifier(release), std::move(*bytes));
  if (!config) return fail(config.error());
  if (grf::parse_data_ini_grfs(config->content).empty()) return fail(std::string(kDataIniEmptyText));
  return grf::write_vanilla_config(game_folder, *config);
}

namespace {

Result<> prepare_folder(const std::filesystem::path& folder) {
  if (auto r = ensure_no_reparse_points(folder); !r) return r;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail(io_error_text(ec));
  return ensure_no_reparse_points(folder);
}

}  // namespace

Result<> update_game_files(App& app, std::string_view base,
                           const std::filesystem::path& game_folder,
                           const net::HttpClient& client) {
  if (auto r = check_patch_server_url(base); !r) return r;
  set_patcher_state(app, "checking", "Checking game files", 0, 0);

  auto manifest = fetch_release_manifest(client, base);
  if (!manifest) return fail(manifest.error());
  const Release& release = manifest->release;
  const RemoteFileListPayload& list = manifest->list;

  if (auto r = prepare_folder(game_folder); !r) return r;

  // Every path is checked before anything is read or written.
  for (const auto& f : list.files) {
    if (auto r = resolve_game_path(game_folder, f.name); !r) return fail(r.error());
  }
  for (const auto& d : list.directories) {
    if (d == "/") continue;
    if (auto r = resolve_game_path(game_folder, d); !r) return fail(r.error());
  }

  auto first = scan_game_files(game_folder, list.files);
  if (!first) return fail(first.error());
  std::vector<GameFile> to_update = std::move(first->changed);
  to_update.insert(to_update.end(), first->missing.begin(), first->missing.end());
  std::uint64_t total = 0;
  for (const auto& f : to_update) total += f.bytes;  // the list's total fits, so this does
  set_patcher_state(app, "downloading", "Files to update: " + std::to_string(to_update.size()), 0,
                    total);

  for (const auto& d : list.directories) {
    if (d == "/") continue;
    auto path = resolve_game_path(game_folder, d);
    if (!path) return fail(path.error());
    if (auto r = prepare_folder(*path); !r) return r;
  }

  std::uint64_t done = 0;
  if (auto r = download_files(client, base, release, game_folder, to_update,
                              [&](const GameFile& f) {
                                done += f.bytes;
                                set_patcher_state(app, "downloading",
                                                  "Downloading and installing files", done, total);
                              });
      !r) {
    return r;
  }

  set_patcher_state(app, "checking", "Checking installed files", 0, 0);
  auto second = scan_game_files(game_folder, list.files);
  if (!second) return fail(second.error());
  if (!second->missing.empty() || !second->changed.empty()) {
    return fail(std::string(kFilesChangedText));
  }

  if (auto r = record_vanilla_config(game_folder, release, list); !r) return r;
  auto cache = resolve_game_path(game_folder, kManifestCacheName);
  if (!cache) return fail(cache.error());
  if (auto r = write_file_atomically(*cache, manifest_cache_bytes(release, list)); !r) return r;
  auto version = resolve_game_path(game_folder, kVersionRecordName);
  if (!version) return fail(version.error());
  return write_file_atomically(*version, release.version);
}

}  // namespace dv::patching
