/*
 * Puts the player's message together from the cause, the system's reason if there is one, and the
 * remedy. Only a missing loader adds the advice to reinstall, since that file comes with the
 * launcher.
 */
#include "shell/web_runtime.h"

namespace dv::shell {

std::string web_runtime_text(WebRuntimeProblem problem, std::string_view detail) {
  std::string text;
  if (problem == WebRuntimeProblem::kLoaderMissing) {
    text = "The launcher's file WebView2Loader.dll could not be loaded";
  } else {
    text = "The Microsoft Edge WebView2 Runtime is not installed on this computer";
  }
  // With no detail the brackets are left out too.
  if (!detail.empty()) {
    text += " (";
    text += detail;
    text += ")";
  }
  text += ". Duskvale Launcher shows its window with it. Install the Evergreen WebView2 Runtime from ";
  text += kWebViewRuntimePage;
  if (problem == WebRuntimeProblem::kLoaderMissing) {
    text += ", reinstall Duskvale Launcher";
  }
  text += " and start the launcher again.";
  return text;
}

}  // namespace dv::shell
