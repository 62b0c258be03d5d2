/*
 * Maps a reported failure number to a response; numbers without a case, even ones outside the
 * enum, do nothing.
 */
#include "shell/process_failures.h"

namespace dv::shell {

FailureResponse ProcessFailurePolicy::respond(int kind, Clock::time_point now) {
  switch (static_cast<WebProcessFailure>(kind)) {
    case WebProcessFailure::kRenderProcessExited:
    case WebProcessFailure::kRenderProcessUnresponsive:
      return FailureResponse::kReloadView;
    case WebProcessFailure::kBrowserProcessExited:
      if (last_recreated_ && now - *last_recreated_ < kBrowserRetryWindow) {
        return FailureResponse::kShowError;
      }
      // Only a granted re-creation moves this time; ends at 0, 50 and 70 seconds give re-create,
      // error, re-create.
      last_recreated_ = now;
      return FailureResponse::kRecreateEnvironment;
    default:
      return FailureResponse::kNothing;
  }
}

}  // namespace dv::shell
