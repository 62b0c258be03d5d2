#include "services/patching/download_progress.h"

#include <utility>

namespace dv::patching {

Json DownloadProgressRecord::to_json() const {
  Json j;
  j["receivedBytes"] = received;
  j["reusedBytes"] = reused;
  j["resumedBytes"] = resumed;
  j["totalBytes"] = total;
  j["bytesPerSecond"] = bytes_per_second;
  return j;
}

DownloadMeter::DownloadMeter(Clock::time_point start) { samples_.push_back({start, 0}); }

void DownloadMeter::add_received(std::uint64_t bytes) {
  received_.fetch_add(bytes, std::memory_order_relaxed);
  network_.fetch_add(bytes, std::memory_order_relaxed);
}

void DownloadMeter::add_resumed(std::uint64_t bytes) {
  resumed_.fetch_add(bytes, std::memory_order_relaxed);
  reused_.fetch_add(bytes, std::memory_order_relaxed);
}

void DownloadMeter::take_back_resumed(std::uint64_t bytes) {
  resumed_.fetch_sub(bytes, std::memory_order_relaxed);
  reused_.fetch_sub(bytes, std::memory_order_relaxed);
}

DownloadProgressRecord DownloadMeter::current(Clock::time_point now) {
  const std::uint64_t moved = network_.load(std::memory_order_relaxed);
  samples_.push_back({now, moved});
  // The newest sample at or before the window's start is the base; older ones go.
  while (samples_.size() > 2 && samples_[1].at <= now - kRateWindow) samples_.pop_front();
  const Sample& base = samples_.front();
  DownloadProgressRecord r;
  const double span = std::chrono::duration<double>(now - base.at).count();
  // Less than a second says little: the first files of a run often arrive in one burst.
  if (span >= std::chrono::duration<double>(kRateMinimumSpan).count() && moved > base.bytes) {
    r.bytes_per_second = static_cast<std::uint64_t>(static_cast<double>(moved - base.bytes) / span);
  }
  r.received = received_.load(std::memory_order_relaxed);
  r.reused = reused_.load(std::memory_order_relaxed);
  r.resumed = resumed_.load(std::memory_order_relaxed);
  r.total = total_.load(std::memory_order_relaxed);
  return r;
}

std::optional<DownloadProgressRecord> DownloadMeter::poll(Clock::time_point now) {
  DownloadProgressRecord r = current(now);
  if (published_ && now - published_at_ < kProgressInterval) return std::nullopt;
  if (published_ && *published_ == r) return std::nullopt;
  published_ = r;
  published_at_ = now;
  return r;
}

DownloadProgressRecord DownloadMeter::last(Clock::time_point now) {
  DownloadProgressRecord r = current(now);
  published_ = r;
  published_at_ = now;
  return r;
}

ProgressTicker::ProgressTicker(DownloadMeter& meter, Emit emit)
    : meter_(meter), emit_(std::move(emit)), thread_([this](std::stop_token s) { run(s); }) {}

ProgressTicker::~ProgressTicker() { stop(); }

void ProgressTicker::file_done() {
  {
    std::lock_guard lock(mutex_);
    file_done_ = true;
  }
  wake_.notify_all();
}

void ProgressTicker::run(const std::stop_token& stop) {
  std::unique_lock lock(mutex_);
  while (!stop.stop_requested()) {
    // A file's end wakes the thread at once; the meter holds it back while the last record is
    // too recent, and the next tick, at most a quarter second later, carries it.
    wake_.wait_for(lock, stop, kProgressInterval, [this] { return file_done_; });
    if (stop.stop_requested()) break;
    file_done_ = false;
    lock.unlock();
    if (auto r = meter_.poll(DownloadMeter::Clock::now())) emit_(*r);
    lock.lock();
  }
}

void ProgressTicker::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
  }
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
  emit_(meter_.last(DownloadMeter::Clock::now()));
}

}  // namespace dv::patching
