/*
 * Finds the running program's path and the user's data folder, and reads environment variables as
 * optional strings, where an unset variable gives nullopt.
 */
#include "platform/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <system_error>

namespace dv::platform {

std::optional<std::filesystem::path> executable_path() {
  std::array<char, 4096> buf{};
  // readlink adds no terminating NUL, so the returned length alone bounds the path.
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return std::nullopt;
  return std::filesystem::path(std::string(buf.data(), static_cast<std::size_t>(n)));
}

Result<std::filesystem::path> user_data_root() {
  // A relative XDG_DATA_HOME is passed over, as if unset.
  if (auto xdg = environment_value("XDG_DATA_HOME"); xdg && !xdg->empty() && xdg->front() == '/') {
    return std::filesystem::path(*xdg);
  }
  std::string home;
  // The password database is asked only when HOME is unset or empty.
  if (auto h = environment_value("HOME"); h && !h->empty()) {
    home = *h;
  } else if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    home = pw->pw_dir;
  }
  if (home.empty()) return fail("failed to resolve app data dir");
  return std::filesystem::path(home) / ".local" / "share";
}

std::optional<std::string> environment_value(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

}  // namespace dv::platform
