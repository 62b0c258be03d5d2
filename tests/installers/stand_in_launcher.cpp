// A stand-in for the Windows launcher in the installer tests while the launcher itself does not
// build for Windows: it reports its version like the launcher; a start without arguments (how
// an update starts the new launcher) leaves a line in started.txt beside the program; with
// --stay it writes its process id to running.txt and runs until quit.txt appears beside it (the
// old launcher an update waits for). Linked against the mingw runtime DLLs on purpose, so the
// installer must find and ship them.
#include <windows.h>

#include <fstream>
#include <iostream>
#include <string>

int wmain(int argc, wchar_t** argv) {
  if (argc > 1 && std::wstring(argv[1]) == L"--version") {
    std::cout << "Duskvale Launcher " << STAND_IN_VERSION << "\n";
    return 0;
  }
  const bool stay = argc > 1 && std::wstring(argv[1]) == L"--stay";
  wchar_t path[32768];
  const DWORD n = GetModuleFileNameW(nullptr, path, 32768);
  std::wstring folder(path, n);
  folder.resize(folder.find_last_of(L'\\') + 1);
  if (stay) {
    std::ofstream((folder + L"running.part").c_str()) << GetCurrentProcessId() << "\n";
    MoveFileExW((folder + L"running.part").c_str(), (folder + L"running.txt").c_str(),
                MOVEFILE_REPLACE_EXISTING);
    for (int i = 0; i < 600 && GetFileAttributesW((folder + L"quit.txt").c_str()) == INVALID_FILE_ATTRIBUTES; ++i) {
      Sleep(100);
    }
    return 0;
  }
  std::ofstream((folder + L"started.txt").c_str(), std::ios::app) << "started " << STAND_IN_VERSION << "\n";
  return 0;
}
