/*
 * Works out which paths a mirror needs for a set of releases, and asks a mirror for each of them.
 * mirror_contents reads through a ContentsReader and gives up at the first thing it cannot read or
 * verify, so its list is whole or absent. check_mirror runs its requests from one loop over a
 * MultiTransfer: each path is fetched whole, and a ranged path that came right is then asked for
 * one piece of itself. An Asked holds a path's state across both requests, and the two judge
 * functions turn it and the outcome into at most one problem per path.
 */
#include "mirror_check.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>

#include "crypto/sha256.h"
#include "lib/text.h"
#include "services/patching/chunk_index.h"
#include "services/patching/file_rules.h"
#include "services/patching/protocol.h"

namespace dv::release {
namespace {

const std::string kProduct = "builds/" + std::string(patching::kProductSegment);

// Gathers paths over any number of release() calls; take() then moves them out and is called last.
// It keeps a reference to the source, which has to outlive it.
class ContentsReader {
 public:
  explicit ContentsReader(const TreeSource& source) : source_(source) {}

  Result<patching::Release> current() {
    const std::string path = kProduct + "/current/check";
    auto body = source_.read(path, patching::kVersionInfoLimit);
    if (!body) return fail(body.error().text);
    auto release = patching::parse_release(*body);
    if (!release) {
      return fail(source_.where(path) + ": " +
                  std::string(patching::kVersionInfoUnreadablePrefix) + release.error());
    }
    if (!patching::validate_release(*release)) {
      return fail(source_.where(path) + ": " + std::string(patching::kInvalidReleaseText));
    }
    return *release;
  }

  Result<> release(const patching::Release& r) {
    const std::string key = r.version + "/" + r.manifest_digest;
    // The current release may also be in the requested list; it is then read once. The digest is
    // part of the key, so one version with two digests counts as two releases.
    if (std::find(out_.releases.begin(), out_.releases.end(), key) != out_.releases.end()) return {};
    out_.releases.push_back(key);
    const std::string dir = kProduct + "/releases/" + key;
    const std::string list_path = dir + "/fileList";
    auto body = source_.read(list_path, patching::kFileListLimit);
    if (!body) return fail(body.error().text);
    // Taken over the raw bytes before they are parsed, since the digest in the folder's name
    // covers exactly those. Letter case is ignored because hex digits may be written either way.
    if (!text::iequals_ascii(crypto::sha256_hex(*body), r.manifest_digest)) {
      return fail(source_.where(list_path) + ": the file list does not match the digest " +
                  r.manifest_digest + " that names it");
    }
    patching::ChunkIndexRefs refs;
    auto list = patching::parse_file_list(*body, &refs);
    if (!list) {
      return fail(source_.where(list_path) + ": " +
                  std::string(patching::kFileListUnreadablePrefix) + list.error());
    }
    if (auto valid = patching::validate_file_list(*list); !valid) {
      return fail(source_.where(list_path) + ": a launcher refuses this list: " + valid.error());
    }
    // The index references are keyed by file name and tell the index's size, not the file's, which
    // parse_chunk_index needs.
    std::map<std::string, std::uint64_t> sizes;
    for (const auto& f : list->files) {
      sizes[f.name] = f.bytes;
      // The digest is put in lower case because judge_whole compares it with a plain !=; the path
      // keeps the name as the list writes it.
      add({dir + "/static/" + f.hash_name, f.bytes, text::ascii_lower(f.checksum), f.name});
    }
    for (const auto& [name, ref] : refs) {
      if (auto r2 = chunk_index(dir, name, sizes[name], ref); !r2) return r2;
    }
    return {};
  }

  MirrorContents take() {
    // The map yields the paths sorted and without repeats, whatever order the releases were read
    // in. Its entries are moved from and of no use afterwards.
    for (auto& [path, p] : paths_) out_.paths.push_back(std::move(p));
    return std::move(out_);
  }

 private:
  Result<> chunk_index(const std::string& dir, const std::string& name, std::uint64_t file_bytes,
                       const patching::ChunkIndexRef& ref) {
    // Comes first because the checksum is about to become part of a path and the size the limit of
    // a read.
    if (!crypto::is_sha256_hex(ref.checksum) || ref.bytes > patching::kChunkIndexLimit) {
      return fail(source_.where(dir + "/fileList") + ": " +
                  std::string(patching::kIndexDamagedPrefix) + name);
    }
    const std::string path = dir + "/static/" + ref.checksum;
    auto body = source_.read(path, ref.bytes);
    if (!body) return fail(body.error().text);
    if (body->size() != ref.bytes || !text::iequals_ascii(crypto::sha256_hex(*body), ref.checksum)) {
      return fail(source_.where(path) + ": " + std::string(patching::kIndexVerificationPrefix) + name);
    }
    auto index = patching::parse_chunk_index(*body, file_bytes, name);
    if (!index) return fail(source_.where(path) + ": " + index.error());
    add({path, ref.bytes, text::ascii_lower(ref.checksum), name + " (its chunk index)"});
    for (const auto& pack : index->packs) {
      const std::string pack_name = crypto::to_hex(pack.digest);
      // A pack is named by its digest, so one text serves as file name and as expected SHA-256.
      // The last value marks it as ranged, which earns it the second request.
      add({kProduct + "/chunks/" + pack_name, pack.size, pack_name, name + " (a chunk pack)", true});
    }
    return {};
  }

  // A path named twice (one content under two names, a pack of several files) is asked once;
  // the first name stays in the texts.
  void add(MirrorPath p) { paths_.try_emplace(p.path, std::move(p)); }

  const TreeSource& source_;
  std::map<std::string, MirrorPath> paths_;
  MirrorContents out_;
};

// One path's request: what has come so far. Touched only by its own transfer's receiver until
// the transfer ends.
struct Asked {
  const MirrorPath* path = nullptr;
  std::optional<crypto::Sha256> sha;
  std::uint64_t received = 0;
  bool too_large = false;
  // The piece a range request asks for afterwards (ranged paths only): where it lies, its bytes
  // as the whole answer brought them, and the range answer's bytes.
  std::uint64_t window_first = 0;
  // Stays 0 for a path that gets no range request.
  std::uint64_t window_count = 0;
  std::string window;
  std::string ranged;
};

std::string status_text(long status) {
  const std::string_view reason = net::http_reason_phrase(status);
  return "status " + std::to_string(status) + (reason.empty() ? "" : " " + std::string(reason));
}

// What the answer to the whole-path request shows; no path when it is right.
MirrorProblem judge_whole(const Asked& a, const Outcome<long>& outcome, const std::string& digest_hex) {
  const MirrorPath& p = *a.path;
  // Comes before the outcome: here the receiver itself broke off the transfer, which could
  // otherwise pass for a network failure.
  if (a.too_large) {
    return {p.path, MirrorProblemKind::kWrongSize, 0,
            "wrong size: more than the " + std::to_string(p.bytes) + " bytes the release says (" +
                p.what + ")"};
  }
  if (!outcome) {
    const Failure& f = outcome.error();
    if (f.kind == FailureKind::kHttpStatus) {
      return {p.path, MirrorProblemKind::kMissing, f.http_status, "missing: " + status_text(f.http_status)};
    }
    return {p.path, MirrorProblemKind::kUnreachable, 0, "unreachable: " + f.text};
  }
  if (*outcome != 200) {
    // A launcher takes no redirect and no partial answer for a whole file.
    return {p.path, MirrorProblemKind::kMissing, *outcome,
            "missing: " + status_text(*outcome) + " instead of 200"};
  }
  // Only a short answer gets here, as a longer one has set too_large.
  if (a.received != p.bytes) {
    return {p.path, MirrorProblemKind::kWrongSize, 0,
            "wrong size: " + std::to_string(a.received) + " bytes, the release says " +
                std::to_string(p.bytes) + " (" + p.what + ")"};
  }
  if (digest_hex != p.sha256) {
    return {p.path, MirrorProblemKind::kWrongDigest, 0,
            "wrong content: SHA-256 " + digest_hex + ", the release says " + p.sha256 + " (" +
                p.what + ")"};
  }
  return {};
}

// What the answer to the range request shows (the whole path was right).
MirrorProblem judge_range(const Asked& a, const Outcome<long>& outcome) {
  const MirrorPath& p = *a.path;
  // The last position is inclusive, hence the - 1: 50 bytes from 100 on are "bytes 100-149".
  const std::string bytes = "bytes " + std::to_string(a.window_first) + "-" +
                            std::to_string(a.window_first + a.window_count - 1);
  const std::string need = "; chunked updates read packs with range requests";
  if (a.too_large) {
    // A server that ignores Range sends the whole file with status 200.
    return {p.path, MirrorProblemKind::kNoRanges, 0,
            "no range requests: the answer to a request for " + bytes +
                " is longer than those bytes" + need};
  }
  if (!outcome) {
    const Failure& f = outcome.error();
    if (f.kind == FailureKind::kHttpStatus) {
      return {p.path, MirrorProblemKind::kNoRanges, f.http_status,
              "no range requests: " + status_text(f.http_status) + " for " + bytes + need};
    }
    return {p.path, MirrorProblemKind::kUnreachable, 0, "unreachable: " + f.text};
  }
  // The bytes alone would not show this for a pack no larger than the window: the whole file sent
  // with status 200 is then the same as the piece asked for.
  if (*outcome != 206) {
    return {p.path, MirrorProblemKind::kNoRanges, *outcome,
            "no range requests: " + status_text(*outcome) + " instead of 206 for " + bytes + need};
  }
  // The window comes from the whole answer, whose digest was right, so a difference lies in the
  // range answer. One that is too short fails here too.
  if (a.ranged != a.window) {
    return {p.path, MirrorProblemKind::kNoRanges, 0,
            "no range requests: the answer to a request for " + bytes + " is not those bytes" + need};
  }
  return {};
}

}  // namespace

Result<MirrorContents> mirror_contents(const TreeSource& source, const CheckRequest& request) {
  ContentsReader reader(source);
  if (request.current) {
    auto current = reader.current();
    if (!current) return fail(current.error());
    if (auto r = reader.release(*current); !r) return fail(r.error());
  }
  for (const auto& release : request.releases) {
    if (auto r = reader.release(release); !r) return fail(r.error());
  }
  return reader.take();
}

std::string_view mirror_problem_kind_name(MirrorProblemKind kind) {
  switch (kind) {
    case MirrorProblemKind::kMissing:
      return "missing";
    case MirrorProblemKind::kUnreachable:
      return "unreachable";
    case MirrorProblemKind::kWrongSize:
      return "wrong_size";
    case MirrorProblemKind::kWrongDigest:
      return "wrong_digest";
    case MirrorProblemKind::kNoRanges:
      return "no_ranges";
  }
  // Reached only by a value outside the enum.
  return "missing";
}

Result<MirrorSummary> check_mirror(const net::HttpClient& client, const std::string& base,
                                   const std::vector<MirrorPath>& paths,
                                   const std::function<void(const MirrorProblem&)>& on_problem,
                                   const std::function<void(const MirrorProgress&)>& on_progress,
                                   const MirrorCheckOptions& options) {
  MirrorSummary summary;
  MirrorProgress progress;
  progress.paths_total = paths.size();
  for (const auto& p : paths) progress.bytes_total += p.bytes;
  // Received bytes of the transfers under way; their receivers may run on other threads.
  std::atomic<std::uint64_t> received{0};
  // The receivers hold plain pointers to these objects, so each has its own allocation that stays
  // in place until its path is finished.
  std::vector<std::unique_ptr<Asked>> asked(paths.size());
  // After the receivers' state, so that it goes first: no receiver runs once it is gone.
  auto multi = net::MultiTransfer::create();
  if (!multi) return fail(multi.error());
  std::size_t next = 0;
  std::deque<std::size_t> range_requests;  // ranged paths served whole, waiting for a slot
  std::size_t unanswered_in_a_row = 0;
  // At least one, or nothing would start and the loop below would end with every path unchecked.
  const std::size_t at_once = std::max<std::size_t>(options.requests_at_once, 1);
  // Tags: the path's index for the whole request, past the last index for its range request.
  const std::uint64_t range_tag = paths.size();
  // A limit of 0 turns the stop off.
  const auto stopped = [&] {
    return options.unreachable_in_a_row != 0 && unanswered_in_a_row >= options.unreachable_in_a_row;
  };
  const auto report = [&] {
    progress.bytes_done = received.load();
    if (on_progress) on_progress(progress);
  };

  const auto start_whole = [&](std::size_t i) -> Result<> {
    auto a = std::make_unique<Asked>();
    a->path = &paths[i];
    auto sha = crypto::Sha256::create();
    if (!sha) return fail(sha.error());
    a->sha.emplace(std::move(*sha));
    if (paths[i].ranged && paths[i].bytes > 0) {
      // The piece lies in the middle: for 1000000 bytes and a probe of 65536 it starts at (1000000
      // - 65536) / 2 = 467232. A smaller pack is asked for whole, from 0.
      a->window_count = std::min(paths[i].bytes, kRangeProbeBytes);
      a->window_first = (paths[i].bytes - a->window_count) / 2;
    }
    Asked* state = a.get();
    asked[i] = std::move(a);
    auto transfer = client.make_transfer(
        base + "/" + paths[i].path, net::RequestOptions{}, [state, &received](std::string_view piece) {
          // received never passes the expected size, so the subtraction cannot wrap. A piece that
          // would exceed it is neither hashed nor counted, and false ends the transfer.
          if (piece.size() > state->path->bytes - state->received) {
            state->too_large = true;
            return false;
          }
          state->sha->update(piece);
          // Keep the bytes of the window this piece overlaps.
          const std::uint64_t from = std::max(state->received, state->window_first);
          const std::uint64_t to =
              std::min(state->received + piece.size(), state->window_first + state->window_count);
          // With a window of 100 to 149, a piece of 60 bytes that starts at 120 gives from = 120
          // and to = 150, so its first 30 bytes are kept. Without a window, to is 0 and nothing
          // is.
          if (from < to) {
            state->window.append(piece.substr(static_cast<std::size_t>(from - state->received),
                                              static_cast<std::size_t>(to - from)));
          }
          state->received += piece.size();
          received += piece.size();
          return true;
        });
    if (auto added = multi->add(std::move(transfer), i); !added) return fail(added.error());
    return {};
  };

  const auto start_range = [&](std::size_t i) -> Result<> {
    Asked* state = asked[i].get();
    state->too_large = false;
    net::RequestOptions ranged;
    ranged.range = net::ByteRange{state->window_first, state->window_count};
    auto transfer = client.make_transfer(base + "/" + paths[i].path, ranged, [state](std::string_view piece) {
      if (piece.size() > state->window_count - state->ranged.size()) {
        state->too_large = true;
        return false;
      }
      state->ranged.append(piece);
      return true;
    });
    if (auto added = multi->add(std::move(transfer), range_tag + i); !added) return fail(added.error());
    return {};
  };

  const auto start_more = [&]() -> Result<> {
    while (multi->active() < at_once && !stopped()) {
      // Waiting range requests go before new paths, so that kept windows are freed soon and do not
      // pile up.
      if (!range_requests.empty()) {
        const std::size_t i = range_requests.front();
        range_requests.pop_front();
        if (auto r = start_range(i); !r) return r;
      } else if (next < paths.size()) {
        if (auto r = start_whole(next++); !r) return r;
      } else {
        break;
      }
    }
    return {};
  };

  const auto count = [&](const MirrorProblem& problem) {
    switch (problem.kind) {
      case MirrorProblemKind::kMissing:
        ++summary.missing;
        break;
      case MirrorProblemKind::kUnreachable:
        ++summary.unreachable;
        break;
      case MirrorProblemKind::kWrongSize:
        ++summary.wrong_size;
        break;
      case MirrorProblemKind::kWrongDigest:
        ++summary.wrong_digest;
        break;
      case MirrorProblemKind::kNoRanges:
        ++summary.no_ranges;
        break;
    }
    // Any answer, even a wrong one, shows that the mirror is up, so the row starts again.
    unanswered_in_a_row =
        problem.kind == MirrorProblemKind::kUnreachable ? unanswered_in_a_row + 1 : 0;
    on_problem(problem);
  };

  report();
  if (auto s = start_more(); !s) return fail(s.error());
  // After a stop the transfers under way still finish; if one of them gets an answer, the row is
  // broken and start_more goes on with the remaining paths.
  while (multi->active() > 0) {
    // The wait is bounded so that progress is reported even while no transfer ends.
    auto completions = multi->run_once(std::chrono::milliseconds(200));
    if (!completions) return fail(completions.error());
    for (auto& done : *completions) {
      // With 3 paths, tags 0 to 2 are whole requests and 3 to 5 range requests, so tag 4 belongs
      // to path 1.
      const bool range_answer = done.tag >= range_tag;
      const std::size_t i = static_cast<std::size_t>(range_answer ? done.tag - range_tag : done.tag);
      Asked& a = *asked[i];
      MirrorProblem problem;
      if (range_answer) {
        problem = judge_range(a, done.outcome);
      } else {
        // Counted here alone, so a path with a range request is not counted twice.
        ++summary.paths;
        ++progress.paths_done;
        summary.bytes += a.received;
        problem = judge_whole(a, done.outcome, a.sha->finish_hex());
        if (problem.path.empty() && a.window_count > 0) {
          range_requests.push_back(i);
          unanswered_in_a_row = 0;
          // Skips the reset below, because the range request still needs this path's window.
          continue;
        }
      }
      asked[i].reset();
      if (problem.path.empty()) {
        unanswered_in_a_row = 0;
      } else {
        count(problem);
      }
    }
    if (auto s = start_more(); !s) return fail(s.error());
    report();
  }
  // next is the first path that was never asked for.
  summary.not_checked = paths.size() - next;
  return summary;
}

}  // namespace dv::release
