#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>

#include "lib/token_bucket.h"

namespace dv {
namespace {

using Clock = TokenBucket::Clock;
using std::chrono::milliseconds;
const Clock::time_point t0 = Clock::time_point{} + std::chrono::hours(1);

// Four transfers that each take a 16 KiB piece whenever their last wait is over, for 30 s of the
// bucket's time: the bytes they were granted, and the longest wait one of them had.
struct Shared {
  std::uint64_t granted = 0;
  Clock::duration longest{};
};
Shared four_transfers(TokenBucket& bucket, Clock::time_point from, Clock::duration span) {
  std::array<Clock::time_point, 4> ready{from, from, from, from};
  Shared s;
  for (;;) {
    auto it = std::min_element(ready.begin(), ready.end());
    if (*it >= from + span) break;
    const auto wait = bucket.charge(16384, *it);
    s.longest = std::max(s.longest, wait);
    *it += wait + milliseconds(1);  // the piece's own time on the wire
    if (*it <= from + span) s.granted += 16384;
  }
  return s;
}

TEST(TokenBucketTest, FourTransfersTogetherKeepToTheRate) {
  for (const std::uint64_t rate : {512u * 1024u, 4u * 1048576u, 50u * 1048576u}) {
    TokenBucket bucket;
    bucket.set_rate(rate, t0);
    const auto s = four_transfers(bucket, t0, std::chrono::seconds(30));
    const double achieved = static_cast<double>(s.granted) / 30.0;
    EXPECT_NEAR(achieved, static_cast<double>(rate), 0.02 * static_cast<double>(rate)) << rate;
  }
}

TEST(TokenBucketTest, NoLimitNeverWaitsAndANewRateForgivesWhatWasLent) {
  TokenBucket bucket;
  EXPECT_EQ(bucket.charge(1u << 30, t0), Clock::duration::zero());
  bucket.set_rate(1024, t0);
  // Two megabytes at 1 KiB a second: the second waits behind the first.
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(bucket.charge(1048576, t0)).count(), 1024);
  const auto wait = bucket.charge(1048576, t0 + milliseconds(1));
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(wait).count(), 2047);
  // A faster limit: what was lent under the old one does not hold the next piece back; it waits
  // only for its own bytes at the new rate (16 KiB at 4 MiB/s: 4 ms, of which 1 ms has passed).
  bucket.set_rate(4 * 1048576, t0 + milliseconds(2));
  EXPECT_LT(bucket.charge(16384, t0 + milliseconds(3)), milliseconds(4));
  // An idle bucket saves up no more than its burst: after a minute idle, 30 s still take 30 s.
  const auto s = four_transfers(bucket, t0 + std::chrono::minutes(1), std::chrono::seconds(30));
  EXPECT_NEAR(static_cast<double>(s.granted) / 30.0, 4.0 * 1048576, 0.02 * 4 * 1048576);
}

}  // namespace
}  // namespace dv
