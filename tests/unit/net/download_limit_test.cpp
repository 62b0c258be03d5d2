#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>

#include "net/download_limit.h"

namespace dv::net {
namespace {

TEST(DownloadLimitTest, RatesAreReadAsTheCommandLineWritesThem) {
  const struct {
    std::string text;
    std::optional<std::uint64_t> expected;
  } cases[] = {
      {"500K", 512000},    {"4M", 4194304},  {"4m", 4194304},          {"1048576", 1048576},
      {"0", 0},            {"1K", 1024},     {"1000", std::nullopt},    {"", std::nullopt},
      {"K", std::nullopt}, {"4MB", std::nullopt}, {"-1", std::nullopt}, {"1.5M", std::nullopt},
      {" 4M", std::nullopt}, {"99999999999999999999", std::nullopt},
      {"18014398509481984M", std::nullopt},  // does not fit in 64 bits once multiplied
  };
  for (const auto& c : cases) EXPECT_EQ(parse_download_limit(c.text), c.expected) << c.text;
}

TEST(DownloadLimitTest, ATransferWaitingUnderTheLimitGoesOnWhenTheLimitIsLifted) {
  set_download_limit(kMinimumDownloadLimit);
  // A megabyte takes about seventeen minutes at 1 KiB a second.
  auto waiting = std::async(std::launch::async, [] { take_download_bytes(1048576); });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  set_download_limit(0);
  EXPECT_EQ(waiting.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(download_limit(), 0u);
}

}  // namespace
}  // namespace dv::net
