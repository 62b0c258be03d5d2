#include "platform/console.h"

#include <stdlib.h>

#include <algorithm>

#include "platform/windows/system.h"

#include <shellapi.h>

namespace dv::platform {
namespace {

HANDLE handle_of(StandardStream stream) {
  return ::GetStdHandle(stream == StandardStream::kOutput ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
}

bool is_console(HANDLE h) {
  DWORD mode = 0;
  return h != nullptr && h != INVALID_HANDLE_VALUE && ::GetConsoleMode(h, &mode) != 0;
}

}  // namespace

bool is_terminal(StandardStream stream) { return is_console(handle_of(stream)); }

bool write_to(StandardStream stream, std::string_view bytes) {
  HANDLE h = handle_of(stream);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return false;
  if (is_console(h)) {
    // The console takes UTF-16 whatever its code page.
    const std::wstring text = win::widen(bytes);
    std::wstring_view rest = text;
    while (!rest.empty()) {
      DWORD done = 0;
      const DWORD want = static_cast<DWORD>(std::min<std::size_t>(rest.size(), 8192));
      if (::WriteConsoleW(h, rest.data(), want, &done, nullptr) == 0 || done == 0) return false;
      rest.remove_prefix(done);
    }
    return true;
  }
  while (!bytes.empty()) {
    DWORD done = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1U << 20U));
    if (::WriteFile(h, bytes.data(), want, &done, nullptr) == 0) return false;
    bytes.remove_prefix(done);
  }
  return true;
}

void prepare_console() {
  // The C++ streams write UTF-8 bytes; the console shows them as such only with its output code
  // page set to UTF-8. The progress line moves the cursor with VT sequences, which a console
  // interprets only when asked to. Both fail harmlessly where there is no console.
  (void)::SetConsoleOutputCP(CP_UTF8);
  for (const StandardStream stream : {StandardStream::kOutput, StandardStream::kError}) {
    HANDLE h = handle_of(stream);
    DWORD mode = 0;
    if (is_console(h) && ::GetConsoleMode(h, &mode) != 0) {
      (void)::SetConsoleMode(h, mode | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
    }
  }
}

std::vector<std::string> utf8_arguments(int argc, char** argv) {
  // Only the program's own arguments have a wide copy; others (a test's) are UTF-8 already.
  if (argv != __argv) return std::vector<std::string>(argv, argv + argc);
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) out.push_back(win::narrow(wide[i]));
  ::LocalFree(wide);
  return out;
}

}  // namespace dv::platform
