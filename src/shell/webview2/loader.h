#pragma once
// WebView2Loader.dll, loaded from the program's own folder only when the window opens, and the
// check that the WebView2 runtime is installed. A missing loader or runtime is the player's
// message text (shell/web_runtime.h), never a start the system refuses with its own dialog: the
// program does not import the loader.

#include "lib/result.h"
#include "shell/webview2/webview2_sdk.h"

namespace dv::webview2 {

struct Loader {
  HMODULE module = nullptr;
  CreateEnvironmentFunction create_environment = nullptr;
  std::string runtime_version;
};

// Loads the loader and asks it for the installed runtime's version.
[[nodiscard]] Result<Loader> load_webview2();

}  // namespace dv::webview2
