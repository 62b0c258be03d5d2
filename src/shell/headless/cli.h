#pragma once
// duskvale-launcher with a sub-command: the same start-up and the same commands as the window,
// without one. Exit status 0 on success, 1 when the command fails, 2 for bad usage.

namespace dv::cli {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

// argv[1] is the sub-command (or an option); returns the exit status.
int run(int argc, char** argv);

}  // namespace dv::cli
