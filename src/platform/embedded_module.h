#pragma once
// Code that only some runs need, kept inside the program's own file and loaded when it is needed.
// The window backend is such code: it pulls in the whole web view stack (about 140 libraries more),
// which the command-line runs never use and would otherwise load at every start.

#include <span>

#include "lib/result.h"

namespace dv::platform {

// Loads the shared object whose bytes are `image` and returns the address of `symbol` in it.
// `name` labels the module in the process's mappings. The module stays loaded until the process
// ends. The failure text names the step that failed.
[[nodiscard]] Result<void*> load_embedded_module(std::span<const unsigned char> image,
                                                 const char* name, const char* symbol);

}  // namespace dv::platform
