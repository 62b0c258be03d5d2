#include "shell/webview2/loader.h"

#include "platform/errors.h"
#include "platform/paths.h"
#include "shell/web_runtime.h"
#include "shell/webview2/com_callback.h"

namespace dv::webview2 {
namespace {

constexpr wchar_t kLoaderName[] = L"WebView2Loader.dll";

std::string system_text(const std::error_code& error) {
  return error.message() + " (os error " + std::to_string(error.value()) + ")";
}

}  // namespace

// Takes over the memory: the caller must not use or free the pointer afterwards. Null gives an
// empty string.
std::string take_text(LPWSTR text) {
  if (text == nullptr) return {};
  std::string out = platform::win::narrow(text);
  CoTaskMemFree(text);
  return out;
}

// FormatMessageW allocates the buffer itself, which is why the address of the pointer is passed in
// its place and LocalFree releases it.
std::string hresult_text(HRESULT result) {
  wchar_t* buffer = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(result), MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
      reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (length != 0 && buffer != nullptr) {
    text = platform::win::narrow(std::wstring_view(buffer, length));
    // System messages end in a line break, which would split the text before the bracketed code.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
      text.pop_back();
    }
  }
  if (buffer != nullptr) LocalFree(buffer);
  // "0x", eight digits and the closing NUL take 11 of the 16 characters.
  char code[16];
  std::snprintf(code, sizeof(code), "0x%08lX", static_cast<unsigned long>(result));
  // A code the system has no text for is still reported by its number.
  if (text.empty()) return std::string("os error ") + code;
  return text + " (os error " + code + ")";
}

Result<Loader> load_webview2() {
  const auto program = platform::executable_path();
  if (!program) {
    return fail(shell::web_runtime_text(shell::WebRuntimeProblem::kLoaderMissing,
                                        "the launcher's own folder is unknown"));
  }
  const std::filesystem::path file = program->parent_path() / kLoaderName;
  // The full path and no search: a DLL of this name anywhere else is never the one loaded.
  HMODULE module = LoadLibraryExW(platform::win::plain_path(file).c_str(), nullptr,
                                  LOAD_WITH_ALTERED_SEARCH_PATH);
  if (module == nullptr) {
    return fail(shell::web_runtime_text(shell::WebRuntimeProblem::kLoaderMissing,
                                        system_text(platform::last_system_error())));
  }
  Loader loader;
  loader.module = module;
  loader.create_environment = reinterpret_cast<CreateEnvironmentFunction>(
      reinterpret_cast<void*>(GetProcAddress(module, "CreateCoreWebView2EnvironmentWithOptions")));
  const auto version = reinterpret_cast<BrowserVersionFunction>(
      reinterpret_cast<void*>(GetProcAddress(module, "GetAvailableCoreWebView2BrowserVersionString")));
  if (loader.create_environment == nullptr || version == nullptr) {
    FreeLibrary(module);
    return fail(shell::web_runtime_text(shell::WebRuntimeProblem::kLoaderMissing,
                                        "the file is not the WebView2 loader"));
  }
  LPWSTR found = nullptr;
  const HRESULT asked = version(nullptr, &found);
  loader.runtime_version = take_text(found);
  if (FAILED(asked) || loader.runtime_version.empty()) {
    FreeLibrary(module);
    return fail(shell::web_runtime_text(shell::WebRuntimeProblem::kRuntimeMissing,
                                        FAILED(asked) ? hresult_text(asked) : ""));
  }
  if (!shell::runtime_version_at_least(loader.runtime_version, shell::kMinimumRuntimeVersion)) {
    FreeLibrary(module);
    return fail(shell::web_runtime_text(shell::WebRuntimeProblem::kRuntimeTooOld, loader.runtime_version));
  }
  return loader;
}

}  // namespace dv::webview2
