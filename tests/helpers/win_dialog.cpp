// A Windows helper of the window tests: finds a message box by its title, the way a player sees
// it, tells its text and closes it.
//
//   dv_win_dialog wait TITLE SECONDS [PART]   prints the box's text; status 1 when none appears
//   dv_win_dialog close TITLE [PART]          presses its OK button; status 1 when there is none
//
// The box is a top-level, visible window of the dialog class with exactly that title and, when
// PART is given, a text that contains PART (two launchers may show boxes of the same title).
#include "platform/windows/windows_api.h"

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

struct Search {
  const wchar_t* title;
  const wchar_t* part;
  HWND found;
};

// A message box keeps its text in a static control of ID 0xFFFF.
std::wstring box_text(HWND box) {
  wchar_t text[4096] = {};
  GetDlgItemTextW(box, 0xFFFF, text, 4096);
  return text;
}

BOOL CALLBACK check_window(HWND window, LPARAM data) {
  auto* search = reinterpret_cast<Search*>(data);
  wchar_t class_name[64] = {};
  wchar_t title[256] = {};
  GetClassNameW(window, class_name, 64);
  GetWindowTextW(window, title, 256);
  if (IsWindowVisible(window) != FALSE && std::wcscmp(class_name, L"#32770") == 0 &&
      std::wcscmp(title, search->title) == 0 &&
      (search->part == nullptr || box_text(window).find(search->part) != std::wstring::npos)) {
    search->found = window;
    return FALSE;
  }
  return TRUE;
}

HWND find_box(const wchar_t* title, const wchar_t* part) {
  Search search{title, part, nullptr};
  EnumWindows(&check_window, reinterpret_cast<LPARAM>(&search));
  return search.found;
}

std::string utf8(const std::wstring& text) {
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()),
                                       nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), out.data(), size,
                      nullptr, nullptr);
  return out;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc >= 4 && std::wcscmp(argv[1], L"wait") == 0) {
    const long seconds = std::wcstol(argv[3], nullptr, 10);
    const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(seconds) * 1000ULL;
    while (GetTickCount64() < deadline) {
      if (HWND box = find_box(argv[2], argc >= 5 ? argv[4] : nullptr)) {
        std::fputs(utf8(box_text(box)).c_str(), stdout);
        std::fputs("\n", stdout);
        return 0;
      }
      Sleep(100);
    }
    std::fputs("no such message box\n", stderr);
    return 1;
  }
  if (argc >= 3 && std::wcscmp(argv[1], L"close") == 0) {
    HWND box = find_box(argv[2], argc >= 4 ? argv[3] : nullptr);
    if (box == nullptr) return 1;
    PostMessageW(box, WM_COMMAND, IDOK, 0);
    return 0;
  }
  std::fputs("usage: dv_win_dialog wait TITLE SECONDS [PART] | close TITLE [PART]\n", stderr);
  return 2;
}
