#pragma once
// The text a player sees when the web view the Windows window is built on cannot be used: the
// window needs the Microsoft Edge WebView2 Runtime, and the launcher's own loader file for it.

#include <string>
#include <string_view>

namespace dv::shell {

inline constexpr std::string_view kWebViewRuntimePage =
    "https://developer.microsoft.com/microsoft-edge/webview2/";

enum class WebRuntimeProblem {
  kLoaderMissing,   // WebView2Loader.dll is not beside the program, or cannot be loaded
  kRuntimeMissing,  // the runtime is not installed (or not usable)
};

// `detail` is the system's own reason, shown so that support can tell the cases apart.
[[nodiscard]] std::string web_runtime_text(WebRuntimeProblem problem, std::string_view detail);

}  // namespace dv::shell
