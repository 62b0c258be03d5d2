#include "services/patching/chunked_download.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "lib/text.h"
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
};

// Where each chunk of the new file comes from: the present copy at `old_offset`, or a request.
struct Source {
  bool reused = false;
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
// chunks that stay come in the order they had, so one block read serves many of them.
class PresentReader {
 public:
  static constexpr std::size_t kBlock = 8 * 1024 * 1024;
  static_assert(kBlock >= kMaxChunkLimit);

  explicit PresentReader(const fs::path& path)
      : in_(path, std::ios::binary), buffer_(std::make_unique_for_overwrite<char[]>(kBlock)) {}
  [[nodiscard]] bool is_open() const { return in_.is_open(); }

  // The `size` bytes at `offset`; empty when they cannot be read (size is at most kBlock).
  std::string_view read(std::uint64_t offset, std::uint32_t size) {
    if (offset < start_ || offset + size > start_ + filled_) {
      in_.clear();
      in_.seekg(static_cast<std::streamoff>(offset));
      in_.read(buffer_.get(), static_cast<std::streamsize>(kBlock));
      start_ = offset;
      filled_ = static_cast<std::size_t>(in_.gcount());
      if (in_.bad() || filled_ < size) {
        filled_ = 0;
        return {};
      }
    }
    return {buffer_.get() + (offset - start_), size};
  }

 private:
  std::ifstream in_;
  std::unique_ptr<char[]> buffer_;
  std::uint64_t start_ = 0;
  std::size_t filled_ = 0;
};

// The stage file's writes on a thread of their own: a write, or the early write-back after it,
// can wait for the disk, and the digests and the cut go on meanwhile. The bytes are copied into
// blocks; at most kMaxQueued of them wait.
class StageWriter {
 public:
  static constexpr std::size_t kBlock = 4 * 1024 * 1024;
  static constexpr std::size_t kMaxQueued = 32 * 1024 * 1024;

  explicit StageWriter(StageFile& stage) : stage_(stage), thread_([this] { run(); }) {}
  StageWriter(const StageWriter&) = delete;
  StageWriter& operator=(const StageWriter&) = delete;
  ~StageWriter() { close(); }

  // Called from one thread at a time.
  void write(std::string_view bytes) {
    pending_.append(bytes);
    if (pending_.size() >= kBlock) push();
  }

  // Every byte written, or the first failed write.
  Outcome<> finish() {
    push();
    close();
    if (error_) return std::unexpected(*error_);
    return {};
  }

 private:
  void push() {
    if (pending_.empty()) return;
    {
      std::unique_lock lock(mutex_);
      room_.wait(lock, [&] { return queued_ < kMaxQueued || error_.has_value(); });
      queued_ += pending_.size();
      queue_.push_back(std::move(pending_));
    }
    ready_.notify_one();
    pending_ = std::string();
    pending_.reserve(kBlock);
  }

  void close() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    ready_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

  void run() {
    for (;;) {
      std::string block;
      bool failed = false;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return !queue_.empty() || closing_; });
        if (queue_.empty()) return;
        block = std::move(queue_.front());
        queue_.pop_front();
        failed = error_.has_value();
      }
      // After a failure the rest is dropped: the stage file is discarded anyway.
      Outcome<> written = failed ? Outcome<>{} : stage_.write(block);
      {
        std::lock_guard lock(mutex_);
        queued_ -= block.size();
        if (!written) error_ = written.error();
      }
      room_.notify_one();
    }
  }

  StageFile& stage_;
  std::string pending_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable room_;
  std::deque<std::string> queue_;
  std::size_t queued_ = 0;
  bool closing_ = false;
  std::optional<Failure> error_;
  std::thread thread_;  // last: it starts once everything above is there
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

Outcome<ChunkedResult> install_chunked(const net::HttpClient& client, std::string_view base,
                                       const Release& release, const GamePaths& paths,
                                       const GameFile& entry, const ChunkIndexRef& index_ref,
                                       const ChunkedEvents& events) {
  auto index = fetch_index(client, base, release, entry, index_ref);
  if (!index) return std::unexpected(index.error());
  auto target = paths.resolve(entry.name);
  if (!target) return std::unexpected(file_failure(target.error()));

  auto stage = paths.create_stage_file(*target);
  if (!stage) return std::unexpected(stage.error());
  auto whole = crypto::Sha256::create();
  if (!whole) return fail(FailureKind::kOther, whole.error());
  StageWriter writer(*stage);  // declared after the stage file: it is done before that goes

  // The present copy is cut with the index's own parameters, so its unchanged stretches give the
  // same chunks as the release tool found. While its chunks come in the order of the new file
  // (everything before the first change), they go to the stage file from that same read.
  std::vector<ChunkCut> present;
  std::size_t streamed = 0;  // the first chunks of the new file, written during the cut
  std::error_code ec;
  if (fs::is_regular_file(fs::symlink_status(*target, ec))) {
    bool streaming = true;
    // Runs on the cut's hashing thread, one chunk after the other; nothing else touches the
    // stage file or the digest until the cut has returned.
    auto cuts = cut_file(*target, index->params,
                         [&](const ChunkCut& c, std::string_view bytes) -> Result<> {
                           if (!streaming) return {};
                           if (streamed == index->chunks.size() ||
                               index->chunks[streamed].digest != c.digest) {
                             streaming = false;
                             return {};
                           }
                           whole->update(bytes);
                           writer.write(bytes);
                           ++streamed;
                           return {};
                         });
    if (!cuts) return fail(FailureKind::kFileSystem, cuts.error());
    present = std::move(*cuts);
  }
  std::vector<ChunkCut> wanted;
  wanted.reserve(index->chunks.size());
  std::uint64_t at = 0;
  for (const IndexedChunk& c : index->chunks) {
    wanted.push_back(ChunkCut{at, c.size, c.digest});
    at += c.size;
  }
  std::optional<PresentReader> old;
  bool read_failed = false;
  const auto digest_at = [&](std::uint64_t offset,
                             std::uint32_t size) -> std::optional<crypto::Sha256Digest> {
    if (!old) old.emplace(*target);
    const std::string_view bytes = old->read(offset, size);
    auto sha = crypto::Sha256::create();
    if (bytes.size() != size || !sha) {
      read_failed = true;
      return std::nullopt;
    }
    sha->update(bytes);
    return sha->finish();
  };
  const std::uint64_t present_size =
      present.empty() ? 0 : present.back().offset + present.back().size;
  const auto found = find_present_chunks(wanted, present, present_size, digest_at);
  if (read_failed) return read_failure(*target);

  std::vector<Source> sources(index->chunks.size());
  ChunkedResult result;
  bool read_again = false;  // some reused chunk comes after the first change
  for (std::size_t i = 0; i < index->chunks.size(); ++i) {
    if (i < streamed) {
      sources[i].reused = true;
    } else if (found[i]) {
      sources[i].reused = true;
      sources[i].old_offset = *found[i];
      read_again = true;
    } else {
      continue;
    }
    result.reused += index->chunks[i].size;
  }
  // Nothing to take from the present copy (or there is none): the whole content in one request
  // moves the same bytes with less work than the chunks in ranges.
  if (result.reused == 0) {
    result.whole_instead = true;
    return result;
  }
  std::vector<Request> requests = plan_requests(*index, sources);
  events.on_plan(result.reused);

  if (read_again) {
    if (!old) old.emplace(*target);
    if (!old->is_open()) return read_failure(*target);
  }
  auto multi = net::MultiTransfer::create();
  if (!multi) return fail(FailureKind::kOther, multi.error());

  std::size_t next = 0;      // next request to start
  std::size_t held = 0;      // started and not yet written out: in flight or waiting
  std::optional<Failure> failure;

  const auto start = [&](std::size_t r) -> Result<> {
    Request& q = requests[r];
    q.body.reserve(static_cast<std::size_t>(q.length));
    net::RequestOptions options;
    options.range = net::ByteRange{q.offset, q.length};
    auto transfer = client.make_transfer(
        chunk_pack_url(base, index->packs[q.pack].digest), options, [&q](std::string_view piece) {
          if (piece.size() > q.length - q.body.size()) {
            q.error = "too long";
            return false;
          }
          q.body.append(piece);
          return true;
        });
    ++result.requests;
    return multi->add(std::move(transfer), r);
  };

  // Moves the transfers on; false once one has failed (the text is in `failure`).
  const auto pump = [&](std::chrono::milliseconds wait) -> bool {
    while (next < requests.size() && held < kMaxRequests) {
      if (auto r = start(next); !r) {
        failure = Failure{FailureKind::kOther, r.error()};
        return false;
      }
      ++next;
      ++held;
    }
    auto completions = multi->run_once(wait);
    if (!completions) {
      failure = Failure{FailureKind::kOther, completions.error()};
      return false;
    }
    for (auto& c : *completions) {
      Request& q = requests[c.tag];
      if (!q.error.empty()) {
        failure = Failure{FailureKind::kDigest, fail_text(kChunkRangePrefix, entry)};
        return false;
      }
      if (!c.outcome) {
        failure = c.outcome.error();
        return false;
      }
      // A server that ignores the range may still be right when the range was the whole pack.
      const bool whole_pack = q.offset == 0 && q.length == index->packs[q.pack].size;
      if ((*c.outcome != 206 && !(*c.outcome == 200 && whole_pack)) ||
          q.body.size() != q.length) {
        failure = Failure{FailureKind::kDigest, fail_text(kChunkRangePrefix, entry)};
        return false;
      }
      q.done = true;
      result.fetched += q.length;
      events.on_moved(q.length);
    }
    return true;
  };

  if (!pump(std::chrono::milliseconds(0))) return std::unexpected(*failure);
  std::uint64_t copied_since_pump = 0;
  for (std::size_t i = streamed; i < index->chunks.size();) {
    const IndexedChunk& chunk = index->chunks[i];
    std::string_view bytes;
    if (sources[i].reused) {
      bytes = old->read(sources[i].old_offset, chunk.size);
      if (bytes.size() != chunk.size) return read_failure(*target);
      // Long stretches of reused chunks must not stall the transfers in flight.
      copied_since_pump += chunk.size;
      if (copied_since_pump >= kMaxRangeBytes) {
        copied_since_pump = 0;
        if (!pump(std::chrono::milliseconds(0))) return std::unexpected(*failure);
      }
    } else {
      Request& q = requests[sources[i].request];
      if (!q.done) {
        if (!pump(std::chrono::milliseconds(200))) return std::unexpected(*failure);
        continue;
      }
      bytes = std::string_view(q.body).substr(static_cast<std::size_t>(chunk.offset - q.offset),
                                              chunk.stored_size);
      auto sha = crypto::Sha256::create();
      if (!sha) return fail(FailureKind::kOther, sha.error());
      sha->update(bytes);
      if (sha->finish() != chunk.digest) {
        return fail(FailureKind::kDigest, fail_text(kChunkVerificationPrefix, entry));
      }
    }
    whole->update(bytes);
    writer.write(bytes);
    if (!sources[i].reused && i + 1 == requests[sources[i].request].end) {
      std::string().swap(requests[sources[i].request].body);
      --held;
    }
    ++i;
  }
  old.reset();  // before the rename: the present copy is replaced
  if (auto w = writer.finish(); !w) return std::unexpected(w.error());
  if (!text::iequals_ascii(whole->finish_hex(), entry.checksum)) {
    return fail(FailureKind::kDigest, std::string(kDownloadVerificationPrefix) + entry.name);
  }
  if (auto c = commit_stage_file(std::move(*stage), *target); !c) return std::unexpected(c.error());
  return result;
}

Outcome<std::vector<GameFile>> install_chunked_files(const net::HttpClient& client,
                                                     std::string_view base, const Release& release,
                                                     const GamePaths& paths,
                                                     const std::vector<GameFile>& entries,
                                                     const ChunkIndexRefs& indexes,
                                                     const ChunkedRunEvents& events) {
  std::vector<GameFile> rest;
  for (const GameFile& entry : entries) {
    const auto ref = indexes.find(entry.name);
    if (ref == indexes.end()) {
      rest.push_back(entry);
      continue;
    }
    std::uint64_t reused = 0;
    std::uint64_t moved = 0;
    ChunkedEvents one;
    one.on_plan = [&](std::uint64_t r) {
      reused = r;
      events.on_plan(entry, r);
    };
    one.on_moved = [&](std::uint64_t m) {
      moved += m;
      events.on_moved(m);
    };
    auto r = install_chunked(client, base, release, paths, entry, ref->second, one);
    if (r && r->whole_instead) {
      rest.push_back(entry);
      continue;
    }
    if (r) {
      events.on_installed(entry);
      continue;
    }
    // A full disk ends the run: the whole file would need more room still.
    if (r.error().kind == FailureKind::kDiskFull) return std::unexpected(r.error());
    events.on_fallback(entry, reused, moved, r.error());
    rest.push_back(entry);
  }
  return rest;
}

}  // namespace dv::patching
