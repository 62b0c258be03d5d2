// A stand-in for WebView2Loader.dll in the window start-up tests: the WebView2 runtime cannot run
// under Wine, so this one reports an installed runtime and then fails to make the web view's
// environment, as a runtime broken after installation would. It lets a test reach the launcher's
// steps after the runtime check (the game folder lock) under Wine. When DV_FAKE_LOADER_MARK names
// a file, loading the library creates it: the proof that a program loaded the library at all.
#include "platform/windows/windows_api.h"

#include <objbase.h>

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    wchar_t mark[MAX_PATH];
    const DWORD n = GetEnvironmentVariableW(L"DV_FAKE_LOADER_MARK", mark, MAX_PATH);
    if (n > 0 && n < MAX_PATH) {
      const HANDLE file = CreateFileW(mark, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
      if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    }
  }
  return TRUE;
}

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE
GetAvailableCoreWebView2BrowserVersionString(PCWSTR, LPWSTR* version) {
  static const wchar_t kVersion[] = L"131.0.2903.40";
  auto* text = static_cast<wchar_t*>(CoTaskMemAlloc(sizeof(kVersion)));
  if (text == nullptr) return E_OUTOFMEMORY;
  CopyMemory(text, kVersion, sizeof(kVersion));
  *version = text;
  return S_OK;
}

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE
CreateCoreWebView2EnvironmentWithOptions(PCWSTR, PCWSTR, void*, void*) {
  return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
}
