#include "support/system_calls.h"

#include <stdlib.h>

#include <stdexcept>
#include <vector>

namespace dv::test::detail {

std::filesystem::path make_unique_folder(std::string_view prefix) {
  std::string pattern =
      (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return buf.data();
}

std::optional<std::string> get_env(const std::string& name) {
  if (const char* value = ::getenv(name.c_str())) return value;
  return std::nullopt;
}

void set_env(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

}  // namespace dv::test::detail
