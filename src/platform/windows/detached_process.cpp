#include "platform/detached_process.h"

#include "lib/command_line.h"
#include "platform/windows/system.h"

#include <objbase.h>
#include <shellapi.h>

namespace dv::platform {
namespace {
// ERROR_ELEVATION_REQUIRED, which mingw's headers lack.
constexpr DWORD kElevationRequired = 740;
}  // namespace

Result<> start_detached(const std::filesystem::path& program,
                        const std::vector<std::string>& arguments) {
  const std::wstring file = win::plain_path(program);
  const std::string program_name = win::narrow(file);
  const std::string command = command_line::windows_command_line(program_name, arguments);
  std::wstring line = win::widen(command);
  // The shell takes the arguments apart from the program: everything after the quoted name.
  const std::size_t quoted_name = program_name.size() + 2;
  const std::wstring parameters =
      command.size() > quoted_name ? win::widen(std::string_view(command).substr(quoted_name + 1))
                                   : std::wstring();
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  // No handle of the launcher is handed on (the game folder lock must end with the launcher, not
  // with the program), no console, and a process group of its own, so that nothing the launcher's
  // console receives reaches it.
  if (::CreateProcessW(file.c_str(), line.data(), nullptr, nullptr, FALSE,
                       DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP, nullptr, nullptr, &startup,
                       &info) != 0) {
    ::CloseHandle(info.hThread);
    ::CloseHandle(info.hProcess);
    return {};
  }
  const DWORD code = ::GetLastError();
  if (code != kElevationRequired) return fail(win::error(code).message());
  // A program whose manifest asks for administrator rights is started by the shell, which puts
  // up the system's prompt first; the shell hands on no handles either.
  const bool com = SUCCEEDED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED |
                                                           COINIT_DISABLE_OLE1DDE));
  SHELLEXECUTEINFOW shell{};
  shell.cbSize = sizeof shell;
  shell.fMask = SEE_MASK_NOASYNC;
  shell.lpFile = file.c_str();
  shell.lpParameters = parameters.empty() ? nullptr : parameters.c_str();
  shell.nShow = SW_SHOWNORMAL;
  const BOOL started = ::ShellExecuteExW(&shell);
  const DWORD shell_code = ::GetLastError();
  if (com) ::CoUninitialize();
  if (started == 0) return fail(win::error(shell_code).message());
  return {};
}

std::uint32_t current_process_id() { return ::GetCurrentProcessId(); }

}  // namespace dv::platform
