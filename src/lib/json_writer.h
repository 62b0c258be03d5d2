#pragma once
// JSON written one record per line for other programs to read line by line.

#include <string>

#include "lib/json.h"

namespace dv {

// Compact JSON that never throws and never breaks the line: text that is not UTF-8 has its
// invalid bytes replaced by U+FFFD, and U+2028, U+2029 and the C1 controls U+0080 to U+009F are
// written as \u escapes, since some line readers (Python's splitlines, for one) end a line there.
[[nodiscard]] std::string json_line(const Json& value);

// The same escaping applied to compact JSON text that is already valid UTF-8.
[[nodiscard]] std::string escape_line_breaking_characters(std::string_view json_text);

}  // namespace dv
