#pragma once
// The set-up step, run once before any window: the game folder lock, the logging service, client
// detection and the updater record. The window and the command line both start through here.

#include "lib/app.h"
#include "services/patching/game_folder_access.h"

namespace dv {

// The first App is created with the initial state; the lock stays with the caller for the life
// of the process.
[[nodiscard]] Result<patching::FolderLock> run_setup(App& app);

}  // namespace dv
