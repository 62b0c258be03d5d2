#include "platform/paths.h"

#include <vector>

#include "platform/windows/known_folders.h"
#include "platform/windows/system.h"

namespace dv::platform {

std::optional<std::filesystem::path> executable_path() {
  std::vector<wchar_t> buffer(MAX_PATH);
  while (buffer.size() <= 32768) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return std::nullopt;
    if (n < buffer.size()) {
      // A program started through its long-path form is reported in that form; the path is
      // kept in its plain form, as every other path of the program is.
      return std::filesystem::path(
          win::plain_path(std::filesystem::path(std::wstring(buffer.data(), n))));
    }
    buffer.resize(buffer.size() * 2);
  }
  return std::nullopt;
}

Result<std::filesystem::path> user_data_root() {
  // The application's own data (its logs) follows the user; what belongs to this computer (the
  // web view's storage, downloads) is kept under Local AppData by its owners.
  auto folder = win::roaming_app_data();
  if (!folder) return fail("failed to resolve app data dir");
  return *folder;
}

std::optional<std::string> environment_value(std::string_view name) {
  const std::wstring wide_name = win::widen(name);
  std::vector<wchar_t> buffer(256);
  while (true) {
    ::SetLastError(0);
    const DWORD n =
        ::GetEnvironmentVariableW(wide_name.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < buffer.size()) {
      // A value that is not valid Unicode stays recognisably invalid, as the raw bytes do here.
      return win::narrow_keeping_invalid(std::wstring_view(buffer.data(), n));
    }
    buffer.resize(n);
  }
}

}  // namespace dv::platform
