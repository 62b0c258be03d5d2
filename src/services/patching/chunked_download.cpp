#include "services/patching/chunked_download.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "lib/text.h"
#include "net/download_limit.h"
#include "services/diagnostics/logging.h"
#include "services/patching/chunk_index.h"
#include "services/patching/chunking.h"
#include "services/patching/download_sink.h"
#include "services/patching/game_folder_access.h"
#include "services/patching/protocol.h"

namespace dv::patching {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxRequests = 4;  // requests at the server at once, as for whole files

// One range of one pack: chunks [first, end) of the index.
struct Request {
  std::uint32_t pack = 0;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::size_t first = 0;
  std::size_t end = 0;
  std::string body;
  std::string error;  // why the receiver ended the transfer
  bool done = false;
  std::size_t base = 0;   // the content base asked
  std::size_t tries = 0;  // bases asked so far
  std::uint64_t pauses_at_start = 0;  // net::download_pauses() when the request began
};

// Where each chunk of the new file comes from: the present copy at `old_offset`, or a request.
struct Source {
  bool reused = false;
  bool older = false;  // from the partial download of earlier content, not the file on disk
  std::uint64_t old_offset = 0;
  std::size_t request = 0;
};

std::string fail_text(std::string_view prefix, const GameFile& entry) {
  return std::string(prefix) + entry.name;
}

Outcome<ChunkIndex> fetch_index(const net::HttpClient& client, std::string_view base,
                                const Release& release, const GameFile& entry,
                                const ChunkIndexRef& ref) {
  if (!crypto::is_sha256_hex(ref.checksum)) return fail(FailureKind::kOther, fail_text(kIndexDamagedPrefix, entry));
  if (ref.bytes > kChunkIndexLimit) return fail(FailureKind::kOther, fail_text(kIndexTooLargePrefix, entry));
  auto body = fetch_limited(client, content_url(base, release, ref.checksum),
                            static_cast<std::size_t>(ref.bytes));
  if (!body) return std::unexpected(body.error());
  if (body->size() != ref.bytes ||
      !text::iequals_ascii(crypto::sha256_hex(*body), ref.checksum)) {
    return fail(FailureKind::kDigest, fail_text(kIndexVerificationPrefix, entry));
  }
  auto index = parse_chunk_index(*body, entry.bytes, entry.name);
  if (!index) return fail(FailureKind::kOther, index.error());
  return std::move(*index);
}

// The present copy could not be read back.
std::unexpected<Failure> read_failure(const fs::path& target) {
  return fail(FailureKind::kFileSystem, "cannot read " + target.string());
}

// The reused chunks of the present copy, read in large sequential blocks: after an edit the
// chunks that stay come in the order they had, so one block read serves many of them. Reads go
// through the handle the cut read (at offsets, so its position does not matter).
class PresentReader {
 public:
  static constexpr std::size_t kBlock = 8 * 1024 * 1024;
  static_assert(kBlock >= kMaxChunkLimit);

  explicit PresentReader(platform::FileHandle file)
      : file_(std::move(file)), buffer_(std::make_unique_for_overwrite<std::byte[]>(kBlock)) {}

  // The `size` bytes at `offset`; empty when they cannot be read (size is at most kBlock).
  std::string_view read(std::uint64_t offset, std::uint32_t size) {
    if (offset < start_ || offset + size > start_ + filled_) {
      start_ = offset;
      filled_ = 0;
      while (filled_ < kBlock) {
        auto n = platform::read_at(file_, offset + filled_,
                                   std::span<std::byte>(buffer_.get() + filled_, kBlock - filled_));
        if (!n) {
          filled_ = 0;
          return {};
        }
        if (*n == 0) break;
        filled_ += *n;
      }
      if (filled_ < size) {
        filled_ = 0;
        return {};
      }
    }
    return {reinterpret_cast<const char*>(buffer_.get()) + (offset - start_), size};
  }

 private:
  platform::FileHandle file_;
  std::unique_ptr<std::byte[]> buffer_;
  std::uint64_t start_ = 0;
  std::size_t filled_ = 0;
};

// Consecutive missing chunks that lie one after the other in one pack share a request.
std::vector<Request> plan_requests(const ChunkIndex& index, std::vector<Source>& sources) {
  std::vector<Request> requests;
  for (std::size_t i = 0; i < index.chunks.size(); ++i) {
    if (sources[i].reused) continue;
    const IndexedChunk& c = index.chunks[i];
    if (!requests.empty()) {
      Request& last = requests.back();
      if (last.end == i && last.pack == c.pack && last.offset + last.length == c.offset &&
          last.length + c.stored_size <= kMaxRangeBytes) {
        last.length += c.stored_size;
        last.end = i + 1;
        sources[i].request = requests.size() - 1;
        continue;
      }
    }
    requests.push_back(Request{c.pack, c.offset, c.stored_size, i, i + 1, {}, {}, false});
    sources[i].request = requests.size() - 1;
  }
  return requests;
}

}  // namespace

std::string chunk_pack_url(std::string_view base, const crypto::Sha256Digest& pack) {
  return std::string(base) + "/builds/" + std::string(kProductSegment) + "/chunks/" +
         crypto::to_hex(pack);
}

namespace {

// Where each chunk of the new file comes from, and how much the run takes from what is on disk.
struct Plan {
  std::vector<Source> sources;
  std::size_t resumed_chunks = 0;  // the first chunks, in the partial download already
  std::size_t streamed = 0;        // chunks written during the cut of the present copy
  std::uint64_t reused = 0;
  std::uint64_t resumed = 0;
};

// The chunked update of one entry through the run's download sink.
class ChunkedFile {
 public:
  ChunkedFile(const net::HttpClient& client, ContentBases& bases, const Release& release,
              const GamePaths& paths, DownloadSink& sink, std::size_t tag, const GameFile& entry,
              const ChunkedRunEvents& events)
      : client_(client),
        bases_(bases),
        release_(release),
        paths_(paths),
        sink_(sink),
        tag_(tag),
        entry_(entry),
        events_(events) {}

  // Hands every byte of the new file to the sink (whose commit then follows in the background);
  // false when the present copy has nothing for it and the whole file is better downloaded.
  Outcome<bool> run(const ChunkIndexRef& ref);

  // What the plan announced through on_plan (nothing before it).
  [[nodiscard]] std::uint64_t reused() const { return announced_ ? plan_.reused : 0; }
  [[nodiscard]] std::uint64_t resumed() const { return announced_ ? plan_.resumed : 0; }
  [[nodiscard]] std::uint64_t moved() const { return moved_; }

  // The attempt is dropped; its partial download stays unless its content proved wrong.
  void abandon() {
    if (attempt_) sink_.abandon(attempt_);
    attempt_.reset();
  }

 private:
  Outcome<ChunkIndex> fetch_index(const ChunkIndexRef& ref);
  Outcome<> make_plan();
  Outcome<> fetch_and_write();
  // Moves the transfers on; fails once a request has failed on every base it may try.
  Outcome<> pump(std::chrono::milliseconds wait);
  Outcome<> start(std::size_t r);
  Outcome<> check(Request& q, const Outcome<long>& outcome);
  // A request that failed: true when it is asked again (of the next base, or of the same one when
  // a pause cost it its connection).
  bool ask_again(Request& q, const Failure& failure);
  Outcome<> write(std::string_view bytes);

  const net::HttpClient& client_;
  ContentBases& bases_;
  const Release& release_;
  const GamePaths& paths_;
  DownloadSink& sink_;
  const std::size_t tag_;
  const GameFile& entry_;
  const ChunkedRunEvents& events_;

  ChunkIndex index_;
  fs::path target_;
  bool announced_ = false;
  std::shared_ptr<DownloadSink::Attempt> attempt_;
  Plan plan_;
  std::optional<PresentReader> old_;
  std::optional<PresentReader> older_;  // the partial download of earlier content, if any
  std::vector<Request> requests_;
  std::optional<net::MultiTransfer> multi_;
  std::size_t next_ = 0;  // next request to start
  std::size_t held_ = 0;  // started and not yet written out: in flight or waiting
  std::uint64_t moved_ = 0;
};

// A mirror needs no trust, but its operator needs to know it serves damaged content.
void log_mirror_damage(const ContentBases& bases, std::size_t base, const Failure& failure,
                       const GameFile& entry) {
  if (failure.kind != FailureKind::kDigest || !bases.is_mirror(base)) return;
  logging::log_error("install_chunked: a mirror served content that does not match the file "
                     "list: " + bases.address(base),
                     failure.text, entry.name);
}

// A request of the chunked path failed at `base` after `tries` bases: the base to ask next (each
// at most once), or none when no other base can help.
std::optional<std::size_t> next_base(ContentBases& bases, std::size_t base, std::size_t tries,
                                     const Failure& failure, const GameFile& entry) {
  log_mirror_damage(bases, base, failure, entry);
  if (!another_base_can_help(failure)) return std::nullopt;
  bases.note_failure(base);
  if (tries >= bases.size() || !bases.has_other_than(base)) return std::nullopt;
  const auto other = bases.next_after(base);
  if (!other || *other == base) return std::nullopt;
  return other;
}

Outcome<ChunkIndex> ChunkedFile::fetch_index(const ChunkIndexRef& ref) {
  std::size_t base = bases_.first();
  for (std::size_t tries = 1;; ++tries) {
    auto index = patching::fetch_index(client_, bases_.address(base), release_, entry_, ref);
    if (index) {
      bases_.note_success(base);
      return index;
    }
    const auto next = next_base(bases_, base, tries, index.error(), entry_);
    if (!next) return index;
    base = *next;
  }
}

Outcome<> ChunkedFile::write(std::string_view bytes) {
  if (sink_.append(attempt_, bytes)) return {};
  return std::unexpected(DownloadSink::failure_of(*attempt_).value_or(
      Failure{FailureKind::kFileSystem, "cannot write the stage file of " + entry_.name}));
}

Outcome<> ChunkedFile::make_plan() {
  const fs::path& target = target_;
  // The chunks of a partial download from an earlier attempt or run are checked and kept; the
  // new file's bytes go on from there.
  const std::uint64_t resumed = DownloadSink::resumed_bytes(*attempt_);
  std::uint64_t at = 0;
  while (plan_.resumed_chunks < index_.chunks.size() && at < resumed) {
    at += index_.chunks[plan_.resumed_chunks++].size;
  }
  plan_.resumed = resumed;

  // The present copy is cut with the index's own parameters, so its unchanged stretches give the
  // same chunks as the release tool found. While its chunks come in the order of the new file
  // (everything before the first change), those past the partial download go to the sink from
  // that same read.
  std::vector<ChunkCut> present;
  std::size_t in_order = 0;  // the present copy's first chunks that are the new file's first
  std::optional<Failure> write_failure;
  // Through the run's folders; a missing entry, or one that is not a regular file, is no present
  // copy.
  auto file = paths_.open_for_reading(target);
  if (file) {
    bool streaming = true;
    // Runs on the cut's hashing thread, one chunk after the other; nothing else touches the
    // attempt until the cut has returned.
    auto cuts = cut_file(*file, target.string(), index_.params,
                         [&](const ChunkCut& c, std::string_view bytes) -> Result<> {
                           if (!streaming) return {};
                           if (in_order == index_.chunks.size() ||
                               index_.chunks[in_order].digest != c.digest) {
                             streaming = false;
                             return {};
                           }
                           if (in_order >= plan_.resumed_chunks) {
                             if (auto w = write(bytes); !w) {
                               write_failure = w.error();
                               streaming = false;
                               return {};
                             }
                           }
                           ++in_order;
                           return {};
                         });
    if (write_failure) return std::unexpected(*write_failure);
    if (!cuts) return fail(FailureKind::kFileSystem, cuts.error());
    present = std::move(*cuts);
    old_.emplace(std::move(*file));
  }
  plan_.streamed = std::max(in_order, plan_.resumed_chunks);

  std::vector<ChunkCut> wanted;
  wanted.reserve(index_.chunks.size());
  at = 0;
  for (const IndexedChunk& c : index_.chunks) {
    wanted.push_back(ChunkCut{at, c.size, c.digest});
    at += c.size;
  }
  // The digest of the bytes of a source at an offset; none (and `failed` set) when they cannot be
  // read.
  const auto digest_of = [](std::optional<PresentReader>& reader, bool& failed) {
    return [&reader, &failed](std::uint64_t offset,
                              std::uint32_t size) -> std::optional<crypto::Sha256Digest> {
      const std::string_view bytes = reader ? reader->read(offset, size) : std::string_view();
      auto sha = crypto::Sha256::create();
      if (bytes.size() != size || !sha) {
        failed = true;
        return std::nullopt;
      }
      sha->update(bytes);
      return sha->finish();
    };
  };
  bool read_failed = false;
  const std::uint64_t present_size =
      present.empty() ? 0 : present.back().offset + present.back().size;
  const auto found =
      find_present_chunks(wanted, present, present_size, digest_of(old_, read_failed));
  if (read_failed) return read_failure(target);

  // A partial download of earlier content of this file (an update killed before a newer release
  // came) holds chunks the file on disk may lack: found by digest the same way. One that cannot
  // be read is no source.
  std::vector<std::optional<std::uint64_t>> in_older;
  if (const auto older_path = paths_.older_partial(target, entry_.name)) {
    if (auto older_file = paths_.open_for_reading(*older_path)) {
      auto cuts = cut_file(*older_file, older_path->string(), index_.params);
      if (cuts && !cuts->empty()) {
        older_.emplace(std::move(*older_file));
        bool older_failed = false;
        in_older = find_present_chunks(wanted, *cuts, cuts->back().offset + cuts->back().size,
                                       digest_of(older_, older_failed));
        if (older_failed) in_older.clear();
      }
    }
  }

  plan_.sources.assign(index_.chunks.size(), Source{});
  for (std::size_t i = plan_.resumed_chunks; i < index_.chunks.size(); ++i) {
    Source& source = plan_.sources[i];
    if (i < plan_.streamed) {
      source.reused = true;
    } else if (found[i]) {
      source.reused = true;
      source.old_offset = *found[i];
    } else if (i < in_older.size() && in_older[i]) {
      source.reused = true;
      source.older = true;
      source.old_offset = *in_older[i];
    } else {
      continue;
    }
    plan_.reused += index_.chunks[i].size;
  }
  for (std::size_t i = 0; i < plan_.resumed_chunks; ++i) plan_.sources[i].reused = true;
  return {};
}

bool ChunkedFile::ask_again(Request& q, const Failure& failure) {
  // A connection lost to a pause: the same base again, and the request costs no try.
  if (lost_to_pause(failure, q.pauses_at_start)) {
    --q.tries;
    return true;
  }
  const auto next = next_base(bases_, q.base, q.tries, failure, entry_);
  if (!next) return false;
  q.base = *next;
  return true;
}

Outcome<> ChunkedFile::start(std::size_t r) {
  Request& q = requests_[r];
  q.body.clear();
  q.body.reserve(static_cast<std::size_t>(q.length));
  q.error.clear();
  ++q.tries;
  q.pauses_at_start = net::download_pauses();
  // Another request may have set the base aside meanwhile.
  if (bases_.set_aside(q.base)) q.base = bases_.next_after(q.base).value_or(q.base);
  net::RequestOptions options;
  options.range = net::ByteRange{q.offset, q.length};
  auto transfer = client_.make_transfer(
      chunk_pack_url(bases_.address(q.base), index_.packs[q.pack].digest), options,
      [&q](std::string_view piece) {
        if (piece.size() > q.length - q.body.size()) {
          q.error = "too long";
          return false;
        }
        q.body.append(piece);
        return true;
      });
  if (auto added = multi_->add(std::move(transfer), r); !added) {
    return fail(FailureKind::kOther, added.error());
  }
  return {};
}

// The answer must be the range asked for, and every chunk in it must match its digest.
Outcome<> ChunkedFile::check(Request& q, const Outcome<long>& outcome) {
  if (!q.error.empty()) return fail(FailureKind::kDigest, fail_text(kChunkRangePrefix, entry_));
  if (!outcome) return std::unexpected(outcome.error());
  // A server that ignores the range may still be right when the range was the whole pack.
  const bool whole_pack = q.offset == 0 && q.length == index_.packs[q.pack].size;
  if ((*outcome != 206 && !(*outcome == 200 && whole_pack)) || q.body.size() != q.length) {
    return fail(FailureKind::kDigest, fail_text(kChunkRangePrefix, entry_));
  }
  for (std::size_t i = q.first; i < q.end; ++i) {
    const IndexedChunk& chunk = index_.chunks[i];
    if (plan_.sources[i].reused) continue;
    auto sha = crypto::Sha256::create();
    if (!sha) return fail(FailureKind::kOther, sha.error());
    sha->update(std::string_view(q.body).substr(static_cast<std::size_t>(chunk.offset - q.offset),
                                                chunk.stored_size));
    if (sha->finish() != chunk.digest) {
      return fail(FailureKind::kDigest, fail_text(kChunkVerificationPrefix, entry_));
    }
  }
  return {};
}

Outcome<> ChunkedFile::pump(std::chrono::milliseconds wait) {
  while (next_ < requests_.size() && held_ < kMaxRequests) {
    if (auto r = start(next_); !r) return r;
    ++next_;
    ++held_;
  }
  auto completions = multi_->run_once(wait);
  if (!completions) return fail(FailureKind::kOther, completions.error());
  for (auto& c : *completions) {
    Request& q = requests_[c.tag];
    if (auto ok = check(q, c.outcome); !ok) {
      if (!ask_again(q, ok.error())) return ok;
      if (auto r = start(c.tag); !r) return r;
      continue;
    }
    bases_.note_success(q.base);
    q.done = true;
    moved_ += q.length;
    events_.on_moved(q.length);
  }
  return {};
}

Outcome<> ChunkedFile::fetch_and_write() {
  // Every reused chunk has its reader: found chunks come from a copy that was opened and cut.
  auto multi = net::MultiTransfer::create();
  if (!multi) return fail(FailureKind::kOther, multi.error());
  multi_.emplace(std::move(*multi));

  if (auto r = pump(std::chrono::milliseconds(0)); !r) return r;
  std::uint64_t copied_since_pump = 0;
  for (std::size_t i = plan_.streamed; i < index_.chunks.size();) {
    const IndexedChunk& chunk = index_.chunks[i];
    std::string_view bytes;
    const Source& source = plan_.sources[i];
    if (source.reused) {
      bytes = (source.older ? older_ : old_)->read(source.old_offset, chunk.size);
      if (bytes.size() != chunk.size) return read_failure(target_);
      // Long stretches of reused chunks must not stall the transfers in flight.
      copied_since_pump += chunk.size;
      if (copied_since_pump >= kMaxRangeBytes) {
        copied_since_pump = 0;
        if (auto r = pump(std::chrono::milliseconds(0)); !r) return r;
      }
    } else {
      Request& q = requests_[source.request];
      if (!q.done) {
        if (auto r = pump(std::chrono::milliseconds(200)); !r) return r;
        continue;
      }
      bytes = std::string_view(q.body).substr(static_cast<std::size_t>(chunk.offset - q.offset),
                                              chunk.stored_size);
    }
    if (auto w = write(bytes); !w) return w;
    if (!source.reused && i + 1 == requests_[source.request].end) {
      std::string().swap(requests_[source.request].body);
      --held_;
    }
    ++i;
  }
  old_.reset();  // before the commit: the present copy is replaced
  older_.reset();
  multi_.reset();
  return {};
}

Outcome<bool> ChunkedFile::run(const ChunkIndexRef& ref) {
  auto index = fetch_index(ref);
  if (!index) return std::unexpected(index.error());
  index_ = std::move(*index);
  auto target = paths_.resolve(entry_.name);
  if (!target) return std::unexpected(file_failure(target.error()));
  target_ = std::move(*target);
  auto attempt = sink_.begin(tag_, entry_, &index_);
  if (!attempt) return fail(FailureKind::kOther, attempt.error());
  attempt_ = std::move(*attempt);

  if (auto p = make_plan(); !p) return std::unexpected(p.error());
  // Nothing to take from the present copy (or there is none): the whole content in one request
  // moves the same bytes with less work than the chunks in ranges, and it continues the partial
  // download as well.
  if (plan_.reused == 0) {
    abandon();
    plan_ = Plan{};
    return false;
  }
  requests_ = plan_requests(index_, plan_.sources);
  for (Request& q : requests_) q.base = bases_.first();
  events_.on_plan(entry_, plan_.reused, plan_.resumed);
  announced_ = true;
  if (auto r = fetch_and_write(); !r) return std::unexpected(r.error());
  sink_.finish(attempt_);
  attempt_.reset();
  return true;
}

// What a file of the run planned, for its fallback when its commit fails.
struct Planned {
  const GameFile* entry = nullptr;
  std::uint64_t reused = 0;
  std::uint64_t resumed = 0;
  std::uint64_t moved = 0;
};

}  // namespace

Outcome<std::vector<GameFile>> install_chunked_files(const net::HttpClient& client,
                                                     ContentBases& bases, const Release& release,
                                                     const GamePaths& paths,
                                                     const std::vector<GameFile>& entries,
                                                     const ChunkIndexRefs& indexes,
                                                     const ChunkedRunEvents& events) {
  std::vector<std::size_t> rest;  // indexes into entries
  std::map<std::size_t, Planned> committing;
  std::vector<fs::path> installed_folders;
  std::optional<Failure> fatal;

  std::mutex woken_mutex;
  std::condition_variable woken;
  bool result_ready = false;
  // Declared after what its wake touches: it goes first.
  DownloadSink sink(paths, [&] {
    {
      const std::lock_guard lock(woken_mutex);
      result_ready = true;
    }
    woken.notify_all();
  });

  // A full disk or a held file ends the run: a whole download would meet the same.
  const auto ends_run = [](const Failure& f) {
    return f.kind == FailureKind::kDiskFull || f.kind == FailureKind::kInUse;
  };
  const auto fallback = [&](std::size_t i, const Planned& p, const Failure& why) {
    if (ends_run(why)) {
      if (!fatal) fatal = why;
      return;
    }
    events.on_fallback(entries[i], p.reused, p.resumed, p.moved, why);
    rest.push_back(i);
  };
  const auto collect = [&] {
    for (auto& done : sink.take_done()) {
      const auto planned = committing.find(done.tag);
      if (planned == committing.end()) continue;
      if (done.result) {
        const fs::path folder = done.result->parent_path();
        if (std::find(installed_folders.begin(), installed_folders.end(), folder) ==
            installed_folders.end()) {
          installed_folders.push_back(folder);
        }
        events.on_installed(entries[done.tag]);
      } else {
        fallback(done.tag, planned->second, done.result.error());
      }
      committing.erase(planned);
    }
  };

  for (std::size_t i = 0; i < entries.size() && !fatal; ++i) {
    const GameFile& entry = entries[i];
    const auto ref = indexes.find(entry.name);
    if (ref == indexes.end()) {
      rest.push_back(i);
      continue;
    }
    {
      ChunkedFile file(client, bases, release, paths, sink, i, entry, events);
      auto r = file.run(ref->second);
      const Planned planned{&entry, file.reused(), file.resumed(), file.moved()};
      if (!r) {
        file.abandon();
        fallback(i, planned, r.error());
      } else if (!*r) {
        rest.push_back(i);
      } else {
        committing.emplace(i, planned);
      }
    }
    // A partial download of earlier content has given what it had (its reader is closed).
    if (auto target = paths.match(entry.name)) paths.remove_older_partials(*target, entry.name);
    collect();
  }
  // The commits still underway.
  while (!committing.empty()) {
    {
      std::unique_lock lock(woken_mutex);
      woken.wait_for(lock, std::chrono::milliseconds(100), [&] { return result_ready; });
      result_ready = false;
    }
    collect();
  }
  flush_folders(installed_folders);
  if (fatal) return std::unexpected(*fatal);
  std::sort(rest.begin(), rest.end());
  std::vector<GameFile> out;
  out.reserve(rest.size());
  for (const std::size_t i : rest) out.push_back(entries[i]);
  return out;
}

}  // namespace dv::patching
