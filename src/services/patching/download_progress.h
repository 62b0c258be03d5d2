#pragma once
// The live progress of a patch run's downloads, published as the download-progress event beside
// the patcher-state records (which advance by whole files): the bytes received and reused so far
// in the run, the run's total, and the speed over the last few seconds. The transfers count their
// pieces on their own threads; one ticker thread publishes at most four records a second, a file's
// end within a quarter second, and a last record when the downloads end.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "lib/json.h"

namespace dv::patching {

inline constexpr std::string_view kDownloadProgressEvent = "download-progress";
// The shortest time between two records, and how far back the speed looks.
inline constexpr std::chrono::milliseconds kProgressInterval{250};
inline constexpr std::chrono::milliseconds kRateWindow{3000};
// The speed is unknown (0) until the measurement spans this long.
inline constexpr std::chrono::milliseconds kRateMinimumSpan{1000};

struct DownloadProgressRecord {
  std::uint64_t received = 0;  // bytes that came over the network and still count
  std::uint64_t reused = 0;    // bytes taken from files on disk and from partial downloads
  std::uint64_t resumed = 0;   // the part of `reused` that came from partial downloads
  std::uint64_t total = 0;     // the bytes of every file the run updates
  std::uint64_t bytes_per_second = 0;

  [[nodiscard]] Json to_json() const;
  bool operator==(const DownloadProgressRecord&) const = default;
};

// The counters (any thread) and the pacing of the records (one thread, with the time given).
class DownloadMeter {
 public:
  using Clock = std::chrono::steady_clock;

  explicit DownloadMeter(Clock::time_point start);

  void add_total(std::uint64_t bytes) { total_.fetch_add(bytes, std::memory_order_relaxed); }
  // Bytes of the body that arrived; they count for the speed whatever happens to them later.
  void add_received(std::uint64_t bytes);
  // An attempt failed: its bytes are no longer part of the run's progress.
  void take_back(std::uint64_t bytes) { received_.fetch_sub(bytes, std::memory_order_relaxed); }
  void add_reused(std::uint64_t bytes) { reused_.fetch_add(bytes, std::memory_order_relaxed); }
  void take_back_reused(std::uint64_t bytes) { reused_.fetch_sub(bytes, std::memory_order_relaxed); }
  // Bytes of a partial download kept for the rest: reused, and said so.
  void add_resumed(std::uint64_t bytes);
  void take_back_resumed(std::uint64_t bytes);

  [[nodiscard]] std::uint64_t resumed_bytes() const {
    return resumed_.load(std::memory_order_relaxed);
  }
  // The bytes that moved over the network in this run, failed attempts included.
  [[nodiscard]] std::uint64_t network_bytes() const {
    return network_.load(std::memory_order_relaxed);
  }

  // The record due at `now`: none while the last one is less than kProgressInterval ago or when
  // nothing changed since it. Each call also samples the speed.
  [[nodiscard]] std::optional<DownloadProgressRecord> poll(Clock::time_point now);
  // The record at `now`, whatever was published before (the run's last one).
  [[nodiscard]] DownloadProgressRecord last(Clock::time_point now);

 private:
  struct Sample {
    Clock::time_point at;
    std::uint64_t bytes;
  };
  DownloadProgressRecord current(Clock::time_point now);

  std::atomic<std::uint64_t> total_{0};
  std::atomic<std::uint64_t> received_{0};
  std::atomic<std::uint64_t> reused_{0};
  std::atomic<std::uint64_t> resumed_{0};
  std::atomic<std::uint64_t> network_{0};

  std::deque<Sample> samples_;  // the publishing thread's
  std::optional<DownloadProgressRecord> published_;
  Clock::time_point published_at_{};
};

// Publishes a meter's records from its own thread until stopped; the last record goes out when
// stop() is called (or the ticker is dropped).
class ProgressTicker {
 public:
  using Emit = std::function<void(const DownloadProgressRecord&)>;
  ProgressTicker(DownloadMeter& meter, Emit emit);
  ~ProgressTicker();
  ProgressTicker(const ProgressTicker&) = delete;
  ProgressTicker& operator=(const ProgressTicker&) = delete;

  // A file is done: its record goes out now unless one went out less than the interval ago, in
  // which case the next tick carries it.
  void file_done();
  void stop();

 private:
  void run(const std::stop_token& stop);

  DownloadMeter& meter_;
  Emit emit_;
  std::mutex mutex_;
  std::condition_variable_any wake_;
  bool file_done_ = false;
  bool stopped_ = false;
  std::jthread thread_;  // last: started once everything above exists
};

}  // namespace dv::patching
