#pragma once
// The program's standard streams and its console, and the program's own arguments as UTF-8.

#include <string>
#include <string_view>
#include <vector>

namespace dv::platform {

enum class StandardStream { kOutput, kError };

// True when the stream is a terminal (a console window on Windows), not a file or a pipe.
[[nodiscard]] bool is_terminal(StandardStream stream);

// Writes every byte (UTF-8 text) to the stream, past any buffering of the C++ streams; false when
// the system refused. Used where a line must get out even if the C++ streams are busy or broken.
bool write_to(StandardStream stream, std::string_view bytes);

// Makes the console show what the program writes: UTF-8 text and the terminal's control
// sequences (cursor movement, clearing a line). Nothing to do where terminals already do both.
void prepare_console();

// The program's command-line arguments as UTF-8 texts, the program's name first. `argv` is what
// main received; Windows hands main the arguments in the legacy code page, so for the program's
// own arguments the system's wide copy is converted instead there. Any other argv (a test's) is
// taken as UTF-8 as it is.
[[nodiscard]] std::vector<std::string> utf8_arguments(int argc, char** argv);

}  // namespace dv::platform
