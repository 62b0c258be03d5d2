#pragma once
// The command line of a Windows process, built from separate arguments. Windows passes one string;
// programs split it by the rules of CommandLineToArgvW, except NSIS installers, which take
// everything after the last " /D=" as the install folder, blanks included and unquoted.

#include <string>
#include <string_view>
#include <vector>

namespace dv::command_line {

// One argument, quoted so that CommandLineToArgvW gives it back unchanged.
[[nodiscard]] std::string quote_windows_argument(std::string_view argument);

// The quoted program followed by the arguments, each quoted as needed; a last argument that
// begins with "/D=" is left as it is (NSIS reads no quotes there).
[[nodiscard]] std::string windows_command_line(std::string_view program,
                                               const std::vector<std::string>& arguments);

}  // namespace dv::command_line
