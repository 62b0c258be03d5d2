// Administrator rights through the shell's execute service with the verb "runas": Windows shows
// its elevation prompt and starts the program once the user has confirmed it.

#include "platform/elevation.h"

#include "platform/windows/started_process.h"
#include "platform/windows/system.h"

#include <objbase.h>
#include <shellapi.h>

namespace dv::platform {
namespace {

class ElevationErrorCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "elevation"; }
  std::string message(int code) const override {
    switch (static_cast<ElevationError>(code)) {
      case ElevationError::kDeclined:
        return "The request for administrator rights was declined";
      case ElevationError::kUnavailable:
        return "The system could not ask for administrator rights";
      case ElevationError::kNoPrompter:
        return "The system has no way to ask for administrator rights";
    }
    // Reached for a value outside the enumeration, since an error code can carry any int.
    return "Unknown elevation error";
  }
};

// The shell's execute service wants COM on the calling thread; a thread that has it already
// (in any model) keeps it as it is.
class ComScope {
 public:
  // S_FALSE, the answer when the thread already has COM in this same model, counts as success and
  // needs its own CoUninitialize. RPC_E_CHANGED_MODE, for a thread in the other model, is a
  // failure and must not be balanced by one.
  ComScope()
      : initialized_(SUCCEEDED(::CoInitializeEx(
            nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE))) {}
  // A copy would call CoUninitialize a second time for one initialization.
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;
  ~ComScope() {
    if (initialized_) ::CoUninitialize();
  }

 private:
  bool initialized_;
};

class ShellExecuteRunner final : public ElevationRunner {
 public:
  std::expected<std::optional<StartedProcess>, std::error_code> run(
      const std::vector<std::string>& command, const std::filesystem::path& working_dir) override {
    if (command.empty()) return std::unexpected(win::error(ERROR_INVALID_PARAMETER));
    const std::wstring file = win::plain_path(std::filesystem::path(win::widen(command.front())));
    std::wstring parameters;
    // Starts at 1 because the program itself goes into lpFile; a command of three elements gives
    // two quoted arguments with one space between them.
    for (std::size_t i = 1; i < command.size(); ++i) {
      if (i > 1) parameters += L' ';
      parameters += win::quote_argument(win::widen(command[i]));
    }
    const std::wstring directory =
        working_dir.empty() ? std::wstring() : win::plain_path(working_dir);

    const ComScope com;
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    // NOCLOSEPROCESS asks for the new process's handle in hProcess; NOASYNC makes the call finish
    // its work before returning, as this thread may give up COM right afterwards.
    info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC;
    info.hwnd = nullptr;
    info.lpVerb = L"runas";
    // These pointers borrow from the local strings above, which must stay alive and unchanged
    // until the call returns.
    info.lpFile = file.c_str();
    info.lpParameters = parameters.empty() ? nullptr : parameters.c_str();
    info.lpDirectory = directory.empty() ? nullptr : directory.c_str();
    info.nShow = SW_SHOWNORMAL;
    if (::ShellExecuteExW(&info) == 0) {
      // Declining the prompt ends here, with ERROR_CANCELLED.
      if (const DWORD code = ::GetLastError(); code != 0) return std::unexpected(win::error(code));
    }
    // The shell can succeed without handing back a process; that is reported as an empty optional,
    // not as an error.
    if (info.hProcess == nullptr || info.hProcess == INVALID_HANDLE_VALUE) {
      return std::optional<StartedProcess>();
    }
    StartedProcess started = win::adopt_process(info.hProcess);
    // A pid of 0 gives the caller nothing to identify the process by, so it is answered like a
    // missing handle.
    if (started.pid() == 0) return std::optional<StartedProcess>();
    return std::optional<StartedProcess>(std::move(started));
  }
};

}  // namespace

const std::error_category& elevation_error_category() {
  // Error categories compare by address, so every code must refer to this one instance.
  static const ElevationErrorCategory category;
  return category;
}

std::error_code make_error_code(ElevationError e) {
  return {static_cast<int>(e), elevation_error_category()};
}

ElevationRunner& system_elevation_runner() {
  // The runner has no fields, so one instance can serve all callers.
  static ShellExecuteRunner runner;
  return runner;
}

}  // namespace dv::platform
