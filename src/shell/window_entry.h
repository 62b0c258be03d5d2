#pragma once
// The main window of the program. Each window backend's build provides this entry (the build
// links exactly one of src/shell/window_entry/), so main() never knows which backend it has.

namespace dv::shell {

// Runs the main window until it closes; the process's exit status.
[[nodiscard]] int run_window(int argc, char** argv);

}  // namespace dv::shell
