// The process list through a Toolhelp snapshot, top-level windows through EnumWindows.

#include "platform/processes.h"

#include <cwchar>

#include "platform/program_start.h"
#include "platform/windows/system.h"

#include <tlhelp32.h>

namespace dv::platform {

std::expected<std::vector<ProcessEntry>, std::error_code> list_processes(ProcessNames) {
  // The snapshot holds every name whole; there is nothing to save by asking for less.
  win::Handle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot.valid()) return std::unexpected(win::last_error());
  std::vector<ProcessEntry> out;
  PROCESSENTRY32W entry{};
  // The system checks this size before it fills the entry; the first call fails if it is not set.
  entry.dwSize = sizeof entry;
  BOOL more = ::Process32FirstW(snapshot.get(), &entry);
  while (more != 0) {
    // The search for the terminator stops at the array's end, so the view never reaches past
    // szExeFile.
    const std::size_t length = ::wcsnlen(entry.szExeFile, MAX_PATH);
    out.push_back(ProcessEntry{entry.th32ProcessID,
                               win::narrow(std::wstring_view(entry.szExeFile, length))});
    more = ::Process32NextW(snapshot.get(), &entry);
  }
  // The loop ends in the same way at the end of the list and on a failure; only the last error
  // tells them apart. After a failure the entries gathered so far are dropped, so a caller never
  // takes a partial list for a whole one.
  if (const DWORD code = ::GetLastError(); code != ERROR_NO_MORE_FILES) {
    return std::unexpected(win::error(code));
  }
  return out;
}

bool process_is_live(std::uint32_t pid) {
  win::Handle process(::OpenProcess(SYNCHRONIZE, FALSE, pid));
  if (!process.valid()) {
    // A process we may not look at is still there; an unknown id is not.
    return ::GetLastError() == ERROR_ACCESS_DENIED;
  }
  // A wait of zero only asks for the state. An ended process can still be opened while someone
  // holds a handle to it, but its object is then signalled and the answer is false.
  return ::WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT;
}

namespace {

struct WindowListing {
  std::wstring owner_title;
  std::vector<TopLevelWindow> windows;
};

// Called by EnumWindows for one window at a time, with the WindowListing passed through as the
// context. Windows without a title are left out.
BOOL CALLBACK on_window(HWND window, LPARAM context) {
  auto& listing = *reinterpret_cast<WindowListing*>(context);
  const int length = ::GetWindowTextLengthW(window);
  if (length <= 0) return TRUE;
  // One more than the length, because the system also writes a terminator. The length may be
  // larger than the text really is, so the title is cut to what was copied.
  std::wstring title(static_cast<std::size_t>(length) + 1, L'\0');
  const int got = ::GetWindowTextW(window, title.data(), length + 1);
  title.resize(static_cast<std::size_t>(got > 0 ? got : 0));
  if (title.empty()) return TRUE;
  TopLevelWindow entry{win::narrow(title), 0};
  // The process id is looked up only for windows whose whole title equals the wanted one, case
  // included; the others keep 0.
  if (title == listing.owner_title) {
    DWORD pid = 0;
    ::GetWindowThreadProcessId(window, &pid);
    entry.pid = pid;
  }
  listing.windows.push_back(std::move(entry));
  return TRUE;  // always on to the next window
}

}  // namespace

std::expected<std::vector<TopLevelWindow>, std::error_code> list_top_level_windows(
    std::string_view owner_title) {
  WindowListing listing{win::widen(owner_title), {}};
  ::SetLastError(0);
  if (::EnumWindows(on_window, reinterpret_cast<LPARAM>(&listing)) == 0) {
    // With the last error cleared beforehand, a code of 0 here means that no failure was reported,
    // and the listing is returned as it stands.
    if (const DWORD code = ::GetLastError(); code != 0) return std::unexpected(win::error(code));
  }
  return std::move(listing.windows);
}

std::expected<void, std::error_code> terminate_process(std::uint32_t pid) {
  win::Handle process(::OpenProcess(PROCESS_TERMINATE, FALSE, pid));
  if (!process.valid()) {
    const DWORD code = ::GetLastError();
    // An id that names no process: it has ended since it was listed.
    if (code == ERROR_INVALID_PARAMETER) {
      return std::unexpected(std::make_error_code(std::errc::no_such_process));
    }
    if (code == ERROR_ACCESS_DENIED) {
      return std::unexpected(std::make_error_code(std::errc::operation_not_permitted));
    }
    return std::unexpected(win::error(code));
  }
  // The process gets exit code 1. The call only starts the ending, so the process may still exist
  // for a moment after success is returned.
  if (::TerminateProcess(process.get(), 1) == 0) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_ACCESS_DENIED) {
      return std::unexpected(std::make_error_code(std::errc::operation_not_permitted));
    }
    return std::unexpected(win::error(code));
  }
  return {};
}

// Only builds the command; running it is up to the caller. The ids 12 and 34 give the full path of
// taskkill.exe, then /F /PID 12 /PID 34, each as its own argument.
std::optional<std::vector<std::string>> forced_close_command(std::span<const std::uint32_t> ids) {
  const auto taskkill = find_system_program("taskkill.exe");
  if (!taskkill) return std::nullopt;
  std::vector<std::string> command{win::narrow(taskkill->native()), "/F"};
  for (const auto id : ids) {
    command.push_back("/PID");
    command.push_back(std::to_string(id));
  }
  return command;
}

}  // namespace dv::platform
