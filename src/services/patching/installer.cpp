#include "services/patching/installer.h"

#include <algorithm>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <vector>

#include "crypto/sha256.h"
#include "net/download_limit.h"
#include "lib/text.h"
#include "services/diagnostics/logging.h"
#include "services/grf_manager.h"
#include "services/patching/chunked_download.h"
#include "services/patching/content_bases.h"
#include "services/patching/disk_space.h"
#include "services/patching/download_sink.h"
#include "services/patching/file_rules.h"
#include "services/patching/game_folder_access.h"
#include "services/patching/protocol.h"
#include "services/patching/server_url.h"
#include "services/patching/version_record.h"
#include "services/patching/verification.h"

namespace dv::patching {
namespace {

using Clock = std::chrono::steady_clock;

// Finished downloads that may wait for their digest check and commit before no further download
// starts; it also bounds the stage files open at once.
constexpr std::size_t kMaxPendingCommits = 256;

// One file's download: its attempts, and the state of the attempt in flight. A job is not yet
// started, downloading or pausing before its next attempt in one of the four slots, finishing
// (body complete, digest check and commit in the background), waiting for a free slot for its
// next attempt after that failed, or done.
struct Job {
  const GameFile* entry = nullptr;
  int attempts = 0;
  std::size_t base = 0;  // of the run's content bases, the one the next attempt asks
  Failure last_error;
  Clock::time_point retry_at{};

  std::shared_ptr<DownloadSink::Attempt> attempt;
  std::uint64_t received = 0;
  DownloadMeter* meter = nullptr;
  std::uint64_t counted = 0;  // of `received`, what the meter has been told
  std::uint64_t resumed = 0;  // bytes continued from a partial download in this attempt
  std::optional<Failure> piece_error;  // why the receiver ended the transfer
  std::uint64_t pauses_at_start = 0;   // net::download_pauses() when the attempt began
};

// Counts one piece against the listed size and hands it on; false ends the transfer.
bool take_piece(DownloadSink& sink, Job& job, std::string_view piece) {
  const std::uint64_t n = piece.size();
  if (n > std::numeric_limits<std::uint64_t>::max() - job.received) {
    job.piece_error = Failure{FailureKind::kDigest, std::string(kDownloadTooLargeText)};
    return false;
  }
  job.received += n;
  if (job.received > job.entry->bytes) {
    job.piece_error = Failure{FailureKind::kDigest, std::string(kWrongSizePrefix) + job.entry->name};
    // More than the rest: the server sent the whole file instead of the range asked for.
    if (job.resumed > 0) DownloadSink::discard_partial(*job.attempt);
    return false;
  }
  if (!sink.append(job.attempt, piece)) {
    job.piece_error = DownloadSink::failure_of(*job.attempt).value_or(Failure{});
    return false;
  }
  if (job.meter != nullptr) {
    job.meter->add_received(n);
    job.counted += n;
  }
  return true;
}

// A fresh attempt: the sink makes its stage file before the first bytes are written.
Outcome<> prepare_attempt(Job& job, std::size_t tag, DownloadSink& sink) {
  job.piece_error.reset();
  job.pauses_at_start = net::download_pauses();
  auto attempt = sink.begin(tag, *job.entry);
  if (!attempt) return fail(FailureKind::kOther, attempt.error());
  job.attempt = std::move(*attempt);
  // A partial download goes on from its end: those bytes are there already.
  job.resumed = DownloadSink::resumed_bytes(*job.attempt);
  job.received = job.resumed;
  if (job.meter != nullptr) job.meter->add_resumed(job.resumed);
  return {};
}

// A resumed attempt asks for the rest of the file only.
net::RequestOptions request_options(const Job& job) {
  net::RequestOptions options;
  if (job.resumed > 0) options.range = net::ByteRange{job.resumed, job.entry->bytes - job.resumed};
  return options;
}

// The checks the transfer side can make: the receiver's verdict, the request's outcome, the size.
Outcome<> check_transfer(const Job& job, const Outcome<long>& outcome) {
  if (job.piece_error) return std::unexpected(*job.piece_error);
  if (!outcome) return std::unexpected(outcome.error());
  // The rest of a partial download comes only as the range asked for.
  if (job.resumed > 0 && *outcome != 206) {
    DownloadSink::discard_partial(*job.attempt);
    return fail(FailureKind::kDigest, std::string(kWrongSizePrefix) + job.entry->name);
  }
  if (job.received != job.entry->bytes) {
    return fail(FailureKind::kDigest, std::string(kWrongSizePrefix) + job.entry->name);
  }
  return {};
}

// Each failed attempt is logged with its kind and whether it is tried again.
void log_attempt(const Job& job, const Failure& failure, bool again, const ContentBases& bases,
                 bool lost_to_pause = false) {
  logging::log_error("download_files: a download attempt failed: " + job.entry->name, failure.text,
                     "kind " + std::string(failure_kind_name(failure.kind)) + ", attempt " +
                         std::to_string(job.attempts) + ", " +
                         (lost_to_pause ? "lost to a pause, tried again without counting"
                                        : again ? "tried again" : "not tried again") +
                         (bases.size() > 1 ? ", from " + bases.address(job.base) : ""));
  // A mirror needs no trust, but its operator needs to know it serves damaged content.
  if (failure.kind == FailureKind::kDigest && bases.is_mirror(job.base)) {
    logging::log_error("download_files: a mirror served content that does not match the file "
                       "list: " + bases.address(job.base),
                       failure.text, job.entry->name);
  }
}

// The folders that received files, each named once.
void note_folder(std::vector<std::filesystem::path>& folders, const std::filesystem::path& target) {
  std::filesystem::path folder = target.parent_path();
  if (std::find(folders.rbegin(), folders.rend(), folder) == folders.rend()) {
    folders.push_back(std::move(folder));
  }
}

}  // namespace

Result<> download_files(const net::HttpClient& client, std::string_view base, const Release& release,
                        const std::filesystem::path& game_folder,
                        const std::vector<GameFile>& entries,
                        const std::function<void(const GameFile&)>& on_done,
                        DownloadMeter* meter) {
  GamePaths paths(game_folder);
  for (const GameFile& f : entries) paths.learn_spellings(f.name);
  return download_files(client, base, release, paths, entries, on_done, meter);
}

Result<> download_files(const net::HttpClient& client, std::string_view base, const Release& release,
                        const GamePaths& paths, const std::vector<GameFile>& entries,
                        const std::function<void(const GameFile&)>& on_done,
                        DownloadMeter* meter) {
  ContentBases only(std::vector<std::string>{std::string(base)});
  return download_files(client, only, release, paths, entries, on_done, meter);
}

Result<> download_files(const net::HttpClient& client, ContentBases& bases, const Release& release,
                        const GamePaths& paths, const std::vector<GameFile>& entries,
                        const std::function<void(const GameFile&)>& on_done,
                        DownloadMeter* meter) {
  // Each base gets the attempts one server alone would get.
  const int attempt_limit = kDownloadAttempts * static_cast<int>(bases.size());
  std::vector<Job> jobs(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    jobs[i].entry = &entries[i];
    jobs[i].meter = meter;
    jobs[i].base = bases.first();
  }
  std::vector<std::filesystem::path> installed_folders;

  auto multi = net::MultiTransfer::create();
  if (!multi) return fail(multi.error());
  // Declared after the transfers, so that it goes first: nothing it runs outlives its waker.
  DownloadSink sink(paths, multi->waker());

  std::size_t slots_used = 0;          // downloading or waiting for their next attempt
  std::deque<std::size_t> needs_slot;  // failed after their transfer, before any new job
  std::vector<std::size_t> waiting;    // holding a slot, pausing before the next attempt
  std::size_t next = 0;

  // The run stops: nothing more starts and nothing unfinished is kept. Installed files stay.
  const auto stop = [&] {
    multi->cancel_all();
    sink.abandon_all();
    for (Job& job : jobs) job.attempt.reset();
    flush_folders(installed_folders);
  };
  const auto final_failure = [&](std::size_t index) {
    stop();
    return fail(jobs[index].last_error.text);
  };

  // A failed attempt: its stage file goes; false when that was the job's last attempt or another
  // attempt cannot help (the kind says which).
  const auto attempt_failed = [&](Job& job, Failure failure) -> bool {
    if (job.attempt) sink.abandon(job.attempt);
    job.attempt.reset();
    if (meter != nullptr) {
      meter->take_back(job.counted);
      meter->take_back_resumed(job.resumed);
    }
    job.counted = 0;
    job.resumed = 0;
    // A connection that broke while the downloads were paused (a server closes one that cannot
    // send for a while) is the pause's doing: the same base is asked again at once, and the
    // attempt does not count. The next attempt continues the partial download.
    if (lost_to_pause(failure, job.pauses_at_start)) {
      log_attempt(job, failure, true, bases, true);
      --job.attempts;
      job.last_error = std::move(failure);
      job.retry_at = Clock::now();
      return true;
    }
    // A file held by another program was waited for at its commit already (about ten seconds):
    // downloading it again cannot help. A failure another base can help with (a 404 too: a
    // mirror may lag behind) sends the request to the next base in use.
    // Only what depends on the server counts against it (a full disk is no mirror's fault).
    const bool server_side = another_base_can_help(failure);
    if (server_side) bases.note_failure(job.base);
    const bool elsewhere = server_side && bases.has_other_than(job.base);
    const bool here = worth_retrying(failure) && failure.kind != FailureKind::kInUse;
    const bool again = (here || elsewhere) && job.attempts < attempt_limit;
    log_attempt(job, failure, again, bases);
    job.last_error = std::move(failure);
    if (!again) return false;
    const std::size_t from = job.base;
    if (elsewhere) job.base = bases.next_after(job.base).value_or(job.base);
    // The next base in the list is asked at once; the same base, or the list again from its
    // start, after a pause.
    job.retry_at = job.base > from
                       ? Clock::now()
                       : Clock::now() + kRetryDelays[std::min<std::size_t>(
                                            static_cast<std::size_t>(job.attempts) - 1,
                                            std::size(kRetryDelays) - 1)];
    return true;
  };

  // A failed attempt of a job holding a slot pauses in it.
  const auto retry_in_slot = [&](std::size_t index, Failure failure) -> bool {
    if (!attempt_failed(jobs[index], std::move(failure))) return false;
    waiting.push_back(index);
    return true;
  };

  // Starts the job's next attempt in its slot; false when the job has failed for good.
  const auto start = [&](std::size_t index) -> bool {
    Job& job = jobs[index];
    ++job.attempts;
    // Another request may have set the base aside meanwhile.
    if (bases.set_aside(job.base)) job.base = bases.next_after(job.base).value_or(job.base);
    // A failure before the request is an attempt like any other: retried after its pause.
    if (auto p = prepare_attempt(job, index, sink); !p) {
      return retry_in_slot(index, p.error());
    }
    auto transfer = client.make_transfer(content_url(bases.address(job.base), release,
                                                     job.entry->hash_name),
                                         request_options(job),
                                         [&sink, &job](std::string_view piece) {
                                           return take_piece(sink, job, piece);
                                         });
    if (auto added = multi->add(std::move(transfer), index); !added) {
      return retry_in_slot(index, Failure{FailureKind::kOther, added.error()});
    }
    return true;
  };

  for (;;) {
    // Free slots go to retries first, then to the jobs not yet started, in list order; while
    // too many finished files wait for their check and commit, no new download starts.
    while (slots_used < kMaxParallelDownloads) {
      if (!needs_slot.empty()) {
        const std::size_t index = needs_slot.front();
        needs_slot.pop_front();
        ++slots_used;
        waiting.push_back(index);
        continue;
      }
      if (next >= jobs.size() || sink.outstanding() >= kMaxPendingCommits) break;
      const std::size_t index = next++;
      ++slots_used;
      if (!start(index)) return final_failure(index);
    }
    if (slots_used == 0 && needs_slot.empty() && next >= jobs.size() &&
        sink.outstanding() == 0) {
      break;
    }

    // Attempts whose pause is over start again; the soonest pause bounds the wait below.
    auto now = Clock::now();
    std::optional<Clock::time_point> soonest;
    for (std::size_t w = 0; w < waiting.size();) {
      const std::size_t index = waiting[w];
      if (jobs[index].retry_at <= now) {
        waiting[w] = waiting.back();
        waiting.pop_back();
        if (!start(index)) return final_failure(index);
        continue;
      }
      soonest = soonest ? std::min(*soonest, jobs[index].retry_at) : jobs[index].retry_at;
      ++w;
    }
    auto wait = std::chrono::milliseconds(200);
    if (soonest) {
      wait = std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(*soonest - now),
                        std::chrono::milliseconds(0), wait);
    }
    auto completions = multi->run_once(wait);
    if (!completions) {
      stop();
      return fail(completions.error());
    }
    for (auto& c : *completions) {
      const auto index = static_cast<std::size_t>(c.tag);
      Job& job = jobs[index];
      if (auto r = check_transfer(job, c.outcome); !r) {
        if (!retry_in_slot(index, r.error())) return final_failure(index);
        continue;
      }
      --slots_used;
      sink.finish(job.attempt);
      job.attempt.reset();
    }
    for (auto& done : sink.take_done()) {
      Job& job = jobs[done.tag];
      if (!done.result) {
        if (!attempt_failed(job, done.result.error())) return final_failure(done.tag);
        needs_slot.push_back(done.tag);
        continue;
      }
      bases.note_success(job.base);
      note_folder(installed_folders, *done.result);
      on_done(*job.entry);
    }
  }
  flush_folders(installed_folders);
  return {};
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
  return record_vanilla_config(GamePaths(game_folder), release, list);
}

Result<> record_vanilla_config(const GamePaths& paths, const Release& release,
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
  auto path = paths.resolve(grf::kDataIniName);
  if (!path) return fail(path.error());
  auto bytes = paths.read_regular_file(*path);
  if (!bytes) {
    if (platform::is_not_regular_file(bytes.error())) {
      return fail(std::string(kNotRegularFilePrefix) + std::string(grf::kDataIniName));
    }
    return fail(io_error_text(bytes.error()));
  }
  if (crypto::sha256_hex(*bytes) != text::ascii_lower(data_ini->checksum)) {
    return fail(std::string(kDataIniMismatchText));
  }
  auto config = grf::make_vanilla_config(release_identifier(release), std::move(*bytes));
  if (!config) return fail(config.error());
  if (grf::parse_data_ini_grfs(config->content).empty()) return fail(std::string(kDataIniEmptyText));
  return grf::write_vanilla_config(paths, *config);
}

namespace {

// The folders the file list names or implies, each once: the game folder itself, every listed
// folder, and every folder on the path of a listed name.
std::vector<std::filesystem::path> listed_folders(const GamePaths& paths,
                                                  const RemoteFileListPayload& list) {
  std::vector<std::filesystem::path> folders{paths.game_folder()};
  std::unordered_set<std::string> seen;
  const auto add_with_ancestors = [&](std::string_view raw, bool is_folder) {
    auto rel = validate_relative_path(raw);
    if (!rel) return;
    std::string_view folder = *rel;
    if (!is_folder) {
      const std::size_t slash = folder.rfind('/');
      if (slash == std::string_view::npos) return;
      folder = folder.substr(0, slash);
    }
    while (true) {
      auto key = normalize_path_key(folder);
      // A folder seen before came with its ancestors.
      if (!key || !seen.insert(std::move(*key)).second) return;
      if (auto path = paths.match(folder)) folders.push_back(std::move(*path));
      const std::size_t slash = folder.rfind('/');
      if (slash == std::string_view::npos) return;
      folder = folder.substr(0, slash);
    }
  };
  for (const auto& f : list.files) add_with_ancestors(f.name, false);
  for (const auto& d : list.directories) {
    if (d != "/") add_with_ancestors(d, true);
  }
  return folders;
}

// "Downloading and installing files", and how much the chunked updates took from the files on
// disk when they took anything.
std::string megabytes_text(std::uint64_t bytes) {
  const std::uint64_t tenths = (bytes * 10 + 524288) / 1048576;
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " MB";
}

// ... and how much came from partial downloads of earlier attempts and runs.
std::string downloading_status(std::uint64_t reused, std::uint64_t resumed) {
  std::string status = "Downloading and installing files";
  std::vector<std::string> parts;
  if (reused > 0) parts.push_back(megabytes_text(reused) + " reused from files on disk");
  if (resumed > 0) parts.push_back(megabytes_text(resumed) + " resumed");
  if (parts.empty()) return status;
  status += " (" + parts.front();
  if (parts.size() > 1) status += ", " + parts.back();
  return status + ")";
}

// The partial downloads the current list can continue, by folder: one name per listed file; and
// the files with a chunk index, whose partial downloads of earlier content may give chunks.
std::map<std::filesystem::path, GamePaths::PartialsToKeep> current_partials(
    const GamePaths& paths, const RemoteFileListPayload& list, const ChunkIndexRefs& chunked) {
  std::map<std::filesystem::path, GamePaths::PartialsToKeep> out;
  for (const auto& f : list.files) {
    auto path = paths.match(f.name);
    if (!path) continue;
    auto& keep = out[path->parent_path()];
    keep.current.push_back(partial_file_name(f.name, f.checksum));
    if (chunked.contains(f.name)) keep.older.push_back(partial_file_prefix(f.name));
  }
  return out;
}

// The run's need of space against the free space of the game folder's volume, told in a
// `disk-space` event; the text of the refusal when the run cannot fit.
Result<> check_free_space(App& app, const GamePaths& paths, const ScanResult& first) {
  std::vector<SpaceItem> items;
  for (const GameFile& f : first.changed) {
    std::uint64_t old_bytes = 0;  // unknown counts as none: the whole file is then growth
    if (auto path = paths.resolve(f.name)) {
      if (const auto info = platform::entry_info(*path);
          info && info->kind == platform::EntryKind::kRegularFile) {
        old_bytes = info->size;
      }
    }
    items.push_back(SpaceItem{f.bytes, old_bytes});
  }
  for (const GameFile& f : first.missing) items.push_back(SpaceItem{f.bytes, 0});
  if (items.empty()) return {};
  const std::uint64_t needed = peak_extra_space(items, kMaxParallelDownloads + kMaxPendingCommits);
  const auto free = platform::volume_free_space(paths.game_folder());
  if (!free) {
    // The run goes on without the check; a disk that fills still ends it at once.
    logging::log_error("update_game_files: the free space of the game folder's volume is unknown",
                       io_error_text(free.error()));
    return {};
  }
  try {
    app.host().emit_all(kDiskSpaceEvent, Json{{"needed_bytes", needed}, {"free_bytes", *free}});
  } catch (...) {
    // A failure to emit never fails the run.
  }
  if (needed > *free) return fail(not_enough_space_text(needed, *free));
  return {};
}

Result<> prepare_folder(const std::filesystem::path& folder) {
  if (auto r = ensure_no_reparse_points(folder); !r) return r;
  if (auto r = platform::create_folders(folder); !r) return fail(io_error_text(r.error()));
  return ensure_no_reparse_points(folder);
}

}  // namespace

namespace {

// The status a pause replaced, put back by Continue.
std::mutex g_pause_mutex;
std::string g_status_before_pause;

// A pause ends with the run's downloads, whichever way they end.
struct PauseEnds {
  PauseEnds() { net::pause_downloads(false); }
  ~PauseEnds() {
    if (net::downloads_paused()) net::pause_downloads(false);
  }
  PauseEnds(const PauseEnds&) = delete;
  PauseEnds& operator=(const PauseEnds&) = delete;
};

}  // namespace

void pause_downloads(App& app) {
  const std::lock_guard lock(g_pause_mutex);
  const PatcherState now = app.state().snapshot();
  if (now.state != "downloading" || net::downloads_paused()) return;
  g_status_before_pause = now.status;
  net::pause_downloads(true);
  set_patcher_state(app, "downloading", std::string(kPausedStatus), now.sub_progress_current,
                    now.sub_progress_total);
  logging::log_info("pause_downloads: the downloads are paused");
}

void continue_downloads(App& app) {
  const std::lock_guard lock(g_pause_mutex);
  if (!net::downloads_paused()) return;
  net::pause_downloads(false);
  const PatcherState now = app.state().snapshot();
  if (now.state == "downloading" && now.status == kPausedStatus) {
    set_patcher_state(app, "downloading", g_status_before_pause, now.sub_progress_current,
                      now.sub_progress_total);
  }
  logging::log_info("continue_downloads: the downloads go on");
}

Result<> update_game_files(App& app, std::string_view base,
                           const std::filesystem::path& game_folder,
                           const net::HttpClient& client,
                           const std::vector<std::string>& configured_mirrors) {
  if (auto r = check_patch_server_url(base); !r) return r;
  set_patcher_state(app, "checking", "Checking game files", 0, 0);

  auto manifest = fetch_release_manifest(client, base);
  if (!manifest) return fail(manifest.error());
  const Release& release = manifest->release;
  const RemoteFileListPayload& list = manifest->list;
  // The content may come from the mirrors too; the digests above came from the patch server.
  ContentBases bases(content_base_list(base, configured_mirrors, manifest->mirrors));
  if (bases.size() > 1) {
    Json named = Json::array();
    for (std::size_t i = 1; i < bases.size(); ++i) named.push_back(bases.address(i));
    logging::log_info("update_game_files: content mirrors", Json{{"mirrors", named}});
  }

  if (auto r = prepare_folder(game_folder); !r) return r;

  // Names are found as Windows finds them; a folder not on disk yet takes the first spelling the
  // list gives it.
  GamePaths paths(game_folder);
  for (const auto& f : list.files) paths.learn_spellings(f.name);
  for (const auto& d : list.directories) {
    if (d != "/") paths.learn_spellings(d);
  }

  // Every path is checked before anything is read or written.
  for (const auto& f : list.files) {
    if (auto r = paths.resolve(f.name); !r) return fail(r.error());
  }
  for (const auto& d : list.directories) {
    if (d == "/") continue;
    if (auto r = paths.resolve(d); !r) return fail(r.error());
  }

  // A launcher killed during a run leaves its stage files behind, and nothing else would ever
  // remove them. The folder lock keeps every other launcher out, and this run writes nothing yet.
  // Partial downloads stay only where the list has a file with that content to continue.
  // The partial names are worked out only once a folder holds a partial download.
  // A partial download of earlier content of a file with a chunk index stays as a source of its
  // chunks until the chunked updates are done.
  std::optional<std::map<std::filesystem::path, GamePaths::PartialsToKeep>> partials;
  bool partials_kept = false;
  for (const auto& folder : listed_folders(paths, list)) {
    partials_kept |= paths.remove_leftover_files(folder, [&]() -> GamePaths::PartialsToKeep {
      if (!partials) partials = current_partials(paths, list, manifest->chunk_indexes);
      const auto keep = partials->find(folder);
      return keep == partials->end() ? GamePaths::PartialsToKeep{} : keep->second;
    });
  }
  paths.note_partial_downloads(partials_kept);

  auto first = scan_game_files(paths, list.files);
  if (!first) return fail(first.error());
  // Before anything is fetched or made in the game folder.
  if (auto r = check_free_space(app, paths, *first); !r) return r;
  // The to-update list: the changed files, then the missing ones.
  std::uint64_t total = 0;  // the list's total fits, so this does
  for (const auto& f : first->changed) total += f.bytes;
  for (const auto& f : first->missing) total += f.bytes;
  set_patcher_state(app, "downloading",
                    "Files to update: " +
                        std::to_string(first->changed.size() + first->missing.size()),
                    0, total);

  for (const auto& d : list.directories) {
    if (d == "/") continue;
    auto path = paths.resolve(d);
    if (!path) return fail(path.error());
    if (auto r = prepare_folder(*path); !r) return r;
  }

  // Progress counts the bytes that move: a file put together from its chunks moves only the
  // chunks it lacks, so the total shrinks by what is reused once that is known.
  std::uint64_t done = 0;
  std::uint64_t reused = 0;
  std::uint64_t resumed = 0;
  const PauseEnds pause_ends;
  const auto publish = [&] {
    const std::lock_guard lock(g_pause_mutex);
    set_patcher_state(app, "downloading",
                      net::downloads_paused() ? std::string(kPausedStatus)
                                              : downloading_status(reused, resumed),
                      done, total);
    g_status_before_pause = downloading_status(reused, resumed);
  };
  // The live progress inside the files, published beside these records until the downloads end.
  DownloadMeter meter(DownloadMeter::Clock::now());
  meter.add_total(total);
  ProgressTicker ticker(meter, [&app](const DownloadProgressRecord& r) {
    try {
      app.host().emit_all(kDownloadProgressEvent, r.to_json());
    } catch (...) {
      // Like a patcher-state record: the next one carries the values.
    }
  });
  ChunkedRunEvents chunked;
  chunked.on_plan = [&](const GameFile&, std::uint64_t r, std::uint64_t kept) {
    reused += r;
    total -= r + kept;
    meter.add_reused(r);
    meter.add_resumed(kept);
    resumed = meter.resumed_bytes();
    publish();
  };
  chunked.on_moved = [&](std::uint64_t moved) {
    done += moved;
    meter.add_received(moved);
    publish();
  };
  chunked.on_installed = [&](const GameFile&) {
    ticker.file_done();
    publish();
  };
  chunked.on_fallback = [&](const GameFile& f, std::uint64_t r, std::uint64_t kept,
                            std::uint64_t moved, const Failure& why) {
    logging::log_error("update_game_files: the chunked update failed, downloading the whole file: " + f.name,
                       why.text, "kind " + std::string(failure_kind_name(why.kind)));
    reused -= r;
    // The whole file moves now, besides what moved already; the whole download counts what it
    // continues of the partial download again.
    total += r + kept + moved;
    meter.take_back_reused(r);
    meter.take_back_resumed(kept);
    meter.take_back(moved);
    resumed = meter.resumed_bytes();
  };
  // Only a changed file has a present copy to take chunks from; a missing one comes whole, in
  // one request, as from a release without chunks.
  auto chunked_rest = install_chunked_files(client, bases, release, paths, first->changed,
                                            manifest->chunk_indexes, chunked);
  // The partial downloads of earlier content have given what they had.
  paths.remove_older_partials();
  if (!chunked_rest) return fail(chunked_rest.error().text);
  std::vector<GameFile> whole = std::move(*chunked_rest);
  whole.insert(whole.end(), first->missing.begin(), first->missing.end());
  if (auto r = download_files(
          client, bases, release, paths, whole,
          [&](const GameFile& f) {
            done += f.bytes;
            resumed = meter.resumed_bytes();
            ticker.file_done();
            publish();
          },
          &meter);
      !r) {
    return r;
  }
  ticker.stop();

  set_patcher_state(app, "checking", "Checking installed files", 0, 0);
  auto second = scan_game_files(paths, list.files);
  if (!second) return fail(second.error());
  if (!second->missing.empty() || !second->changed.empty()) {
    return fail(std::string(kFilesChangedText));
  }

  if (auto r = record_vanilla_config(paths, release, list); !r) return r;
  if (auto r = paths.write_file_atomically(kManifestCacheName, manifest_cache_bytes(release, list)); !r) {
    return r;
  }
  return paths.write_file_atomically(kVersionRecordName, release.version);
}

}  // namespace dv::patching
