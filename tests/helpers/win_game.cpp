// A stand-in game client for the Windows tests: a real Windows program that shows top-level
// windows with the titles it is given and tells where it was started.
//   --title T    one top-level window titled T (may be given several times)
//   --hidden     the windows are created but never shown
//   --seconds N  ends by itself after N seconds with exit code 0 (else runs until ended)
//   --guarded    its process admits only administrators and the system to end it, as the
//                process of a program started with administrator rights does; anyone may still
//                wait for it and ask for its name
//   --probe-handle VALUE FILE
//                writes to FILE the path of the file that the handle VALUE (hexadecimal) names
//                in this process, or "none" when it names nothing: whether a handle of the
//                starter was inherited
// With DV_TEST_CLIENT_REPORT set, it writes "<pid> <argument count> <working folder>" (UTF-8)
// to that file once its windows exist; the count includes the program itself.

#include "platform/windows/windows_api.h"
#include <aclapi.h>
#include <sddl.h>
#include <shellapi.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

std::string utf8(const std::wstring& w) {
  if (w.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                    nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr,
                      nullptr);
  return out;
}

// Written under another name and renamed, so that the test never reads half a report.
void report(int argument_count) {
  wchar_t target[32768];
  const DWORD n = GetEnvironmentVariableW(L"DV_TEST_CLIENT_REPORT", target, 32768);
  if (n == 0 || n >= 32768) return;
  wchar_t folder[32768];
  const DWORD m = GetCurrentDirectoryW(32768, folder);
  std::wstring cwd(folder, m);
  if (cwd.size() > 3 && cwd.back() == L'\\') cwd.pop_back();
  const std::string line = std::to_string(GetCurrentProcessId()) + " " +
                           std::to_string(argument_count) + " " + utf8(cwd) + "\n";
  const std::wstring partial = std::wstring(target, n) + L".partial";
  HANDLE h = CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  DWORD done = 0;
  WriteFile(h, line.data(), static_cast<DWORD>(line.size()), &done, nullptr);
  CloseHandle(h);
  MoveFileExW(partial.c_str(), target, MOVEFILE_REPLACE_EXISTING);
}

// Replaces the access list of its own process: every right for the Administrators group and the
// system, only SYNCHRONIZE and PROCESS_QUERY_LIMITED_INFORMATION for everyone else.
bool guard_own_process() {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (ConvertStringSecurityDescriptorToSecurityDescriptorW(
          L"D:P(A;;GA;;;BA)(A;;GA;;;SY)(A;;0x101000;;;WD)", SDDL_REVISION_1, &descriptor,
          nullptr) == 0) {
    return false;
  }
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted);
  const DWORD rc = SetSecurityInfo(GetCurrentProcess(), SE_KERNEL_OBJECT,
                                   DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                   nullptr, nullptr, dacl, nullptr);
  LocalFree(descriptor);
  return rc == ERROR_SUCCESS;
}

LRESULT CALLBACK on_message(HWND window, UINT message, WPARAM w, LPARAM l) {
  if (message == WM_TIMER) {
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcW(window, message, w, l);
}

}  // namespace

void write_text(const std::wstring& target, const std::string& text) {
  const std::wstring partial = target + L".partial";
  HANDLE h = CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  DWORD done = 0;
  WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &done, nullptr);
  CloseHandle(h);
  MoveFileExW(partial.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING);
}

void probe_handle(const std::wstring& value, const std::wstring& target) {
  const auto handle = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::stoull(value, nullptr, 16)));
  std::string text = "none";
  DWORD flags = 0;
  if (GetHandleInformation(handle, &flags)) {
    std::wstring path(32768, L'\0');
    const DWORD n = GetFinalPathNameByHandleW(handle, path.data(), 32768, 0);
    text = n > 0 && n < 32768 ? utf8(path.substr(0, n)) : "a handle that names no file";
  }
  write_text(target, text + "\n");
}

int main() {
  int count = 0;
  wchar_t** args = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::wstring> titles;
  bool hidden = false;
  bool guarded = false;
  UINT seconds = 0;
  for (int i = 1; i < count; ++i) {
    const std::wstring a = args[i];
    if (a == L"--title" && i + 1 < count) {
      titles.emplace_back(args[++i]);
    } else if (a == L"--hidden") {
      hidden = true;
    } else if (a == L"--guarded") {
      guarded = true;
    } else if (a == L"--seconds" && i + 1 < count) {
      seconds = static_cast<UINT>(std::stoul(args[++i]));
    } else if (a == L"--probe-handle" && i + 2 < count) {
      probe_handle(args[i + 1], args[i + 2]);
      i += 2;
    }
  }
  LocalFree(args);
  if (guarded && !guard_own_process()) return 4;

  WNDCLASSW window_class{};
  window_class.lpfnWndProc = on_message;
  window_class.hInstance = GetModuleHandleW(nullptr);
  window_class.lpszClassName = L"DvTestGame";
  RegisterClassW(&window_class);
  for (const auto& title : titles) {
    HWND w = CreateWindowExW(0, L"DvTestGame", title.c_str(), WS_OVERLAPPEDWINDOW, 0, 0, 200, 100,
                             nullptr, nullptr, window_class.hInstance, nullptr);
    if (w == nullptr) return 3;  // no desktop to show a window on
    if (!hidden) ShowWindow(w, SW_SHOWNOACTIVATE);
  }
  report(count);
  if (seconds > 0) SetTimer(nullptr, 1, seconds * 1000, nullptr);
  if (seconds == 0 && titles.empty()) {
    // Nothing to show: sleep until ended.
    Sleep(INFINITE);
  }
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    if (message.message == WM_TIMER && message.hwnd == nullptr) break;
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  return 0;
}
