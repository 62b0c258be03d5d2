#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "services/patching/download_progress.h"

namespace dv::patching {
namespace {

using std::chrono::milliseconds;
using Clock = DownloadMeter::Clock;
const Clock::time_point t0 = Clock::time_point{} + std::chrono::hours(1);
constexpr std::uint64_t kMiB = 1048576;

// Feeds the meter `rate` bytes a second in pieces every 10 ms from `from` to `to`, polling after
// each piece as the ticker would (it polls far less often); the records that came out.
std::vector<DownloadProgressRecord> feed(DownloadMeter& meter, milliseconds from, milliseconds to,
                                         std::uint64_t rate) {
  std::vector<DownloadProgressRecord> out;
  for (milliseconds at = from; at < to; at += milliseconds(10)) {
    meter.add_received(rate / 100);
    if (auto r = meter.poll(t0 + at + milliseconds(10))) out.push_back(*r);
  }
  return out;
}

TEST(DownloadMeterTest, TheSpeedIsThatOfTheLastThreeSeconds) {
  DownloadMeter meter(t0);
  meter.add_total(100 * kMiB);
  (void)feed(meter, milliseconds(0), milliseconds(5000), kMiB);
  const auto faster = feed(meter, milliseconds(5000), milliseconds(9000), 3 * kMiB);
  ASSERT_FALSE(faster.empty());
  // Four seconds into the faster stretch the window holds only it.
  EXPECT_NEAR(static_cast<double>(faster.back().bytes_per_second), 3.0 * kMiB, 0.05 * kMiB);
  const auto last = meter.last(t0 + milliseconds(9000));
  EXPECT_EQ(last.received, 5 * (kMiB / 100) * 100 + 4 * (3 * kMiB / 100) * 100);
  EXPECT_EQ(last.total, 100 * kMiB);
}

TEST(DownloadMeterTest, AtMostFourRecordsASecondAndNoneWhileNothingChanges) {
  DownloadMeter meter(t0);
  meter.add_total(10 * kMiB);
  // Thousands of small files: every 10 ms a file's worth arrives and asks for a record.
  const auto records = feed(meter, milliseconds(0), milliseconds(2000), kMiB);
  EXPECT_LE(records.size(), 8u);
  EXPECT_GE(records.size(), 7u);  // and the records keep coming while the bytes do
  // A stalled download: the speed falls to zero within the window, then nothing more goes out.
  std::vector<DownloadProgressRecord> stalled;
  for (int ms = 2000; ms < 8000; ms += 50) {
    if (auto r = meter.poll(t0 + milliseconds(ms))) stalled.push_back(*r);
  }
  ASSERT_FALSE(stalled.empty());
  EXPECT_EQ(stalled.back().bytes_per_second, 0u);
  EXPECT_LE(stalled.size(), static_cast<std::size_t>(3000 / 250 + 2));
  EXPECT_FALSE(meter.poll(t0 + milliseconds(9000)));
  // The run's last record comes whatever was published just before.
  EXPECT_EQ(meter.last(t0 + milliseconds(9001)).received, 2 * (kMiB / 100) * 100);
}

TEST(DownloadMeterTest, AFailedAttemptLeavesTheProgressButNotTheSpeed) {
  DownloadMeter meter(t0);
  meter.add_total(8 * kMiB);
  meter.add_reused(2 * kMiB);
  meter.add_received(3 * kMiB);
  meter.take_back(3 * kMiB);  // its attempt failed: the file starts again
  meter.add_resumed(kMiB);
  const auto r = meter.last(t0 + milliseconds(1000));
  EXPECT_EQ(r.received, 0u);
  EXPECT_EQ(r.reused, 3 * kMiB);
  EXPECT_EQ(r.resumed, kMiB);
  EXPECT_EQ(r.bytes_per_second, 3 * kMiB);  // the bytes did move
  EXPECT_EQ(meter.network_bytes(), 3 * kMiB);
  EXPECT_EQ(r.to_json().dump(),
            R"({"receivedBytes":0,"reusedBytes":3145728,"resumedBytes":1048576,)"
            R"("totalBytes":8388608,"bytesPerSecond":3145728})");
}

TEST(DownloadMeterTest, ABurstAtTheStartShowsNoSpeedUntilASecondHasPassed) {
  DownloadMeter meter(t0);
  meter.add_total(8 * kMiB);
  meter.add_received(kMiB);  // small files, all at once
  const auto early = meter.poll(t0 + milliseconds(10));
  ASSERT_TRUE(early);
  EXPECT_EQ(early->received, kMiB);
  EXPECT_EQ(early->bytes_per_second, 0u);
  meter.add_received(kMiB);
  const auto later = meter.poll(t0 + milliseconds(2000));
  ASSERT_TRUE(later);
  EXPECT_EQ(later->bytes_per_second, kMiB);
}

TEST(ProgressTickerTest, AFilesEndIsPublishedAtOnceAndStopSendsTheLastRecord) {
  DownloadMeter meter(Clock::now());
  meter.add_total(4);
  std::mutex m;
  std::vector<DownloadProgressRecord> seen;
  std::condition_variable cv;
  {
    ProgressTicker ticker(meter, [&](const DownloadProgressRecord& r) {
      std::lock_guard lock(m);
      seen.push_back(r);
      cv.notify_all();
    });
    meter.add_received(2);
    ticker.file_done();
    {
      std::unique_lock lock(m);
      ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return !seen.empty(); }));
      EXPECT_EQ(seen.back().received, 2u);
    }
    meter.add_received(2);
    ticker.stop();
  }
  std::lock_guard lock(m);
  EXPECT_EQ(seen.back().received, 4u);
}

}  // namespace
}  // namespace dv::patching
