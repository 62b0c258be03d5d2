#include "platform/windows/windows_api.h"
#include <objbase.h>
#include <shlobj.h>

#include <stdlib.h>

#include <random>
#include <stdexcept>
#include <vector>

#include "support/system_calls.h"
#include "support/windows/host_programs.h"

namespace dv::test::detail {
namespace {

std::wstring wide(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(),
                                    static_cast<int>(utf8.size()), nullptr, 0);
  if (n <= 0) throw std::runtime_error("not UTF-8: " + std::string(utf8));
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()),
                      out.data(), n);
  return out;
}

std::string utf8(std::wstring_view text) {
  if (text.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr,
                                    0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

}  // namespace

std::optional<std::filesystem::path> fixed_user_data_folder() {
  // FOLDERID_RoamingAppData; neither the environment nor anything else moves it for one program.
  // Only a Wine prefix made for the tests has a user whose folder they may use as their own.
  if (!running_under_wine()) throw std::runtime_error("the tests that install the launcher run under Wine");
  constexpr GUID kRoamingAppData = {
      0x3EB685DB, 0x65F9, 0x4CF6, {0xA0, 0x3A, 0xE3, 0xEF, 0x65, 0x72, 0x9F, 0x3D}};
  wchar_t* folder = nullptr;
  std::optional<std::filesystem::path> out;
  if (SUCCEEDED(SHGetKnownFolderPath(kRoamingAppData, 0, nullptr, &folder)) && folder != nullptr) {
    out = std::filesystem::path(folder);
  }
  CoTaskMemFree(folder);
  return out;
}

std::optional<std::uint64_t> bytes_read_by_this_process() {
  if (running_under_wine()) return std::nullopt;  // Wine answers zeros
  IO_COUNTERS counters{};
  if (!GetProcessIoCounters(GetCurrentProcess(), &counters)) return std::nullopt;
  return counters.ReadTransferCount;
}

void remove_tree(const std::filesystem::path& folder) {
  // std::filesystem of mingw sees no links: it would delete through a link to a folder. The walk
  // here looks at each entry's attributes and removes a reparse point itself.
  const std::wstring base = folder.wstring();
  WIN32_FIND_DATAW entry{};
  const HANDLE find = FindFirstFileW((base + L"\\*").c_str(), &entry);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring name = entry.cFileName;
      if (name == L"." || name == L"..") continue;
      const std::wstring path = base + L"\\" + name;
      SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
      if ((entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        // Wine: a host link to a folder is a reparse point that only the host can remove.
        if (!RemoveDirectoryW(path.c_str()) && !DeleteFileW(path.c_str()) && running_under_wine()) {
          if (const auto host = host_path(path)) (void)run_host_shell("rm -f " + shell_quote(*host));
        }
      } else if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        remove_tree(path);
      } else {
        DeleteFileW(path.c_str());
      }
    } while (FindNextFileW(find, &entry));
    FindClose(find);
  }
  SetFileAttributesW(base.c_str(), FILE_ATTRIBUTE_NORMAL);
  RemoveDirectoryW(base.c_str());
}

std::filesystem::path make_unique_folder(std::string_view prefix) {
  // CreateDirectoryW never opens an existing folder, so a name taken by someone else is
  // simply tried again with other random digits.
  const std::filesystem::path base = std::filesystem::temp_directory_path();
  std::random_device seed;
  std::mt19937_64 random(seed());
  for (int attempt = 0; attempt < 100; ++attempt) {
    const auto name = std::string(prefix) + "-" + std::to_string(random() % 1000000000u);
    const std::filesystem::path folder = base / wide(name);
    if (CreateDirectoryW(folder.c_str(), nullptr)) return folder;
    if (GetLastError() != ERROR_ALREADY_EXISTS) break;
  }
  throw std::runtime_error("no temporary folder could be made");
}

std::optional<std::string> get_env(const std::string& name) {
  // The C runtime's copy, which _wputenv_s keeps in step with the system's.
  if (const wchar_t* value = ::_wgetenv(wide(name).c_str())) return utf8(value);
  return std::nullopt;
}

void set_env(const std::string& name, const std::optional<std::string>& value) {
  // An empty value removes the variable, both from the C runtime and the system's block.
  ::_wputenv_s(wide(name).c_str(), value ? wide(*value).c_str() : L"");
  SetEnvironmentVariableW(wide(name).c_str(), value ? wide(*value).c_str() : nullptr);
}

}  // namespace dv::test::detail
