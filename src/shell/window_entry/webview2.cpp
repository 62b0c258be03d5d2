// The Microsoft Edge WebView2 window, linked into the program; WebView2 itself (its loader DLL)
// is loaded only when the window opens, so the sub-commands never touch it.

#include "shell/webview2/window_app.h"
#include "shell/window_entry.h"

namespace dv::shell {

int run_window(int /*argc*/, char** /*argv*/) { return dv::webview2::run_window_app(); }

}  // namespace dv::shell
