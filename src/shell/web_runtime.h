#pragma once
// The text a player sees when the web view the Windows window is built on cannot be used: the
// window needs the Microsoft Edge WebView2 Runtime, and the launcher's own loader file for it.

#include <string>
#include <string_view>

namespace dv::shell {

inline constexpr std::string_view kWebViewRuntimePage =
    "https://developer.microsoft.com/microsoft-edge/webview2/";

enum class WebRuntimeProblem {
  kLoaderMissing,      // WebView2Loader.dll is not beside the program, or cannot be loaded
  kRuntimeMissing,     // the loader finds no runtime
  kRuntimeTooOld,      // the runtime lacks interfaces the window uses (`detail`: its version)
  kEnvironmentFailed,  // a runtime is there but did not start (a folder denied, a full disk, ...)
};

// The oldest runtime with every interface the window uses (browser accelerator keys off,
// ICoreWebView2Settings3, came with 1.0.864.35 of the SDK and runtime 91.0.864.35).
inline constexpr std::string_view kMinimumRuntimeVersion = "91.0.864.35";

// Whether a runtime version ("131.0.2903.40", possibly followed by a channel name such as
// " beta") is `minimum` or newer, comparing the dot-separated numbers; text that is no version is
// not.
[[nodiscard]] bool runtime_version_at_least(std::string_view version, std::string_view minimum);

// `detail` is the system's own reason, shown so that support can tell the cases apart.
[[nodiscard]] std::string web_runtime_text(WebRuntimeProblem problem, std::string_view detail);

}  // namespace dv::shell
