// The system's administrator prompt (pkexec). A person is needed to answer it, so on a test
// machine it can only be refused or, for an already privileged caller, granted without asking;
// either way the runner must come back with a clear outcome and never hang or misreport.
// Linux only: pkexec; the Windows elevation (ShellExecuteExW "runas") is tested in
// windows/services_test.cpp.
#if !defined(_WIN32)

#include "platform/elevation.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace dv::platform {
namespace {

TEST(SystemElevation, ComesBackWithARefusalOfItsOwnOrTheRunningProgram) {
  auto outcome = std::async(std::launch::async, [] {
    return system_elevation_runner().run({"/bin/sh", "-c", "exit 7"}, "/");
  });
  ASSERT_EQ(outcome.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto r = outcome.get();
  if (!r) {
    EXPECT_EQ(&r.error().category(), &elevation_error_category()) << r.error().message();
    return;
  }
  ASSERT_TRUE(r->has_value());
  const auto ended = (*r)->wait_for(std::chrono::seconds(30));
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(*ended, std::optional<int>(7));
}

}  // namespace
}  // namespace dv::platform

#endif  // !_WIN32
