#pragma once
// The launcher with its window: start-up, the main window, the main loop.

#include "commands/dispatcher.h"
#include "lib/task_pool.h"
#include "shell/gtk/gtk_shell.h"

namespace dv::gtk {

// Hands every command call to `threads` (the dispatcher thread), never running it on the GTK
// main loop, so a command that waits never freezes a window.
[[nodiscard]] InvokeHandler dispatch_on(TaskPool& threads, commands::Dispatcher& dispatcher);

// Builds the state, runs the set-up step (folder lock, logging, client detection, updater
// record), opens the main window and runs until the last window has closed. A failed set-up
// ends with status 1 and its reason on standard error, without a window.
int run_window_app(int argc, char** argv);

}  // namespace dv::gtk
