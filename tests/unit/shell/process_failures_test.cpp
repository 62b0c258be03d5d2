// The window's answer to each kind of web view process failure, on both systems (the Windows
// window applies it; the WebView2 runtime that reports the failures cannot run under Wine).

#include "shell/process_failures.h"

#include <gtest/gtest.h>

#include "support/case_name.h"

namespace dv::shell {
namespace {

using namespace std::chrono_literals;

struct KindCase {
  const char* behaviour;
  WebProcessFailure kind;
  FailureResponse response;
};

class ProcessFailureKindTest : public testing::TestWithParam<KindCase> {};

// Each row gets a policy with no browser end behind it, so the browser row sees the answer to a
// first end, kRecreateEnvironment, and not kShowError.
TEST_P(ProcessFailureKindTest, EachKindHasItsResponse) {
  ProcessFailurePolicy policy;
  const auto& c = GetParam();
  EXPECT_EQ(policy.respond(static_cast<int>(c.kind), ProcessFailurePolicy::Clock::now()), c.response);
}

// The rows are listed by hand and nothing here walks the enum, so a kind added to
// WebProcessFailure goes untested until it gets a row.
INSTANTIATE_TEST_SUITE_P(
    Kinds, ProcessFailureKindTest,
    testing::Values(
        KindCase{"RendererEndedReloadsTheView", WebProcessFailure::kRenderProcessExited,
                 FailureResponse::kReloadView},
        KindCase{"RendererHangsReloadsTheView", WebProcessFailure::kRenderProcessUnresponsive,
                 FailureResponse::kReloadView},
        KindCase{"BrowserEndedMakesTheEnvironmentAgain", WebProcessFailure::kBrowserProcessExited,
                 FailureResponse::kRecreateEnvironment},
        // The launcher's page still runs: a reload would restart its start-up for nothing.
        KindCase{"FramedSiteRendererEndedDoesNothing", WebProcessFailure::kFrameRenderProcessExited,
                 FailureResponse::kNothing},
        KindCase{"GpuProcessDoesNothing", WebProcessFailure::kGpuProcessExited, FailureResponse::kNothing},
        KindCase{"UtilityProcessDoesNothing", WebProcessFailure::kUtilityProcessExited,
                 FailureResponse::kNothing},
        KindCase{"SandboxHelperDoesNothing", WebProcessFailure::kSandboxHelperProcessExited,
                 FailureResponse::kNothing},
        KindCase{"UnknownProcessDoesNothing", WebProcessFailure::kUnknownProcessExited,
                 FailureResponse::kNothing}),
    test::BehaviourName{});

// respond() takes a plain int, so it can be handed numbers that WebProcessFailure does not name.
// One positive and one negative number must both leave the window alone.
TEST(ProcessFailurePolicyTest, KindsNotYetKnownDoNothing) {
  ProcessFailurePolicy policy;
  EXPECT_EQ(policy.respond(42, ProcessFailurePolicy::Clock::now()), FailureResponse::kNothing);
  EXPECT_EQ(policy.respond(-1, ProcessFailurePolicy::Clock::now()), FailureResponse::kNothing);
}

// The times are passed in, so the test steps through the retry window without waiting.
TEST(ProcessFailurePolicyTest, TheBrowserIsMadeAgainOnceThenASecondEndSoonAfterShowsTheError) {
  ProcessFailurePolicy policy;
  const auto start = ProcessFailurePolicy::Clock::now();
  const int browser = static_cast<int>(WebProcessFailure::kBrowserProcessExited);
  EXPECT_EQ(policy.respond(browser, start), FailureResponse::kRecreateEnvironment);
  // Renderer failures in between change nothing about the browser's count.
  EXPECT_EQ(policy.respond(static_cast<int>(WebProcessFailure::kRenderProcessExited), start + 5s),
            FailureResponse::kReloadView);
  // One second of the window that began with the first end is left, so this still counts as a
  // repeat. Had the renderer failure wiped the record of that end, the answer would be
  // kRecreateEnvironment.
  EXPECT_EQ(policy.respond(browser, start + kBrowserRetryWindow - 1s), FailureResponse::kShowError);
}

TEST(ProcessFailurePolicyTest, ABrowserEndLongAfterTheLastIsMadeAgainToo) {
  ProcessFailurePolicy policy;
  const auto start = ProcessFailurePolicy::Clock::now();
  const int browser = static_cast<int>(WebProcessFailure::kBrowserProcessExited);
  EXPECT_EQ(policy.respond(browser, start), FailureResponse::kRecreateEnvironment);
  // The window's end is exclusive: an elapsed time equal to kBrowserRetryWindow already counts as
  // long after.
  EXPECT_EQ(policy.respond(browser, start + kBrowserRetryWindow), FailureResponse::kRecreateEnvironment);
  // The window runs from the latest end, not the first. This end comes 10 s after the second one,
  // hence the error; measured from start it would lie outside the window and the environment would
  // be made again.
  EXPECT_EQ(policy.respond(browser, start + kBrowserRetryWindow + 10s), FailureResponse::kShowError);
}

}  // namespace
}  // namespace dv::shell
