#include "platform/program_start.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "platform/windows/started_process.h"
#include "platform/windows/system.h"

namespace dv::platform {

namespace {

class StartErrorCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "program start"; }
  std::string message(int code) const override {
    switch (static_cast<StartError>(code)) {
      case StartError::kWineMissing:
        return "This is a Windows program and Wine is not installed";
    }
    return "Unknown program start error";
  }
};

// Inheritable copies of the standard handles exist only while one start is being made, so that
// no other start (of code that hands on every inheritable handle) sees them: one start at a time.
std::mutex g_start_mutex;

// An inheritable copy of a standard handle, or nothing when the launcher has none.
win::Handle inheritable_copy(DWORD which) {
  HANDLE original = ::GetStdHandle(which);
  if (original == nullptr || original == INVALID_HANDLE_VALUE) return {};
  HANDLE copy = nullptr;
  if (::DuplicateHandle(::GetCurrentProcess(), original, ::GetCurrentProcess(), &copy, 0, TRUE,
                        DUPLICATE_SAME_ACCESS) == 0) {
    return {};
  }
  return win::Handle(copy);
}

bool is_file(const std::filesystem::path& p) {
  const DWORD a = ::GetFileAttributesW(win::long_path(p).c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

}  // namespace

const std::error_category& start_error_category() {
  static const StartErrorCategory category;
  return category;
}

std::error_code make_error_code(StartError e) {
  return {static_cast<int>(e), start_error_category()};
}

namespace win {

StartedProcess adopt_process(HANDLE process) {
  const DWORD pid = ::GetProcessId(process);
  auto watch = std::make_shared<StartedProcess::Watch>();
  watch->process = Handle(process);
  return StartedProcess(pid, std::move(watch));
}

}  // namespace win

std::expected<std::optional<int>, std::error_code> StartedProcess::wait_for(
    std::chrono::milliseconds timeout) const {
  const auto ms = std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 0, INFINITE - 1);
  const HANDLE process = watch_->process.get();
  switch (::WaitForSingleObject(process, static_cast<DWORD>(ms))) {
    case WAIT_OBJECT_0: {
      DWORD code = 0;
      if (::GetExitCodeProcess(process, &code) == 0) return std::unexpected(win::last_error());
      return std::optional<int>(static_cast<int>(code));
    }
    default:
      // A wait that failed says nothing about the program's end: it counts as still running,
      // never as ended. Only an exit code that cannot be read is an error.
      return std::optional<int>();
  }
}

std::expected<std::vector<std::string>, std::error_code> command_for_program(
    const std::filesystem::path& program) {
  return std::vector<std::string>{win::narrow(program.native())};
}

std::expected<StartedProcess, std::error_code> start_program(
    const std::vector<std::string>& command, const std::filesystem::path& working_dir) {
  if (command.empty()) return std::unexpected(win::error(ERROR_INVALID_PARAMETER));
  const std::wstring program = win::plain_path(std::filesystem::path(win::widen(command.front())));
  std::wstring line = win::quote_argument(program);
  for (std::size_t i = 1; i < command.size(); ++i) {
    line += L' ';
    line += win::quote_argument(win::widen(command[i]));
  }
  const std::wstring folder = working_dir.empty() ? std::wstring() : win::plain_path(working_dir);

  std::lock_guard lock(g_start_mutex);
  const win::Handle in = inheritable_copy(STD_INPUT_HANDLE);
  const win::Handle out = inheritable_copy(STD_OUTPUT_HANDLE);
  const win::Handle err = inheritable_copy(STD_ERROR_HANDLE);
  // Only these reach the program. Inheritance alone would hand on every inheritable handle of the
  // launcher, and some are inheritable without anyone asking (the C runtime's file streams).
  std::vector<HANDLE> handed_on;
  for (const win::Handle* h : {&in, &out, &err}) {
    if (h->get() != nullptr) handed_on.push_back(h->get());
  }
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = in.get();
  startup.StartupInfo.hStdOutput = out.get();
  startup.StartupInfo.hStdError = err.get();
  SIZE_T list_size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
  std::vector<unsigned char> list_memory(list_size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_memory.data());
  if (!handed_on.empty()) {
    if (list_size == 0 || ::InitializeProcThreadAttributeList(list, 1, 0, &list_size) == 0) {
      return std::unexpected(win::last_error());
    }
    startup.lpAttributeList = list;
    if (::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handed_on.data(),
                                    handed_on.size() * sizeof(HANDLE), nullptr, nullptr) == 0) {
      const auto error = win::last_error();
      ::DeleteProcThreadAttributeList(list);
      return std::unexpected(error);
    }
  }
  PROCESS_INFORMATION info{};
  // The program by its full path (never searched for), no arguments of its own making, the
  // standard streams handed on and no other handle (without them, nothing is inherited at all),
  // no special creation flags; nobody waits for it.
  const BOOL started = ::CreateProcessW(
      program.c_str(), line.data(), nullptr, nullptr, handed_on.empty() ? FALSE : TRUE,
      EXTENDED_STARTUPINFO_PRESENT, nullptr, folder.empty() ? nullptr : folder.c_str(),
      &startup.StartupInfo, &info);
  const auto start_error = started ? std::error_code() : win::last_error();
  if (startup.lpAttributeList != nullptr) ::DeleteProcThreadAttributeList(list);
  if (started == 0) return std::unexpected(start_error);
  ::CloseHandle(info.hThread);
  return win::adopt_process(info.hProcess);
}

std::optional<std::filesystem::path> find_system_program(std::string_view name) {
  std::vector<wchar_t> buffer(32768);
  const UINT n = ::GetSystemDirectoryW(buffer.data(), static_cast<UINT>(buffer.size()));
  if (n == 0 || n >= buffer.size()) return std::nullopt;
  return std::filesystem::path(std::wstring(buffer.data(), n)) / win::widen(name);
}

std::optional<std::filesystem::path> find_program_on_path(std::string_view name) {
  std::vector<wchar_t> buffer(32768);
  const DWORD n = ::GetEnvironmentVariableW(L"PATH", buffer.data(), static_cast<DWORD>(buffer.size()));
  if (n == 0 || n >= buffer.size()) return std::nullopt;
  std::wstring_view rest(buffer.data(), n);
  const std::wstring file = win::widen(name);
  while (true) {
    const auto cut = rest.find(L';');
    const std::filesystem::path folder(rest.substr(0, cut));
    if (folder.is_absolute()) {  // relative entries would depend on the current folder
      auto candidate = folder / file;
      if (is_file(candidate)) return candidate;
    }
    if (cut == std::wstring_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  return std::nullopt;
}

}  // namespace dv::platform
