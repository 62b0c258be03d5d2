#pragma once
// Starting a program that outlives the launcher: it runs in its own session, with no terminal,
// standard streams from and to the null device, and none of the launcher's other open files
// (the game folder lock must end with the launcher, not with the program).

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "lib/result.h"

namespace dv::platform {

// Starts `program` with `arguments` (each passed as one argument, as given; nothing is
// interpreted by a shell). Succeeds once the program has been executed; a program that cannot be
// run gives the system's description of why.
//
// Windows: the command line is command_line::windows_command_line(program, arguments)
// (lib/command_line.h): arguments quoted by the usual rules, except a last "/D=" one, which the
// NSIS installer reads only unquoted (blanks included).
[[nodiscard]] Result<> start_detached(const std::filesystem::path& program,
                                      const std::vector<std::string>& arguments = {});

// The running program's process id.
[[nodiscard]] std::uint32_t current_process_id();

}  // namespace dv::platform
