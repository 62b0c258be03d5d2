#pragma once
// Code that only some runs need, kept inside the program's own file and loaded when it is needed.
// The window backend is such code: it pulls in the whole web view stack (about 140 libraries more),
// which the command-line runs never use and would otherwise load at every start.
//
// Linux only: there a module can be loaded from memory (an anonymous file). The Windows build has
// no such piece: its window backend loads the web view's loader library from the program's
// folder only when it opens the window.

#include <span>

#include "lib/result.h"

#if !defined(_WIN32)
namespace dv::platform {

// Loads the shared object whose bytes are `image` and returns the address of `symbol` in it.
// `name` labels the module in the process's mappings. The module stays loaded until the process
// ends. The failure text names the step that failed.
[[nodiscard]] Result<void*> load_embedded_module(std::span<const unsigned char> image,
                                                 const char* name, const char* symbol);

}  // namespace dv::platform
#endif
