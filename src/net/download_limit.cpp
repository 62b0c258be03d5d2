/*
 * Throttles and pauses downloads through one state shared by the whole process. The setters change
 * it under the mutex, raise a generation number and wake the waiting threads; take_download_bytes
 * waits out a pause, charges its piece to the token bucket and then sleeps for the time the bucket
 * asks. The rate and the pause flag are atomics, so the getters and the unlimited path take no
 * lock.
 */
#include "net/download_limit.h"

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <limits>
#include <mutex>

#include "lib/token_bucket.h"

namespace dv::net {
namespace {

struct SharedLimit {
  std::atomic<std::uint64_t> rate{0};
  std::atomic<bool> paused{false};
  std::atomic<std::uint64_t> pauses{0};
  std::mutex mutex;
  std::condition_variable changed;
  std::uint64_t generation = 0;  // counts the changes of the limit
  TokenBucket bucket;
};

// Never destroyed: a transfer the launcher let go of may still wait in it while the process ends.
SharedLimit& shared() {
  static auto* limit = new SharedLimit;
  return *limit;
}

}  // namespace

void set_download_limit(std::uint64_t bytes_per_second) {
  SharedLimit& s = shared();
  {
    const std::lock_guard lock(s.mutex);
    s.bucket.set_rate(bytes_per_second, TokenBucket::Clock::now());
    s.rate.store(bytes_per_second, std::memory_order_relaxed);
    // Raised under the mutex that a waiter holds from its charge until it sleeps, so a change
    // cannot slip in between unnoticed.
    ++s.generation;
  }
  s.changed.notify_all();
}

std::uint64_t download_limit() { return shared().rate.load(std::memory_order_relaxed); }

void pause_downloads(bool paused) {
  SharedLimit& s = shared();
  {
    const std::lock_guard lock(s.mutex);
    // Only the step from running to paused counts: pausing twice in a row adds one.
    if (paused && !s.paused.load(std::memory_order_relaxed)) {
      s.pauses.fetch_add(1, std::memory_order_relaxed);
    }
    s.paused.store(paused, std::memory_order_relaxed);
    // What the bucket saved up before the pause is not spent at once after it.
    s.bucket.set_rate(s.rate.load(std::memory_order_relaxed), TokenBucket::Clock::now());
    ++s.generation;
  }
  s.changed.notify_all();
}

bool downloads_paused() { return shared().paused.load(std::memory_order_relaxed); }

std::uint64_t download_pauses() { return shared().pauses.load(std::memory_order_relaxed); }

void take_download_bytes(std::size_t bytes) {
  SharedLimit& s = shared();
  if (s.rate.load(std::memory_order_relaxed) == 0 && !s.paused.load(std::memory_order_relaxed)) {
    return;
  }
  std::unique_lock lock(s.mutex);
  s.changed.wait(lock, [&] { return !s.paused.load(std::memory_order_relaxed); });
  const auto wait = s.bucket.charge(bytes, TokenBucket::Clock::now());
  if (wait == TokenBucket::Clock::duration::zero()) return;
  // The piece is already charged, so a new limit or a pause during the sleep releases it without a
  // second charge; a pause then holds the next piece.
  const std::uint64_t generation = s.generation;
  s.changed.wait_for(lock, wait, [&] { return s.generation != generation; });
}

std::optional<std::uint64_t> parse_download_limit(std::string_view text) {
  std::uint64_t unit = 1;
  if (!text.empty()) {
    const char last = text.back();
    if (last == 'k' || last == 'K') unit = 1024;
    if (last == 'm' || last == 'M') unit = 1024 * 1024;
    if (unit != 1) text.remove_suffix(1);
  }
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Stopping short of the end refuses "1.5M" and "5KB".
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // Dividing first catches a product that would wrap round; "4M" passes and gives 4 * 1048576 =
  // 4194304.
  if (value > std::numeric_limits<std::uint64_t>::max() / unit) return std::nullopt;
  value *= unit;
  if (value != 0 && value < kMinimumDownloadLimit) return std::nullopt;
  return value;
}

}  // namespace dv::net
