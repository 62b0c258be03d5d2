#pragma once
// The launcher with its window on Windows: start-up, the main window, the message loop.

namespace dv::webview2 {

// Loads WebView2 (a missing loader or runtime: a message box naming what to install, status 1,
// nothing else started), builds the state, runs the set-up step (folder lock, logging, client
// detection, updater record; a failure such as a second launcher on the same game folder: a
// message box with its text, status 1, no window), opens the main window and runs until the last
// window has closed.
int run_window_app();

}  // namespace dv::webview2
