#include "lib/command_line.h"

namespace dv::command_line {

std::string quote_windows_argument(std::string_view argument) {
  if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    return std::string(argument);
  }
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (const char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes count only before a quote: double them there, and escape the quote.
    out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    out.push_back(c);
  }
  // The closing quote follows: the backslashes before it are doubled too.
  out.append(backslashes * 2, '\\');
  out.push_back('"');
  return out;
}

std::string windows_command_line(std::string_view program, const std::vector<std::string>& arguments) {
  // Always quoted: Windows reads the program's name up to the first blank otherwise, and a path
  // holds no quote to escape.
  std::string line;
  line.reserve(program.size() + 2);
  line.push_back('"');
  line.append(program);
  line.push_back('"');
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    line.push_back(' ');
    const bool nsis_folder = i + 1 == arguments.size() && arguments[i].starts_with("/D=");
    line += nsis_folder ? arguments[i] : quote_windows_argument(arguments[i]);
  }
  return line;
}

}  // namespace dv::command_line
