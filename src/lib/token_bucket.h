#pragma once
// A token bucket that lends: every charge is granted, and the caller waits until the bucket has
// earned the bytes back. Callers that charge one after the other wait in that order, so any number
// of transfers share one rate. Not synchronised; the time is given by the caller.

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace dv {

class TokenBucket {
 public:
  using Clock = std::chrono::steady_clock;

  // A new rate in bytes per second (0: no limit) from `now` on; what was lent before is forgiven.
  void set_rate(std::uint64_t bytes_per_second, Clock::time_point now) {
    rate_ = bytes_per_second;
    tokens_ = 0;
    at_ = now;
  }
  [[nodiscard]] std::uint64_t rate() const { return rate_; }

  // Charges `bytes` at `now`; how long the caller waits before it may use them (zero: at once).
  [[nodiscard]] Clock::duration charge(std::uint64_t bytes, Clock::time_point now) {
    if (rate_ == 0) return Clock::duration::zero();
    const double rate = static_cast<double>(rate_);
    if (now > at_) {
      tokens_ = std::min(burst(), tokens_ + rate * std::chrono::duration<double>(now - at_).count());
      at_ = now;
    }
    tokens_ -= static_cast<double>(bytes);
    if (tokens_ >= 0) return Clock::duration::zero();
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(-tokens_ / rate));
  }

 private:
  // What an idle bucket saves up: a tenth of a second at the rate, and at least one large piece,
  // so that a slow limit still lets a piece through without a debt.
  [[nodiscard]] double burst() const {
    return std::max(static_cast<double>(rate_) / 10.0, 64.0 * 1024.0);
  }

  std::uint64_t rate_ = 0;
  double tokens_ = 0;  // below zero: bytes granted ahead of the rate
  Clock::time_point at_{};
};

}  // namespace dv
