// The texts of a window start without a usable WebView2 runtime, and the runtime version check, on
// both systems (the runtime itself cannot run under Wine).

#include "shell/web_runtime.h"

#include <gtest/gtest.h>

#include "support/case_name.h"

namespace dv::shell {
namespace {

struct VersionCase {
  const char* behaviour;
  const char* version;
  bool enough;
};

class RuntimeVersionTest : public testing::TestWithParam<VersionCase> {};

TEST_P(RuntimeVersionTest, TheMinimumIsComparedNumberByNumber) {
  const auto& c = GetParam();
  EXPECT_EQ(runtime_version_at_least(c.version, kMinimumRuntimeVersion), c.enough) << c.version;
}

INSTANTIATE_TEST_SUITE_P(
    Versions, RuntimeVersionTest,
    testing::Values(VersionCase{"Current", "131.0.2903.40", true},
                    VersionCase{"TheMinimumItself", "91.0.864.35", true},
                    VersionCase{"ABuildAfterIt", "91.0.864.36", true},
                    // Compared as numbers, not as text: "100" is newer than "91".
                    VersionCase{"ThreeDigitMajor", "100.0.0.0", true},
                    VersionCase{"WithAChannelName", "120.0.2210.91 beta", true},
                    VersionCase{"OneBuildTooOld", "91.0.864.34", false},
                    VersionCase{"OlderMajor", "90.0.818.66", false},
                    VersionCase{"NotAVersion", "unknown", false},
                    VersionCase{"Empty", "", false},
                    VersionCase{"TrailingText", "131.0.x", false}),
    test::BehaviourName{});

TEST(WebRuntimeTextTest, OnlyAMissingRuntimeAsksToInstallIt) {
  const std::string missing = web_runtime_text(WebRuntimeProblem::kRuntimeMissing, "");
  EXPECT_NE(missing.find("is not installed"), std::string::npos) << missing;
  EXPECT_NE(missing.find(kWebViewRuntimePage), std::string::npos) << missing;

  const std::string old = web_runtime_text(WebRuntimeProblem::kRuntimeTooOld, "86.0.616.0");
  EXPECT_NE(old.find("too old (version 86.0.616.0; Duskvale Launcher needs 91.0.864.35 or newer)"),
            std::string::npos)
      << old;
  EXPECT_NE(old.find(kWebViewRuntimePage), std::string::npos) << old;

  // A folder denied, a full disk, a folder in use with other options: the runtime is there.
  const std::string failed = web_runtime_text(WebRuntimeProblem::kEnvironmentFailed,
                                              "Access is denied. (os error 0x80070005)");
  EXPECT_EQ(failed.find("not installed"), std::string::npos) << failed;
  EXPECT_EQ(failed.find(kWebViewRuntimePage), std::string::npos) << failed;
  EXPECT_NE(failed.find("(Access is denied. (os error 0x80070005))"), std::string::npos) << failed;
}

}  // namespace
}  // namespace dv::shell
