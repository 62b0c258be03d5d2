/*
 * Translates text and paths between their Windows and host forms and runs /bin/sh commands on the
 * host. run_host_shell wraps a command so that its exit status lands in a temporary file, passes
 * the script to start_host_shell and polls for that file. The shell needs the file's host name
 * from host_path, whose empty answer outside Wine stops the run before anything starts.
 */
#include "platform/windows/windows_api.h"

#include "support/windows/host_programs.h"

#include <atomic>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "lib/command_line.h"
#include "platform/windows/system.h"
#include "lib/utf8_path.h"

namespace dv::test {
std::wstring wide_text(const std::string& utf8) {
  if (utf8.empty()) return {};
  // The first call only counts. The length is passed explicitly, so n includes no terminating null
  // and the result is exactly n units long.
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()),
                                      nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

bool running_under_wine() {
  return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

std::optional<std::string> host_path(const std::filesystem::path& path) {
  using ToUnix = char*(__cdecl*)(const wchar_t*);
  const auto to_unix = reinterpret_cast<ToUnix>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  // Only Wine's kernel32.dll has this export, so it is looked up at run time.
  if (to_unix == nullptr) return std::nullopt;
  char* name = to_unix(std::filesystem::absolute(path).c_str());
  if (name == nullptr) return std::nullopt;
  std::string out(name);
  ::HeapFree(::GetProcessHeap(), 0, name);
  return out;
}

std::filesystem::path windows_path_of_host(const std::string& host) {
  // For example, /tmp/a becomes Z:\tmp\a.
  std::string p = "Z:" + host;
  for (char& c : p) {
    if (c == '/') c = '\\';
  }
  return dv::utf8_path(p);
}

std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the word is closed, an escaped quote added
      // and the word opened again: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

void start_host_shell(const std::string& script) {
  std::wstring line = wide_text(command_line::windows_command_line("/bin/sh", {"-c", script}));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (::CreateProcessW(L"Z:\\bin\\sh", line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                       &startup, &info) == 0) {
    throw std::runtime_error("cannot start the host shell for " + script);
  }
  // Not waitable under Wine: the caller learns the end otherwise.
  const platform::win::Handle thread(info.hThread), process(info.hProcess);
}

int run_host_shell(const std::string& command, std::chrono::milliseconds limit) {
  static std::atomic<unsigned> counter{0};
  // The process id and the counter keep runs at the same time from reading each other's status.
  const auto status_file = std::filesystem::temp_directory_path() /
                           ("dv-host-status-" + std::to_string(::GetCurrentProcessId()) + "-" +
                            std::to_string(++counter));
  const auto host_status = host_path(status_file);
  if (!host_status) throw std::runtime_error("not under Wine: cannot run host command " + command);
  // The parentheses keep an exit inside the command from skipping the echo. Renaming the finished
  // .tmp file means the poll finds either no file or a complete status.
  const std::string script = "(" + command + "); echo $? > " + shell_quote(*host_status) + ".tmp; mv " +
                             shell_quote(*host_status) + ".tmp " + shell_quote(*host_status);
  start_host_shell(script);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(status_file);
    int status = -1;
    if (in >> status) {
      in.close();
      std::error_code ignored;
      std::filesystem::remove(status_file, ignored);
      return status;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  throw std::runtime_error("host command did not end: " + command);
}

}  // namespace dv::test
