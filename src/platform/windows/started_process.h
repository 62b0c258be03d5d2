#pragma once
// A started program known by its process handle, shared by the direct and the elevated start.

#include "platform/program_start.h"
#include "platform/windows/system.h"

namespace dv::platform {

// The handle lets the starter learn how the program ended, and keeps its id from being given to
// another process meanwhile. It closes when the last StartedProcess for it goes.
struct StartedProcess::Watch {
  win::Handle process;
};

namespace win {

// Takes over a process handle. Its id, or 0 when the system does not tell it.
[[nodiscard]] StartedProcess adopt_process(HANDLE process);

}  // namespace win
}  // namespace dv::platform
