#pragma once
// What the window does when a process of its web view fails. The web view runs the page in
// processes of its own; the kinds below are the ones WebView2 reports (the numbers are its own).
// Reloading the main page restarts the page's own start-up, so it is done only where the page is
// gone, and a browser that has ended needs its environment made again, not a reload (a reload
// through a dead browser does nothing and leaves the window blank).

#include <chrono>
#include <optional>

namespace dv::shell {

enum class WebProcessFailure {
  kBrowserProcessExited = 0,
  kRenderProcessExited = 1,
  kRenderProcessUnresponsive = 2,
  kFrameRenderProcessExited = 3,
  kUtilityProcessExited = 4,
  kSandboxHelperProcessExited = 5,
  kGpuProcessExited = 6,
  kPpapiPluginProcessExited = 7,
  kPpapiBrokerProcessExited = 8,
  kUnknownProcessExited = 9,
};

enum class FailureResponse {
  kNothing,              // a helper process: the browser starts it again when it needs it
  kReloadView,           // the page's renderer ended or hangs: that view loads its page again
  kRecreateEnvironment,  // the browser ended: the environment and every view are made again
  kShowError,            // the browser ended again soon after being made again: give up
};

// A second end of the browser within this time after the environment was made again is taken
// for one that will not recover.
inline constexpr std::chrono::seconds kBrowserRetryWindow{60};

// Remembers when the browser was last made again. One per shell; used on the window thread.
class ProcessFailurePolicy {
 public:
  using Clock = std::chrono::steady_clock;

  // The response to a failure of `kind` (as WebView2 numbers it) reported at `now`. A frame's own
  // renderer (a framed website) leaves the launcher's page running: nothing is done for it.
  [[nodiscard]] FailureResponse respond(int kind, Clock::time_point now);

 private:
  std::optional<Clock::time_point> last_recreated_;
};

}  // namespace dv::shell
