#include "services/patching/download_sink.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <utility>

#include "lib/text.h"
#include "services/patching/file_rules.h"

namespace dv::patching {
namespace {

// Bytes of write buffers in all: those being filled by the transfers plus those waiting for the
// writer. When they are taken, the transfer thread waits for the writer. A buffer is never larger
// than what is left of its file, so many small files fit at once.
constexpr std::size_t kBufferBudget = 2 * 1024 * 1024;

}  // namespace

class DownloadSink::Attempt {
 public:
  // Tells the sink when the attempt is gone, after everything below (the partial download kept
  // and closed, or deleted).
  class Alive {
   public:
    Alive(DownloadSink& sink, const GameFile& entry) : sink_(sink), entry_(entry) {}
    Alive(const Alive&) = delete;
    Alive& operator=(const Alive&) = delete;
    ~Alive() {
      {
        const std::lock_guard lock(sink_.live_mutex_);
        const auto at = std::find(sink_.live_.begin(), sink_.live_.end(), &entry_);
        if (at != sink_.live_.end()) sink_.live_.erase(at);
      }
      sink_.live_changed_.notify_all();
    }

   private:
    DownloadSink& sink_;
    const GameFile& entry_;
  };

  Attempt(DownloadSink& sink, std::size_t tag_, const GameFile& entry_, crypto::Sha256 digest_)
      : alive(sink, entry_), tag(tag_), entry(&entry_), digest(std::move(digest_)) {}

  const Alive alive;  // first: it goes last

  const std::size_t tag;
  const GameFile* const entry;

  // The transfer thread's side: the digest (finished by the writer after the last block), the
  // buffer being filled, and the bytes still to come.
  crypto::Sha256 digest;
  Buffer current;
  std::size_t filled = 0;
  std::uint64_t left = 0;
  std::atomic<bool> dropped{false};

  // The writer's side. `error` is written once, before `failed` is set.
  bool prepared = false;
  std::filesystem::path target;
  std::optional<StageFile> stage;
  Failure error;
  std::atomic<bool> failed{false};

  // A partial download stays for the next attempt unless its content proved wrong.
  std::uint64_t resumed = 0;
  bool partial = false;
  std::atomic<bool> discard{false};

  const GamePaths* paths = nullptr;  // told when a partial download is left behind

  ~Attempt() {
    if (stage && partial && !discard.load(std::memory_order_acquire)) {
      stage->keep();
      if (paths != nullptr) paths->note_partial_downloads(true);
    }
  }
};

namespace {

// Reads what a partial download holds into the digest, through the handle it was opened with
// (at offsets: its position is at the end); false when it cannot be read.
bool absorb(const platform::FileHandle& file, std::uint64_t size, crypto::Sha256& digest) {
  auto buffer = std::make_unique_for_overwrite<std::byte[]>(DownloadSink::kWriteBlock * 8);
  std::uint64_t done = 0;
  while (done < size) {
    const auto want = static_cast<std::size_t>(
        std::min<std::uint64_t>(size - done, DownloadSink::kWriteBlock * 8));
    auto n = platform::read_at(file, done, std::span<std::byte>(buffer.get(), want));
    if (!n || *n == 0) return false;
    digest.update(std::string_view(reinterpret_cast<const char*>(buffer.get()), *n));
    done += *n;
  }
  return true;
}

// The chunked path's partial download: its bytes, read chunk after chunk of the index, go into
// the digest as long as each chunk matches its own digest; the bytes of those chunks.
std::uint64_t absorb_chunks(const platform::FileHandle& file, std::uint64_t size,
                            const ChunkIndex& index, crypto::Sha256& digest) {
  std::uint32_t largest = 0;
  for (const IndexedChunk& c : index.chunks) largest = std::max(largest, c.size);
  auto buffer = std::make_unique_for_overwrite<std::byte[]>(largest);
  std::uint64_t kept = 0;
  for (const IndexedChunk& c : index.chunks) {
    if (kept + c.size > size) break;
    std::size_t got = 0;
    while (got < c.size) {
      auto n = platform::read_at(file, kept + got,
                                 std::span<std::byte>(buffer.get() + got, c.size - got));
      if (!n || *n == 0) return kept;
      got += *n;
    }
    const std::string_view bytes(reinterpret_cast<const char*>(buffer.get()), c.size);
    auto sha = crypto::Sha256::create();
    if (!sha) return kept;
    sha->update(bytes);
    if (sha->finish() != c.digest) break;
    digest.update(bytes);
    kept += c.size;
  }
  return kept;
}

}  // namespace

DownloadSink::DownloadSink(const GamePaths& paths, std::function<void()> wake)
    : paths_(paths),
      wake_(std::move(wake)),
      commits_([this](std::size_t tag, Outcome<std::filesystem::path> result) {
        post(tag, std::move(result));
      }),
      writer_([this] { run_writer(); }) {}

DownloadSink::~DownloadSink() {
  {
    const std::lock_guard lock(queue_mutex_);
    stopping_ = true;
  }
  queue_ready_.notify_all();
  writer_.join();
  queue_.clear();
}

Result<std::shared_ptr<DownloadSink::Attempt>> DownloadSink::begin(std::size_t tag,
                                                                   const GameFile& entry,
                                                                   const ChunkIndex* chunks) {
  auto digest = crypto::Sha256::create();
  if (!digest) return fail(digest.error());
  {
    // The entry's last attempt may still be in the writer's queue: its bytes go into the partial
    // download this one continues.
    std::unique_lock lock(live_mutex_);
    live_changed_.wait(lock, [&] {
      return std::find(live_.begin(), live_.end(), &entry) == live_.end();
    });
    live_.push_back(&entry);
  }
  auto attempt = std::make_shared<Attempt>(*this, tag, entry, std::move(*digest));
  attempt->left = entry.bytes;
  attempt->partial = true;
  attempt->paths = &paths_;
  if (!paths_.may_hold_partial_downloads()) return attempt;
  // A partial download of this content from an earlier attempt or run: go on from its end. One
  // that is complete or longer, or cannot be read, is no use and goes.
  auto target = paths_.match(entry.name);
  if (!target) return attempt;  // the writer reports it
  const std::string name = partial_file_name(entry.name, entry.checksum);
  if (auto kept = paths_.open_partial_file(*target, name)) {
    const std::uint64_t size = kept->size();
    std::uint64_t good = 0;
    if (size > 0 && size < entry.bytes) {
      if (chunks == nullptr) {
        good = absorb(kept->file(), size, attempt->digest) ? size : 0;
      } else {
        // The chunked path keeps the chunks that are right and cuts off the rest.
        good = absorb_chunks(kept->file(), size, *chunks, attempt->digest);
        if (good > 0 && good < size && !kept->truncate(good)) good = 0;
      }
    }
    if (good > 0) {
      attempt->resumed = good;
      attempt->left = entry.bytes - good;
      attempt->target = std::move(*target);
      attempt->stage.emplace(std::move(*kept));
      attempt->prepared = true;
      return attempt;
    }
    // Deleted when `kept` goes; the digest starts again.
    auto fresh = crypto::Sha256::create();
    if (!fresh) return fail(fresh.error());
    attempt->digest = std::move(*fresh);
  }
  return attempt;
}

std::uint64_t DownloadSink::resumed_bytes(const Attempt& attempt) { return attempt.resumed; }

void DownloadSink::discard_partial(Attempt& attempt) {
  attempt.discard.store(true, std::memory_order_release);
}

DownloadSink::Buffer DownloadSink::take_buffer(std::size_t capacity) {
  {
    std::unique_lock lock(buffers_mutex_);
    buffer_free_.wait(
        lock, [&] { return buffered_bytes_ == 0 || buffered_bytes_ + capacity <= kBufferBudget; });
    buffered_bytes_ += capacity;
  }
  return Buffer{std::make_unique_for_overwrite<char[]>(capacity), capacity};
}

void DownloadSink::give_back(Buffer buffer) {
  if (!buffer.data) return;
  buffer.data.reset();
  {
    const std::lock_guard lock(buffers_mutex_);
    buffered_bytes_ -= buffer.capacity;
  }
  buffer_free_.notify_one();
}

void DownloadSink::queue_block(Block block) {
  {
    const std::lock_guard lock(queue_mutex_);
    queue_.push_back(std::move(block));
  }
  queue_ready_.notify_one();
}

bool DownloadSink::append(const std::shared_ptr<Attempt>& attempt, std::string_view piece) {
  Attempt& a = *attempt;
  // The digest is fed here, while the piece is still in this core's cache from its decryption.
  a.digest.update(piece);
  while (!piece.empty()) {
    if (a.failed.load(std::memory_order_acquire)) return false;
    if (!a.current.data) {
      // The caller has checked the piece against the listed size, so `left` covers it.
      const auto want = std::max<std::uint64_t>(1, std::min<std::uint64_t>(a.left, kWriteBlock));
      a.current = take_buffer(static_cast<std::size_t>(want));
      a.filled = 0;
    }
    const std::size_t take = std::min(piece.size(), a.current.capacity - a.filled);
    std::memcpy(a.current.data.get() + a.filled, piece.data(), take);
    a.filled += take;
    a.left -= std::min<std::uint64_t>(a.left, take);
    piece.remove_prefix(take);
    if (a.filled == a.current.capacity) {
      queue_block(Block{attempt, std::move(a.current), a.filled, false});
      a.filled = 0;
    }
  }
  return !a.failed.load(std::memory_order_acquire);
}

void DownloadSink::finish(const std::shared_ptr<Attempt>& attempt) {
  {
    const std::lock_guard lock(results_mutex_);
    ++outstanding_;
  }
  queue_block(Block{attempt, std::move(attempt->current), attempt->filled, true});
  attempt->filled = 0;
}

void DownloadSink::abandon(const std::shared_ptr<Attempt>& attempt) {
  // The writer writes what the attempt still holds, then drops it.
  queue_block(Block{attempt, std::move(attempt->current), attempt->filled, false, true});
  attempt->filled = 0;
}

std::optional<Failure> DownloadSink::failure_of(const Attempt& attempt) {
  if (!attempt.failed.load(std::memory_order_acquire)) return std::nullopt;
  return attempt.error;
}

std::vector<DownloadSink::Done> DownloadSink::take_done() {
  const std::lock_guard lock(results_mutex_);
  std::vector<Done> done = std::move(done_);
  done_.clear();
  outstanding_ -= done.size();
  return done;
}

std::size_t DownloadSink::outstanding() const {
  const std::lock_guard lock(results_mutex_);
  return outstanding_;
}

void DownloadSink::post(std::size_t tag, Outcome<std::filesystem::path> result) {
  {
    const std::lock_guard lock(results_mutex_);
    done_.push_back(Done{tag, std::move(result)});
  }
  wake_();
}

void DownloadSink::abandon_all() {
  std::deque<Block> dropped;
  {
    std::unique_lock lock(queue_mutex_);
    dropped.swap(queue_);
    writer_idle_.wait(lock, [this] { return !writing_; });
  }
  for (Block& block : dropped) give_back(std::move(block.buffer));
  dropped.clear();  // the last references to abandoned attempts: their stage files go
  commits_.abandon();
  const std::lock_guard lock(results_mutex_);
  done_.clear();
  outstanding_ = 0;
}

namespace {

// The attempt's target in the game folder and a new stage file beside it. Creating the stage file
// checks the target's path for links first, so that check is not made twice here.
Outcome<> prepare(const GamePaths& paths, const GameFile& entry, std::filesystem::path& target,
                  std::optional<StageFile>& stage, bool& partial) {
  auto found = paths.match(entry.name);
  if (!found) return std::unexpected(file_failure(found.error()));
  target = std::move(*found);
  // The partial download's name, unless something else holds it (a folder): then a stage file
  // of the attempt's own, which goes with the attempt.
  auto named = paths.create_named_stage_file(target, partial_file_name(entry.name, entry.checksum));
  if (named) {
    stage.emplace(std::move(*named));
    return {};
  }
  partial = false;
  auto created = paths.create_stage_file(target);
  if (!created) return std::unexpected(created.error());
  stage.emplace(std::move(*created));
  return {};
}

}  // namespace

void DownloadSink::write_block(Block& block) {
  Attempt& a = *block.attempt;
  if (a.dropped.load(std::memory_order_acquire)) return;
  // An attempt abandoned before its first byte leaves nothing behind.
  if (!a.prepared && block.closing && block.size == 0) {
    a.dropped.store(true, std::memory_order_release);
    return;
  }
  if (!a.prepared) {
    a.prepared = true;
    if (auto r = prepare(paths_, *a.entry, a.target, a.stage, a.partial); !r) {
      a.error = r.error();
      a.failed.store(true, std::memory_order_release);
    }
  }
  // Bytes of an abandoned attempt are worth writing only into its partial download.
  const bool wanted = !block.closing || (a.partial && !a.discard.load(std::memory_order_acquire));
  if (!a.failed.load(std::memory_order_relaxed) && block.size > 0 && wanted) {
    const std::string_view bytes(block.buffer.data.get(), block.size);
    if (auto w = a.stage->write(bytes); !w) {
      a.error = w.error();
      a.stage.reset();
      a.failed.store(true, std::memory_order_release);
    }
  }
  if (block.closing) a.dropped.store(true, std::memory_order_release);
  if (!block.last) return;
  if (a.failed.load(std::memory_order_relaxed)) {
    post(a.tag, std::unexpected(a.error));
    return;
  }
  if (!text::iequals_ascii(a.digest.finish_hex(), a.entry->checksum)) {
    // Wrong content, resumed or not: none of it is worth keeping.
    a.discard.store(true, std::memory_order_release);
    a.stage.reset();
    post(a.tag, fail(FailureKind::kDigest, std::string(kDownloadVerificationPrefix) + a.entry->name));
    return;
  }
  StageFile stage = std::move(*a.stage);
  a.stage.reset();
  commits_.submit(a.tag, std::move(stage), a.target);
}

void DownloadSink::run_writer() {
  std::unique_lock lock(queue_mutex_);
  while (true) {
    queue_ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    Block block = std::move(queue_.front());
    queue_.pop_front();
    writing_ = true;
    lock.unlock();
    write_block(block);
    give_back(std::move(block.buffer));
    block.attempt.reset();
    lock.lock();
    writing_ = false;
    writer_idle_.notify_all();
  }
}

}  // namespace dv::patching
