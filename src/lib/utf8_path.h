#pragma once
// Paths from the program's UTF-8 text. A plain char string given to std::filesystem::path is read
// in the system's legacy code page on Windows, which turns every name outside ASCII into other
// characters; the program's text is UTF-8 on every system, so names are joined through this.

#include <filesystem>
#include <string>
#include <string_view>

namespace dv {

[[nodiscard]] inline std::filesystem::path utf8_path(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

}  // namespace dv
