#pragma once
// The set-up step, run once before any window: the game folder lock, the logging service, client
// detection and the updater record. The window and the command line both start through here.

#include <memory>

#include "services/app/app.h"
#include "services/client_detector.h"
#include "services/patching/game_folder_access.h"

namespace dv {

// What the set-up step leaves running. The caller keeps it for the life of the process; dropping
// it (in tests) stops client detection and releases the folder lock. It must go before the App.
struct SetupResources {
  patching::FolderLock folder_lock;
  std::unique_ptr<clients::ClientDetectionTask> client_detection;
};

// The first App is created with the initial state.
[[nodiscard]] Result<SetupResources> run_setup(App& app);

}  // namespace dv
